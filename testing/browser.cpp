/*
 * Runs real browsers as child processes and ends the whole process tree of each one with its
 * object. The browsers' policies are put together in a temporary folder, as a copy of the
 * installed ones plus the test's own, and then bind-mounted over the installed folders. That has
 * to happen before Browser::open, so that the browser finds the policies at its start. Tabs are
 * closed and record streams looked up through the command-line tools xdotool and pactl, whose text
 * output is searched here.
 */
#include "testing/browser.h"

#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace testkit {

namespace fs = std::filesystem;

namespace {

// The fields are positional: message name, program, record stream, accessibility name. The
// stream's name can differ from the browser's, as "Chromium input" does here.
const BrowserFacts chromium_facts{"Chromium", "/usr/bin/chromium", "Chromium input", "Chromium"};
const BrowserFacts firefox_facts{"Firefox ESR", "/usr/bin/firefox-esr", "Firefox", "Firefox"};

// The installed folders the browsers read their machine-wide policies from.
const fs::path chromium_etc = "/etc/chromium";
const fs::path firefox_distribution = "/usr/lib/firefox-esr/distribution";

// The PEM body: the certificate's DER in Base64, on one line.
std::string pem_body(const std::string& pem) {
    // Takes the first certificate only: text before its BEGIN line is skipped and reading ends at
    // its END line. Body lines "MIIB" and "AAAA" give "MIIBAAAA"; text without a BEGIN line gives
    // an empty string.
    std::istringstream in(pem);
    std::string line, body;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.starts_with("-----BEGIN")) inside = true;
        else if (line.starts_with("-----END")) break;
        else if (inside) body += line;
    }
    return body;
}

std::string bind_over(const fs::path& ours, const fs::path& theirs) {
    // The error code of the folder's creation is not looked at, because the mount fails on a
    // missing folder anyway and reports the reason.
    std::error_code ec;
    fs::create_directories(theirs, ec); // a browser's folder may be missing; the mount needs one
    if (mount(ours.c_str(), theirs.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "bind mount over " + theirs.string() + ": " + std::strerror(errno);
    return {};
}

// Every process below `root`, children before their parents' parents.
std::vector<pid_t> descendants(pid_t root) {
    // One pass over /proc records each process under its parent; the tree below the root is then
    // walked from that map without reading /proc again.
    std::map<pid_t, std::vector<pid_t>> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // The line reads "pid (name) state parent ...", and the name may itself hold spaces and
        // brackets, so the last ')' is the one that ends it. In "42 (a) b) S 7" the text after it
        // yields state S and parent 7. A process that ended since the listing gives no line and is
        // skipped.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        children[parent].push_back(static_cast<pid_t>(std::stoi(name)));
    }
    // The root itself is not in the result, so the caller has to kill it separately. With 2 and 3
    // below the root and 5 below 3, the result is 2, 3, 5.
    std::vector<pid_t> out, todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

} // namespace

const BrowserFacts& browser_facts(BrowserKind kind) {
    return kind == BrowserKind::chromium ? chromium_facts : firefox_facts;
}

std::optional<std::string> missing_browser(BrowserKind kind) {
    const auto& facts = browser_facts(kind);
    // Asks only whether this user may execute the file; the browser is not started.
    if (access(facts.binary, X_OK) != 0)
        return std::string(facts.name) + " is not installed (" + facts.binary + "; scripts/setup-deps installs it)";
    return std::nullopt;
}

std::string trust_ca_in_browsers(const fs::path& ca_pem) {
    static TempDir folder; // the mounts outlive every test of the process
    const auto pem = read_file(ca_pem);
    // An empty read ends the setup before any folder is filled or mounted.
    if (pem.empty()) return "no test CA at " + ca_pem.string();

    const auto chromium = folder / "chromium";
    fs::create_directories(chromium / "policies/managed");
    std::error_code ec;
    // A bind mount hides everything in the folder below it, so the installed files are copied
    // first to stay visible. The error code is ignored: an installed folder that does not exist
    // just leaves nothing to copy.
    fs::copy(chromium_etc, chromium, fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
    // Chromium takes the certificate itself, as Base64 inside the policy.
    write_file(chromium / "policies/managed/quelto-test.json",
               R"({"CACertificates": [")" + pem_body(pem) + R"("], "MetricsReportingEnabled": false})");

    const auto firefox = folder / "firefox";
    fs::create_directories(firefox);
    fs::copy(firefox_distribution, firefox, fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
    // Firefox gets the certificate's path, not its content, so the PEM file must still be there
    // when the browser starts.
    write_file(firefox / "policies.json",
               R"({"policies": {"Certificates": {"Install": [")" + ca_pem.string() +
                   R"("]}, "DisableAppUpdate": true, "DisableTelemetry": true, "DontCheckDefaultBrowser": true,
                   "OverrideFirstRunPage": "", "OverridePostUpdatePage": ""}})");

    // Both folders are complete before the first mount. If the second mount fails, the first one
    // stays in place.
    if (auto e = bind_over(chromium, chromium_etc); !e.empty()) return e;
    return bind_over(firefox, firefox_distribution);
}

std::unique_ptr<Browser> Browser::open(BrowserKind kind, const std::string& url, const fs::path& folder,
                                       const EnvChanges& env) {
    const auto& facts = browser_facts(kind);
    // The profile's name depends on the kind alone, so two browsers of one kind need different
    // folders to have separate profiles.
    const auto profile = folder / (kind == BrowserKind::chromium ? "chromium-profile" : "firefox-profile");
    fs::create_directories(profile);
    std::vector<std::string> argv{facts.binary};
    if (kind == BrowserKind::chromium) {
        // Chromium refuses to start as root while its sandbox is on.
        if (geteuid() == 0) argv.emplace_back("--no-sandbox");
        for (const char* a : {"--disable-background-networking", "--disable-component-update", "--disable-sync",
                              "--no-first-run", "--no-default-browser-check", "--password-store=basic",
                              "--use-fake-ui-for-media-stream"})
            argv.emplace_back(a);
        // With a profile of its own, Chromium does not hand the URL to an instance that is already
        // running and exit, which would leave the child's pid pointing at no browser.
        argv.push_back("--user-data-dir=" + profile.string());
        argv.push_back("--new-window");
    } else {
        // The network is closed: nothing to fetch at start, and the microphone without a prompt.
        write_file(profile / "user.js", R"(user_pref("media.navigator.permission.disabled", true);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("app.normandy.enabled", false);
user_pref("browser.safebrowsing.downloads.remote.enabled", false);
user_pref("browser.safebrowsing.provider.google4.updateURL", "");
user_pref("extensions.update.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
)");
        // These options keep Firefox from passing the URL to a running instance, for the same
        // reason as Chromium's own profile folder.
        argv.insert(argv.end(), {"--no-remote", "--new-instance", "--profile", profile.string()});
    }
    argv.push_back(url);
    auto child = Child::spawn(argv, env);
    if (!child) return nullptr;
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Browser>(new Browser(kind, std::move(child)));
}

// The order matters. A stopped browser cannot start further children while /proc is read, and its
// children are still listed under it because it is killed last. SIGKILL also ends a stopped
// process; the wait then collects it.
Browser::~Browser() {
    // Renderers and content processes are the browser's children; none may outlive the test.
    m_child->kill(SIGSTOP);
    for (pid_t p : descendants(m_child->pid())) ::kill(p, SIGKILL);
    m_child->kill(SIGKILL);
    m_child->wait(std::chrono::seconds(30));
}

// Sends the keys to the last visible window that xdotool lists for the browser's pid. True means
// that xdotool sent them, not that the tab has closed by then.
bool Browser::close_tab() {
    auto found = run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid())});
    std::istringstream ids(found.out);
    std::string window, last;
    while (ids >> window) last = window;
    // No visible window yet, or none any more: there is nothing to send the keys to.
    if (last.empty()) return false;
    run({"xdotool", "windowactivate", "--sync", last});
    return run({"xdotool", "key", "--window", last, "--clearmodifiers", "ctrl+w"}).status == 0;
}

bool has_record_stream(const std::string& name, const EnvChanges& env) {
    // The tool runner takes plain values, so entries of `env` without a value are left out.
    std::map<std::string, std::string> plain;
    for (const auto& [k, v] : env)
        if (v) plain[k] = *v;
    auto r = run({"pactl", "list", "source-outputs"}, plain);
    // The closing quote makes the match exact: "Chromium" does not match a stream named "Chromium
    // input". Output without the line, also after a failed pactl, gives false.
    return r.out.find("application.name = \"" + name + "\"") != std::string::npos;
}

} // namespace testkit
