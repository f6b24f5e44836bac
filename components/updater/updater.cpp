/*
 * Finds, checks, downloads and installs a newer release of the running program, then hands over to
 * the new process. Updater::build validates the configuration and fills in the request URL; check
 * turns the server's JSON into an Update, download fetches and verifies its package, and install
 * verifies again before replacing the AppImage or running the system's package tool. Functions
 * returning an optional string report failure through it, so an empty one means success. For the
 * handover, start_replacement passes this process's id in an environment variable, which the
 * successor reads with take_replaced_pid and can give to wait_until_gone.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fsutil/fsutil.h"
#include "runtime/callback.h"
#include "updater/detail/http.h"
#include "updater/semver.h"
#include "url/url.h"

// POSIX leaves this declaration to the program; system_runner hands it to the child as its
// environment.
extern char** environ;

namespace qupdate {

namespace fs = std::filesystem;

namespace {

// Puts the status in place of the first "{}", so "status {}" with 503 becomes "status 503". The
// pattern must contain "{}", otherwise replace throws std::out_of_range.
std::string with_status(std::string_view pattern, long status) {
    std::string text(pattern);
    text.replace(text.find("{}"), 2, std::to_string(status));
    return text;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again: "a" to "aa" turns "aba" into "aabaa" and stops. The searched text must not
// be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool is_https(std::string_view url) {
    auto parsed = qurl::Url::parse(url);
    return parsed && parsed->scheme() == "https" && !parsed->host().empty();
}

// A value of another type counts as missing, so a version given as the number 2 is reported like
// no version at all.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Owns strings and the null-terminated char* array that the spawn calls expect. The pointers refer
// to this object's storage, so it must outlive the call, and a copy would still point into the
// source's strings.
struct CStrings {
    std::vector<std::string> storage;
    std::vector<char*> pointers;
    explicit CStrings(std::vector<std::string> items) : storage(std::move(items)) {
        // Pointers are taken only after storage has its final size, since growing the vector would
        // move the strings.
        for (auto& s : storage) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    char** get() { return pointers.data(); }
};

// A child with default signal handling, an empty signal mask and no terminal output.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        // Ignored signals stay ignored across exec, so a child would inherit an ignored SIGPIPE,
        // for example, unless it is reset here.
        for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // Without these flags posix_spawn disregards the mask and the default set given above.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// A folder only we can enter, removed with everything in it when the scope ends.
class PrivateFolder {
public:
    PrivateFolder() {
        std::string pattern = (fs::temp_directory_path() / "quelto-update-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, hence the writable string, and creates the
        // folder with mode 0700. An empty m_path is the sign of failure that callers test.
        if (::mkdtemp(pattern.data())) m_path = pattern;
        else m_error = std::strerror(errno);
    }
    ~PrivateFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }
    const std::string& error() const { return m_error; }

private:
    fs::path m_path;
    std::string m_error;
};

std::optional<std::string> write_new_file(const fs::path& path, std::string_view bytes) {
    // O_EXCL refuses a path that already exists, symbolic links included, so the bytes only ever
    // go into a file created here. O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fsutil::failure_text("could not write", path, {errno, std::generic_category()});
    auto error = fsutil::write_all(fd, bytes);
    // fsync runs only after a complete write, so the first error is the one reported.
    if (!error && ::fsync(fd) != 0) error = {errno, std::generic_category()};
    ::close(fd);
    if (error) return fsutil::failure_text("could not write", path, error);
    return std::nullopt;
}

// Signal 0 sends nothing and only tests for existence. Just ESRCH proves absence; EPERM means the
// process exists but belongs to someone else, so the check goes on to /proc.
bool process_gone(long pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    // A process that has ended but is not yet reaped still answers kill().
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The process name stands in parentheses and may itself contain spaces or parentheses, so the
    // last ')' is the reliable mark. In "77 (a) b) Z 1" it is at index 8 and the state letter at
    // index 10 is Z, which counts as gone.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    char state = line[close + 2];
    return state == 'Z' || state == 'X';
}

} // namespace

// These names reach the server through {{bundle_type}} and form the end of the keys looked up
// under "platforms", so changing one changes which package is found.
std::string_view bundle_name(Bundle bundle) {
    switch (bundle) {
    case Bundle::appimage: return "appimage";
    case Bundle::deb: return "deb";
    case Bundle::rpm: return "rpm";
    }
    return "appimage";
}

// The returned runner blocks until the command ends. It yields an error text only when the command
// could not be started or waited for; a command that ran and failed yields its nonzero status.
CommandRunner system_runner() {
    return [](const std::vector<std::string>& argv) -> qrt::Expected<int, std::string> {
        if (argv.empty()) return qrt::unexpected(std::string("no command"));
        CStrings args(argv);
        SpawnAttributes spawn;
        pid_t pid = 0;
        int rc = ::posix_spawnp(&pid, argv[0].c_str(), &spawn.actions, &spawn.attr, args.get(), environ);
        // posix_spawnp returns the error number itself instead of setting errno.
        if (rc != 0) return qrt::unexpected("could not start " + argv[0] + ": " + std::strerror(rc));
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            // A signal handled during the wait interrupts waitpid, which is then simply called
            // again.
            if (errno != EINTR) return qrt::unexpected("could not wait for " + argv[0] + ": " + std::strerror(errno));
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // Follows the shell convention for death by signal: SIGKILL, number 9, gives 137.
        return 128 + WTERMSIG(status);
    };
}

// Tries the AppImage path first, then asks the package managers which of them owns the executable.
// The variable counts only if it is an absolute path to an existing regular file; otherwise the
// search goes on.
std::optional<Installation> find_installation(const std::optional<std::string>& appimage_env,
                                              const fs::path& executable, const CommandRunner& runner) {
    if (appimage_env && !appimage_env->empty()) {
        fs::path image(*appimage_env);
        std::error_code ec;
        if (image.is_absolute() && fs::is_regular_file(image, ec)) return Installation{Bundle::appimage, image};
    }
    if (executable.empty()) return std::nullopt;
    auto owned = [&](std::vector<std::string> argv) {
        auto status = runner(argv);
        // A tool that cannot be started gives an error, which counts as not owned, so a system
        // without dpkg-query moves on to rpm.
        return status && *status == 0;
    };
    if (owned({"dpkg-query", "-S", executable.string()})) return Installation{Bundle::deb, executable};
    if (owned({"rpm", "-qf", executable.string()})) return Installation{Bundle::rpm, executable};
    return std::nullopt;
}

std::optional<std::string> processor_name() {
    struct utsname names {};
    if (::uname(&names) != 0) return std::nullopt;
    std::string_view machine = names.machine;
    if (machine == "x86_64" || machine == "aarch64") return std::string(machine);
    return std::nullopt;
}

// Settles everything the other methods rely on: afterwards the processor is set and supported, the
// runner is filled in and the key is parsed. check dereferences the processor and install_package
// calls the runner without testing them again.
qrt::Expected<Updater, std::string> Updater::build(UpdaterConfig config) {
    if (!is_https(config.endpoint)) return qrt::unexpected(std::string(err_endpoint_not_https));
    if (!config.processor) config.processor = processor_name();
    if (!config.processor || (*config.processor != "x86_64" && *config.processor != "aarch64"))
        return qrt::unexpected(std::string(err_unsupported_processor));
    auto key = parse_public_key(config.public_key);
    if (!key) return qrt::unexpected(key.error());
    if (!config.runner) config.runner = system_runner();
    std::string url = config.endpoint;
    // The URL is completed before config is moved into the Updater, because the replacements still
    // read from it.
    replace_all(url, "{{target}}", target_os);
    replace_all(url, "{{arch}}", *config.processor);
    replace_all(url, "{{current_version}}", config.current_version);
    replace_all(url, "{{bundle_type}}", bundle_name(config.installation.bundle));
    return Updater(std::move(config), *key, std::move(url));
}

// An empty optional means there is nothing to install, either because the server answered 204 or
// because its version is not newer. The description is validated completely before the versions
// are compared, so a malformed one is an error even when no update is due.
qrt::Expected<std::optional<Update>, std::string> Updater::check(const qrt::CancelToken* cancel) const {
    auto answer = detail::http_get({m_request_url, "application/json", cancel, {}});
    if (!answer) return qrt::unexpected(std::move(answer).error());
    if (answer->status == 204) return std::optional<Update>();
    if (answer->status != 200)
        return qrt::unexpected(with_status("the update server answered with status {}", answer->status));

    // The false argument turns off exceptions; a syntax error gives a discarded value instead.
    auto json = nlohmann::json::parse(answer->body, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return qrt::unexpected(std::string("the update description is not a JSON object"));
    auto version_text = optional_text(json, "version");
    if (!version_text) return qrt::unexpected(std::string("the update description has no version"));
    auto remote = Version::parse(*version_text);
    if (!remote) return qrt::unexpected("the update version is not a semantic version: " + *version_text);
    auto current = Version::parse(m_config.current_version);
    if (!current) return qrt::unexpected("the running version is not a semantic version: " + m_config.current_version);

    // The package: a platform entry for this system and bundle, then one for this system,
    // else the description's own.
    const nlohmann::json* package = &json;
    if (auto platforms = json.find("platforms"); platforms != json.end()) {
        if (!platforms->is_object()) return qrt::unexpected(std::string("the update's platforms are not an object"));
        std::string system = std::string(target_os) + "-" + *m_config.processor;
        std::string with_bundle = system + "-" + std::string(bundle_name(m_config.installation.bundle));
        // For x86_64 and deb the key ending in "-x86_64-deb" is tried before the one ending in
        // "-x86_64". Once "platforms" exists, the top-level url and signature are no longer a
        // fallback.
        auto entry = platforms->find(with_bundle);
        if (entry == platforms->end()) entry = platforms->find(system);
        if (entry == platforms->end() || !entry->is_object())
            return qrt::unexpected("the update has no package for " + with_bundle);
        package = &*entry;
    }
    auto url = optional_text(*package, "url");
    auto signature = optional_text(*package, "signature");
    if (!url || !signature) return qrt::unexpected(std::string("the update package has no url or signature"));
    if (!is_https(*url)) return qrt::unexpected(std::string(err_package_not_https));
    auto signature_file = base64_decode(*signature);
    if (!signature_file) return qrt::unexpected(std::string("the update signature is not Base64"));

    // Equal and older versions both end here, so running 1.4.0 and being offered 1.4.0 or 1.3.9
    // gives no update.
    if (compare(*remote, *current) <= 0) return std::optional<Update>();
    // Notes and date come from the top level even when a platform entry supplied the package, and
    // either may be absent.
    return std::optional<Update>(Update{remote->text, m_config.current_version, optional_text(json, "notes"),
                                        optional_text(json, "pub_date"), *url, *signature_file});
}

// Checks the bytes against the signature carried by the update, using the key parsed in build
// rather than anything the server sent.
std::optional<std::string> Updater::verify(const Update& update, std::string_view bytes) const {
    if (auto failure = verify_signature(m_key, bytes, update.signature))
        return "the update package's signature does not verify: " + *failure;
    return std::nullopt;
}

// Returns the package bytes only after their signature has verified. The URL is tested again
// because the caller supplies the Update, which need not come from check.
qrt::Expected<std::string, std::string> Updater::download(const Update& update, const Progress& progress,
                                                          const qrt::CancelToken* cancel) const {
    if (!is_https(update.url)) return qrt::unexpected(std::string(err_package_not_https));
    auto answer = detail::http_get(
        {update.url, "application/octet-stream", cancel, progress.on_chunk, m_config.max_package_without_length});
    if (!answer) return qrt::unexpected(std::move(answer).error());
    if (answer->status < 200 || answer->status > 299)
        return qrt::unexpected(with_status(download_failed_status, answer->status));
    // Reports the end of the transfer, before verification, so a finished download can still be
    // rejected.
    if (progress.on_finished) qrt::guarded("update download finished", progress.on_finished);
    if (auto failure = verify(update, answer->body)) return qrt::unexpected(std::move(*failure));
    return std::move(answer->body);
}

// Verifies even bytes that download has already checked, since callers may pass bytes from
// elsewhere and install_package does no check of its own.
std::optional<std::string> Updater::install(const Update& update, std::string_view bytes) const {
    if (auto failure = verify(update, bytes)) return failure;
    return install_package(update, bytes);
}

std::optional<std::string> Updater::install_package(const Update& update, std::string_view bytes) const {
    const Installation& at = m_config.installation;
    if (at.bundle == Bundle::appimage) {
        // Beside the old image, its mode kept, renamed over it once on disk.
        if (auto error = fsutil::write_file_atomically(at.path, bytes, 0755))
            return fsutil::failure_text("could not replace", at.path, error);
        return std::nullopt;
    }
    // Has to stay in scope until the runner returns, because its destructor deletes the package
    // that the tool is reading.
    PrivateFolder folder;
    if (folder.path().empty()) return "could not make a folder for the update package: " + folder.error();
    bool deb = at.bundle == Bundle::deb;
    fs::path package = folder.path() / ("quelto-desktop-" + update.version + (deb ? ".deb" : ".rpm"));
    if (auto failure = write_new_file(package, bytes)) return failure;
    // pkexec runs the package tool as root, which changing installed packages requires; a nonzero
    // status from the command counts as a failed installation.
    std::vector<std::string> argv = deb ? std::vector<std::string>{"pkexec", "dpkg", "-i", package.string()}
                                        : std::vector<std::string>{"pkexec", "rpm", "-U", package.string()};
    auto status = m_config.runner(argv);
    if (!status) return status.error();
    if (*status != 0) return with_status("the package tool ended with status {}", *status);
    return std::nullopt;
}

std::optional<std::string> Updater::download_and_install(const Update& update, const Progress& progress,
                                                         const qrt::CancelToken* cancel) const {
    auto bytes = download(update, progress, cancel);
    if (!bytes) return bytes.error();
    return install(update, *bytes);
}

// Starts the program at path with exactly the given environment plus this process's id, and
// returns without waiting for it. Success means only that the process was started.
std::optional<std::string> start_replacement(const fs::path& path, const Environment& env) {
    std::vector<std::string> entries;
    for (const auto& [key, value] : env)
        if (key != handover_pid_variable) entries.push_back(key + "=" + value);
    entries.push_back(std::string(handover_pid_variable) + "=" + std::to_string(::getpid()));
    CStrings envp(std::move(entries));
    CStrings argv({path.string()});
    SpawnAttributes spawn;
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv.get(), envp.get());
    if (rc != 0) return fsutil::failure_text("could not start", path, {rc, std::generic_category()});
    return std::nullopt;
}

// Reads the id once: the variable is removed even when its value is unusable, so neither a second
// call nor a later child sees it.
std::optional<long> take_replaced_pid() {
    const char* value = std::getenv(std::string(handover_pid_variable).c_str());
    if (!value) return std::nullopt;
    // Copied first, because unsetenv may invalidate the pointer from getenv.
    std::string text = value;
    ::unsetenv(std::string(handover_pid_variable).c_str());
    long pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text must be a number, so "12x" is refused. Zero and negative values would make
    // kill address process groups, 1 is the init process, and waiting for our own id could never
    // succeed.
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 1 || pid == ::getpid()) return std::nullopt;
    return pid;
}

// Polls because waitpid works only for children, and the replaced process is not one. The process
// is checked at least once even with a zero limit, and false means it was still there at the
// deadline.
bool wait_until_gone(long pid, std::chrono::milliseconds limit) {
    // The steady clock keeps changes to the system time from shortening or stretching the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The pause can overshoot the limit slightly: with 120 ms, checks fall at about 0, 50, 100
        // and 150 ms, and the last one gives up.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace qupdate
