// The assembled application's pure pieces: start URL, page scripts, user agent, sign-in
// addresses, page-health counters, note page, shortcut and menu filters.
#include "page/actions.h"
#include "core/app_state.h"
#include "page/health.h"
#include "page/hooks.h"
#include "page/login.h"
#include "testing/rig.h"
#include "page/setup.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace quelto;
using namespace std::chrono_literals;

namespace {

// For addresses that are known to parse; the EXPECT names a bad one in the output but does not end
// the test.
Url url(std::string_view text) {
    auto u = Url::parse(text);
    EXPECT_TRUE(u) << text;
    return *u;
}

// One row of the start address table; the base is passed through the environment, as at a real
// start.
struct StartCase {
    const char* name;
    const char* base;
    bool onboarded;
    std::optional<std::string> last_path;
    const char* expected;
};
// googletest finds this by argument-dependent lookup and shows the row's name in messages instead
// of its bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartUrl : public ::testing::TestWithParam<StartCase> {};

} // namespace

TEST_P(StartUrl, IsWorkedOut) {
    const auto& c = GetParam();
    // Has to be in place before base_url() is called, which takes the address from this variable.
    testkit::ScopedEnv env(testkit::EnvChanges{{"QUELTO_URL", std::string(c.base)}});
    EXPECT_EQ(start_url(base_url(), c.onboarded, c.last_path).str(), c.expected);
}

// The first_run rows show that a remembered path has no effect before onboarding. In leaves_origin
// the backslash counts as a slash under the URL standard, so the path would lead to another host,
// and the base is expected instead. Row names become part of the test names, so they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Setup, StartUrl,
    ::testing::Values(
        StartCase{"first_run", "http://127.0.0.1:8080/", false, std::nullopt,
                  "http://127.0.0.1:8080/desktop/welcome/?next=/"},
        StartCase{"first_run_below_root", "https://quelto.app/app/x", false, "/notes/1",
                  "https://quelto.app/desktop/welcome/?next=/app/x"},
        StartCase{"first_run_keeps_fragment", "https://quelto.app/#f", false, std::nullopt,
                  "https://quelto.app/desktop/welcome/?next=/#f"},
        StartCase{"resume", "https://quelto.app/", true, "/notes/42?tab=1",
                  "https://quelto.app/notes/42?tab=1#quelto-resume"},
        StartCase{"resume_root", "https://quelto.app/", true, "/", "https://quelto.app/#quelto-resume"},
        StartCase{"resume_replaces_fragment", "https://quelto.app/", true, "/n#x", "https://quelto.app/n#quelto-resume"},
        StartCase{"refused_path", "https://quelto.app/", true, "/desktop/welcome/", "https://quelto.app/"},
        StartCase{"leaves_origin", "https://quelto.app/", true, "/\\evil.example", "https://quelto.app/"},
        StartCase{"no_last_path", "https://quelto.app/", true, std::nullopt, "https://quelto.app/"},
        StartCase{"base_below_root", "https://quelto.app/app/", true, "/notes/1", "https://quelto.app/app/"}),
    [](const auto& info) { return std::string(info.param.name); });

// Path, query and fragment fall away. Port 443 is the default for https and disappears, while 8080
// and 8443 stay, which matches how a browser writes location.origin; the poller compares the two
// as plain strings.
TEST(Setup, ServiceOriginLiteral) {
    EXPECT_EQ(service_origin_literal(url("http://127.0.0.1:8080/x?y#z")), "\"http://127.0.0.1:8080\"");
    EXPECT_EQ(service_origin_literal(url("https://quelto.app:443/")), "\"https://quelto.app\"");
    EXPECT_EQ(service_origin_literal(url("https://quelto.app:8443/")), "\"https://quelto.app:8443\"");
}

TEST(Setup, ScriptsInOrderWithEscapedGlobals) {
    auto start = url("https://quelto.app/a%22b%5Cc");
    auto scripts = main_window_scripts(start, "ja", "/* bar */", "\"https://quelto.app\"");
    // An ASSERT, because the lines below index into the list.
    ASSERT_EQ(scripts.size(), 4u);
    EXPECT_EQ(scripts[0], "window.__QUELTO_TARGET__ = \"https://quelto.app/a%22b%5Cc\";");
    EXPECT_EQ(scripts[1], "window.__QUELTO_LANG__ = \"ja\";");
    EXPECT_EQ(scripts[2], "/* bar */");
    // Checks that the origin landed inside the comparison, and the next line that no placeholder
    // is left over.
    EXPECT_NE(scripts[3].find("if (location.origin !== \"https://quelto.app\") return;"), std::string::npos);
    EXPECT_EQ(scripts[3].find("ORIGIN"), std::string::npos);
    // A start URL with a backslash stays one JSON string (the parser encodes a quotation mark).
    auto odd = main_window_scripts(url("https://quelto.app/?q=\"x\\"), "en", "", "\"\"");
    // The quotation mark has become %22 in the address, while the backslash stays in the query and
    // is doubled by the JSON quoting. The four backslashes in this literal are therefore two in
    // the script and one in the address.
    EXPECT_EQ(odd[0], "window.__QUELTO_TARGET__ = \"" + std::string("https://quelto.app/?q=%22x\\\\") + "\";");
}

// The string is pinned in full, so a new version number at its end has to be entered here too.
TEST(Setup, UserAgent) {
    EXPECT_EQ(main_user_agent(),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
              "Safari/605.1.15 QueltoDesktop/0.7.5");
}

TEST(Login, FormEncoding) {
    // Form rules differ from escape_url_part below: a blank becomes "+" and "~" is escaped, while
    // "*" stays. The accented letter is two UTF-8 bytes and gives two escapes.
    EXPECT_EQ(form_encode("a b/c*-._~+é"), "a+b%2Fc*-._%7E%2B%C3%A9");
    // Broken escapes, "%zz" and a cut-off "%2", are kept as they are instead of failing the whole
    // text.
    EXPECT_EQ(form_decode("a+b%2Bc%zz%2"), "a b+c%zz%2");
}

TEST(Login, LaunchPageAddresses) {
    EXPECT_EQ(local_page_url(std::nullopt), "quelto-app://localhost/index.html");
    // The target travels as one value. Its own "&" and "=" must be escaped, or "b=2" would become
    // a parameter of the launch page.
    EXPECT_EQ(local_page_url("https://quelto.app/n?a=1&b=2"),
              "quelto-app://localhost/index.html?to=https%3A%2F%2Fquelto.app%2Fn%3Fa%3D1%26b%3D2");
    EXPECT_EQ(signin_page_url("https://quelto.app/x"), "quelto-app://localhost/index.html?to=https%3A%2F%2Fquelto.app%2Fx&signin=1");
}

// A link and the exchange page it should lead to; nullopt means that the link is not taken as a
// sign-in.
struct LinkCase {
    const char* link;
    std::optional<std::string> exchange;
};
class LoginLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LoginLink, GivesTheExchangePage) {
    // The base has a path of its own, which shows that the exchange page is placed at the root of
    // the origin and not below /app/.
    testkit::ScopedEnv env(testkit::EnvChanges{{"QUELTO_URL", std::string("https://quelto.app/app/")}});
    EXPECT_EQ(login_exchange_url(url(GetParam().link)), GetParam().exchange) << GetParam().link;
}

// When "code" is repeated the first one counts, and its text is carried over as written: "a+b" and
// "a%2Bb" both arrive unchanged. An empty code still gives an address, a missing one does not. The
// host must be "auth" in lower case, and the last row shows that the right host under another
// scheme is refused.
INSTANTIATE_TEST_SUITE_P(
    Login, LoginLink,
    ::testing::Values(LinkCase{"quelto://auth?code=abc", "https://quelto.app/desktop/login/exchange/?code=abc"},
                      LinkCase{"quelto://auth?x=1&code=a+b&code=2", "https://quelto.app/desktop/login/exchange/?code=a+b"},
                      LinkCase{"quelto://auth?code=a%2Bb", "https://quelto.app/desktop/login/exchange/?code=a%2Bb"},
                      LinkCase{"quelto://auth?code=", "https://quelto.app/desktop/login/exchange/?code="},
                      LinkCase{"quelto://AUTH?code=abc", std::nullopt}, LinkCase{"quelto://other?code=abc", std::nullopt},
                      LinkCase{"quelto://auth?nocode=1", std::nullopt}, LinkCase{"https://auth/?code=abc", std::nullopt}));

// The Google sign-in path gets the ordinary answer when the host or port is another one, or when
// more path follows it, as in the callback address.
TEST(Login, NavigationDecisions) {
    testkit::ScopedEnv env(testkit::EnvChanges{{"QUELTO_URL", std::string("https://quelto.app/")}});
    EXPECT_FALSE(open_login("file:///etc/passwd"));
    EXPECT_TRUE(open_login("https://quelto.app/accounts/login/"));
    EXPECT_TRUE(open_login("https://other.example/accounts/google/login/"));
    EXPECT_TRUE(open_login("https://quelto.app:8443/accounts/google/login/"));
    EXPECT_TRUE(open_login("https://quelto.app/accounts/google/login/callback/"));
    EXPECT_TRUE(open_login("quelto-app://localhost/index.html"));
    // The path is escaped into "via" as a single value, and "next" is the root.
    EXPECT_EQ(login_start_url("/accounts/google/login/"),
              "https://quelto.app/desktop/login/start/?via=%2Faccounts%2Fgoogle%2Flogin%2F&next=%2F&app=quelto");
}

// Times are passed in, so nothing has to wait. A refused check must not move the stamp: had the
// one at 19.999 s done so, the check at 20 s would be refused as well.
TEST(Health, FocusChecksAreTwentySecondsApart) {
    Health health;
    auto t0 = Health::Clock::now();
    EXPECT_TRUE(health.begin_check(t0));
    EXPECT_FALSE(health.begin_check(t0 + 19999ms));
    EXPECT_FALSE(health.begin_check(t0 - 1s)); // a stamp from the future
    EXPECT_TRUE(health.begin_check(t0 + 20s));
}

TEST(Health, AnswersNeverPassTheLastPing) {
    Health health;
    // Ids above the last ping sent are cut down to it, here to 0.
    health.acknowledge(1u << 30); // no ping sent yet
    EXPECT_EQ(health.answered.load(), 0u);
    auto first = health.next_ping();
    auto second = health.next_ping();
    EXPECT_EQ(first, 1u);
    // The largest possible id is cut to 2, the second ping. Stored as it came, it would make every
    // later ping look answered.
    health.acknowledge(~0ull);
    EXPECT_EQ(health.answered.load(), second);
    auto third = health.next_ping();
    EXPECT_FALSE(health.is_answered(third)); // the huge id did not silence later pings
    health.acknowledge(1);
    EXPECT_EQ(health.answered.load(), second); // never decreases
}

// Only granted reloads count towards the three. At 59 s the list holds 0, 1 and 2 s, so the fourth
// is refused; at 60 s the first drops out and leaves room for one. At 60.5 s it holds 1, 2 and 60
// s and is full again, until 1 s drops out at 61 s. Had the refusal at 59 s been recorded, the one
// at 60 s would fail.
TEST(Health, AtMostThreeReloadsAMinute) {
    Health health;
    auto t0 = Health::Clock::now();
    EXPECT_TRUE(health.record_reload(t0));
    EXPECT_TRUE(health.record_reload(t0 + 1s));
    EXPECT_TRUE(health.record_reload(t0 + 2s));
    EXPECT_FALSE(health.record_reload(t0 + 59s));
    EXPECT_TRUE(health.record_reload(t0 + 60s)); // the oldest is 60 s old: dropped
    EXPECT_FALSE(health.record_reload(t0 + 60500ms));
    EXPECT_TRUE(health.record_reload(t0 + 61s)); // t0 + 1 s has aged out
}

TEST(Health, PingScript) {
    // The try block keeps a page without the bridge from raising a script error.
    EXPECT_EQ(health_ping_script(42), "try { window.__QUELTO_IPC__.invoke(\"app_health_ack\", {id: 42}); } catch (e) {}");
}

TEST(Actions, PagesAndPayloads) {
    testkit::ScopedEnv env(testkit::EnvChanges{{"QUELTO_URL", std::string("https://quelto.app/app/")}});
    EXPECT_EQ(page_action_payload("end"), "{\"action\":\"end\"}");
    EXPECT_EQ(page_action_payload("a\"b"), "{\"action\":\"a\\\"b\"}");
    // A blank becomes "%20" and "~" stays, unlike in form_encode. The slash is escaped too, so the
    // function is for single values and not for whole addresses.
    EXPECT_EQ(escape_url_part("a b/c?d=1é~"), "a%20b%2Fc%3Fd%3D1%C3%A9~");
    // The title is trimmed before it is escaped, and the page sits at the root of the origin
    // although the base is /app/.
    EXPECT_EQ(note_page_url(note_source_record, "  Team sync  "),
              "https://quelto.app/notes/new?share=private#quelto-record&title=Team%20sync");
    // A title of nothing but blanks, one outside ASCII among them, leaves out the whole title part
    // instead of sending an empty one.
    EXPECT_EQ(note_page_url(note_source_record, "\xe3\x80\x80 \t"), "https://quelto.app/notes/new?share=private#quelto-record");
    // The invitation's address is appended to the source text, so the caller has to escape it
    // first; its "?" and "=" would otherwise mix with the page's own fragment.
    EXPECT_EQ(note_page_url(std::string(note_source_invite) + escape_url_part("a b/c?d=1"), std::nullopt),
              "https://quelto.app/notes/new?share=private#quelto-invite&url=a%20b%2Fc%3Fd%3D1");
}

// Labels are compared exactly, case included.
TEST(Actions, PersistedWindows) {
    EXPECT_TRUE(is_persisted_window("main"));
    EXPECT_TRUE(is_persisted_window("recorder"));
    EXPECT_FALSE(is_persisted_window("Main"));
    EXPECT_FALSE(is_persisted_window("stage-1"));
}

TEST(Hooks, AppMenuItems) {
    EXPECT_EQ(app_menu_item("app:open"), "open");
    // A bare prefix is still an application item with an empty name; without the colon it is none
    // at all, which is nullopt and not "".
    EXPECT_EQ(app_menu_item("app:"), "");
    EXPECT_EQ(app_menu_item("open"), std::nullopt);
    EXPECT_EQ(app_menu_item("app"), std::nullopt);
}

// The recorder window going away is noted in the recorder's flags: as dismissed when the
// user closed it, not when the program did; the pin always drops.
TEST(RecorderWindowEvents, DismissedOnlyWhenTheUserClosedIt) {
    // No main loop runs here; the event is handed straight to the handler.
    shell::Application application(shell::AppOptions{});
    auto app = application.handle();
    auto state = std::make_shared<AppState>();
    auto threads = std::make_shared<PageThreads>();
    auto recorder = std::make_shared<RecorderFlags>();
    const PageActions page(app, state, std::make_shared<qrec::RecordingSlot>(), threads, [] {});
    const PageHealth health(std::make_shared<Health>(), recorder, page);
    const shell::WindowEvent destroyed(std::string(recorder_label), shell::WindowEventKind::destroyed);

    recorder->pinned = true;
    recorder->closing = true; // the program closes it
    health.on_window_event(destroyed);
    EXPECT_FALSE(recorder->dismissed.load());
    // The handler uses up the mark. If it stayed set, the next close by the user would pass for
    // the program's.
    EXPECT_FALSE(recorder->closing.load());
    EXPECT_FALSE(recorder->pinned.load());

    recorder->pinned = true;
    // The same event as before; only the missing closing mark makes it a dismissal.
    health.on_window_event(destroyed); // the user closes it
    EXPECT_TRUE(recorder->dismissed.load());
    EXPECT_FALSE(recorder->pinned.load());
}

// A quit and an end fallback waiting behind a recording start that never finishes must not
// hold up the exit: the cleanup asks the page threads to stop and joins them.
TEST(PageThreads, WaitingThreadsEndWhenAskedToStop) {
    shell::Application application(shell::AppOptions{});
    auto app = application.handle();
    auto state = std::make_shared<AppState>();
    auto threads = std::make_shared<PageThreads>();
    auto recording = std::make_shared<qrec::RecordingSlot>();
    const PageActions page(app, state, recording, threads, [] {});
    // Kept in a variable, so that the starting turn lasts until the test ends and the threads
    // really have something to wait for.
    auto start = recording->turns.join(true); // a recording is starting, for ever
    page.arm_end_fallback();
    page.quit(); // arms a second fallback and starts the delayed quit
    // One thread comes from arm_end_fallback, two from quit: its own fallback and the delayed
    // quit.
    EXPECT_EQ(threads->set.size(), 3u);

    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    // Joining on a thread of its own lets a stuck page thread fail the test after 30 s instead of
    // hanging it. The captures are shared pointers by value because this detached thread can
    // outlive the test.
    std::thread([threads, joined] {
        threads->set.join_all();
        joined->set_value();
    }).detach(); // left hanging only when the case fails
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "a page thread ignored the stop request";
    // Joined threads must also leave the set, not merely finish.
    EXPECT_EQ(threads->set.size(), 0u);
}
