// The program's updates against an HTTPS server on the service host, packages signed by
// minisign, the automatic loop on a hand-moved clock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "runtime/thread.h"
#include "testing/read_only_folder.h"
#include "updates/updates.h"
#include "updater_testkit/updater_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace qupdate_test;
using namespace std::chrono_literals;
using quelto::UpdateServices;
using quelto::Updates;
using quelto::UpdateState;

// Real time, unlike the hand-moved clock the updates run on. It only bounds how long a broken test
// hangs, since a condition that holds ends the wait at once.
constexpr auto wait_limit = 20s;
// Ends in the version the program reports as its own, so this path and the "0.7.5" expected on the
// result cards must change together with app_version.
const std::string check_path = "/desktop/update/linux/x86_64/0.7.5";
const std::string old_script = "#!/bin/sh\necho old\n";

// Polls on the real steady clock because the work happens on other threads. The predicate is tried
// before the deadline is looked at, so it runs at least once even with a limit of zero. The
// predicate must take the fixture's mutex itself where it reads recorded calls.
template <class P>
bool eventually(P predicate, std::chrono::milliseconds limit = wait_limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Stands in for the rest of the program: every hook in UpdateServices either answers from a field
// here or records the call. Members initialise in declaration order, so dir must stay ahead of key
// and image, and clock ahead of started.
struct UpdatesTest : ::testing::Test {
    TempDir dir;
    SigningKey key{dir.path() / "key"};
    std::unique_ptr<testkit::HttpServer> server;
    qrt::ManualClock clock;
    qrt::Instant started = clock.now();
    std::shared_ptr<UpdateState> state = std::make_shared<UpdateState>();
    fs::path image = dir.path() / "app" / "Quelto.AppImage";
    // Parsed anew at each call of the base_url hook, so a test may change it after make().
    std::string base = service_url("/");
    // This and runner are copied by make(); a later change reaches nothing until make() runs
    // again.
    std::optional<qupdate::Installation> installation;
    qupdate::CommandRunner runner;

    // Atomic because the test thread flips them while the loop or a task reads them through the
    // hooks.
    std::atomic<bool> recording{false}, meeting{false}, auto_update{true};
    std::atomic<int> visible{1}; // -1: no main window, 0: hidden, 1: visible
    // Runs inside the main_window_visible hook, on the loop's thread, which lets a test change
    // something in the middle of an installation decision. It has no lock: set it before the loop
    // starts and replace it only while the loop sleeps.
    std::function<void()> on_visibility_query;

    // Guards the recorded calls below and the task list, because hooks arrive from the loop's
    // thread, from tasks and from the test itself.
    std::mutex mutex;
    std::vector<std::string> cards;
    std::vector<std::pair<std::string, std::string>> info_cards;
    std::vector<std::optional<std::string>> tray_status; // the status word at each refresh
    int main_shown = 0;
    int restarts = 0;
    // What the restart hook answers: nothing for success, a text for failure. Left empty, restarts
    // are merely counted and succeed.
    std::function<std::optional<std::string>()> on_restart;
    // Threads started for the card and the manual check. Clearing the vector joins them.
    std::vector<std::jthread> tasks;

    std::shared_ptr<Updates> updates;
    qlog::Capture log;

    // A skip here still leads to TearDown, which therefore has to cope with updates being null.
    void SetUp() override {
        std::string why;
        server = service_server(&why);
        if (!server) GTEST_SKIP() << why;
        fs::create_directories(image.parent_path());
        write_file(image, old_script, 0750);
        installation = qupdate::Installation{qupdate::Bundle::appimage, image};
    }
    // The order matters. stop() cancels first, which also wakes a manual check sleeping on the
    // hand-moved clock; without that, joining its thread in tasks.clear() would wait for a clock
    // nobody advances. The hooks point into this fixture, so all threads must have ended before it
    // goes away. One test also calls this between its cases, the first time before any make().
    void TearDown() override {
        if (updates) updates->stop();
        tasks.clear();
        updates.reset();
    }

    // Builds a new Updates on the same state object, so offered, deferred and pending values carry
    // over from an earlier one. The flags and base are read live through the hooks, while key,
    // installation and runner are fixed at this point.
    void make() {
        UpdateServices s;
        s.base_url = [this] { return *quelto::Url::parse(base); };
        s.public_key = key.public_key();
        s.installation = installation;
        s.runner = runner;
        s.is_recording = [this] { return recording.load(); };
        s.meeting_app_active = [this] { return meeting.load(); };
        s.auto_update = [this] { return auto_update.load(); };
        s.show_update_card = [this](const std::string& v) {
            std::lock_guard l(mutex);
            cards.push_back(v);
        };
        s.show_update_info_card = [this](const std::string& w, const std::string& v) {
            std::lock_guard l(mutex);
            info_cards.emplace_back(w, v);
        };
        s.refresh_tray = [this] {
            // The word is copied before the fixture's mutex is taken, so the hook does not wait on
            // the state while holding it. Later assertions see the word as it stood at this
            // refresh, not the current one.
            auto word = state->status.copy();
            std::lock_guard l(mutex);
            tray_status.push_back(word);
        };
        s.show_main_window = [this] {
            std::lock_guard l(mutex);
            ++main_shown;
        };
        s.main_window_visible = [this]() -> std::optional<bool> {
            if (on_visibility_query) on_visibility_query();
            int v = visible.load();
            if (v < 0) return std::nullopt;
            return v == 1;
        };
        // The count goes up before on_restart is asked, and the mutex is released first, so
        // on_restart may take its time or use the fixture's locked helpers.
        s.restart = [this]() -> std::optional<std::string> {
            {
                std::lock_guard l(mutex);
                ++restarts;
            }
            return on_restart ? on_restart() : std::nullopt;
        };
        s.spawn_task = [this](std::function<void()> task) {
            std::lock_guard l(mutex);
            tasks.push_back(qrt::spawn_named("update-task", std::move(task)));
        };
        // With this clock the loop's pauses end only when a test advances it or stops the updates.
        s.clock = &clock;
        updates = Updates::create(state, std::move(s));
    }

    // Serves `version` with its package signed by the test key.
    void offer(std::string_view version, const std::string& package) {
        server->serve("/pkg/new", package, "application/octet-stream");
        // The signature covers exactly these bytes. A test that swaps the package route afterwards
        // must serve the same body, or verification fails before the step it wants to reach.
        server->serve("/desktop/update/*", update_json(version, service_url("/pkg/new"), key.sign(package)),
                      "application/json");
    }
    // Status 204 is the service's way of saying that there is nothing newer.
    void answer_no_update() {
        server->handle("/desktop/update/*", [](const testkit::HttpRequest&) {
            testkit::HttpResponse r;
            r.status = 204;
            return r;
        });
    }
    void answer_status(int status) {
        server->handle("/desktop/update/*", [status](const testkit::HttpRequest&) {
            testkit::HttpResponse r;
            r.status = status;
            return r;
        });
    }

    // Until the loop has finished its turn and sleeps towards the next.
    bool loop_asleep() {
        // A deadline equal to or before the present does not count: right after an advance the old
        // one may still be listed although the loop has yet to wake. For example, a sleep until T
        // + turn_pause followed by an advance of turn_pause gives d == now, and the wait goes on
        // until the turn has ended and set a new deadline.
        return eventually([&] {
            auto now = clock.now();
            for (auto d : clock.deadlines())
                if (d > now && d != qrt::never) return true;
            return false;
        });
    }
    // The start passed in matters only for the start-up window, so an earlier instant plays a
    // program that has been running for a while. The first turn is complete when this returns.
    void start_loop(qrt::Instant start) {
        make();
        updates->start_loop(start);
        ASSERT_TRUE(loop_asleep());
    }
    // The advance must reach the loop's deadline, so it may not be shorter than turn_pause;
    // otherwise the old deadline still lies ahead and this returns without a turn having run. A
    // longer jump still makes one turn, not several, because the loop sleeps towards a single
    // deadline.
    void next_turn(qrt::Duration after = quelto::turn_pause) {
        clock.advance(after);
        ASSERT_TRUE(loop_asleep());
    }
    std::size_t requests(const std::string& path) { return server->requests_to(path).size(); }
    int restart_count() {
        std::lock_guard l(mutex);
        return restarts;
    }
    std::vector<std::string> shown_cards() {
        std::lock_guard l(mutex);
        return cards;
    }
};

// ---------------------------------------------------------------------------------------------
// Endpoint and check

TEST_F(UpdatesTest, EndpointIsTheOriginWithTheUpdatePath) {
    // Path, query and fragment are all present, so the request below proves that each was dropped
    // before the update path was added.
    base = service_url("/some/page?x=1#part");
    answer_no_update();
    make();
    auto checked = updates->check_for_update();
    ASSERT_TRUE(checked) << checked.error();
    auto request = server->wait_for(check_path, wait_limit);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->query, "bundle=appimage");

    // Changed after make() and still seen, because the URL is asked for at each build. Only the
    // built address is compared; nothing is sent to this port.
    base = "https://" + std::string(SERVICE_HOST) + ":8443/a?b#c";
    auto with_port = updates->build_updater();
    ASSERT_TRUE(with_port);
    EXPECT_EQ(with_port->request_url(),
              "https://" + std::string(SERVICE_HOST) + ":8443" + check_path + "?bundle=appimage");
}

// Round 0 has an installation but a plain http base, round 1 an https base but no installation.
// Both end before a request, and the version found earlier must survive, since a check that never
// ran says nothing about it.
TEST_F(UpdatesTest, NoUpdaterForPlainHttpOrAnUnpackagedBuild) {
    state->offered.set("0.7.9");
    for (int round = 0; round < 2; ++round) {
        base = round == 0 ? "http://" + std::string(SERVICE_HOST) + "/" : service_url("/");
        if (round == 1) installation.reset();
        // Needed in each round, as the installation is copied when the services are built.
        make();
        EXPECT_FALSE(updates->build_updater());
        auto checked = updates->check_for_update();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), quelto::err_no_updater);
    }
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(state->offered.copy(), "0.7.9");
}

TEST_F(UpdatesTest, CheckStoresWhatItFound) {
    make();
    state->offered.set("0.7.9");
    // A successful answer of "nothing newer" has to clear the old 0.7.9, while the failed check at
    // the end leaves the last known version standing.
    answer_no_update();
    auto none = updates->check_for_update();
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_EQ(state->offered.copy(), std::nullopt);

    offer("0.8.0", "package");
    auto found = updates->check_for_update();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, "0.8.0");
    EXPECT_EQ(state->offered.copy(), "0.8.0");

    // A failure is not an answer: the offer stays, and checking never touches the deferred
    // version.
    answer_status(503);
    EXPECT_FALSE(updates->check_for_update());
    EXPECT_EQ(state->offered.copy(), "0.8.0");
    EXPECT_EQ(state->deferred.copy(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The automatic loop

// Right after start-up: check, check, package; installed at once and restarted, though the
// main window is in view.
TEST_F(UpdatesTest, FirstTurnDownloadsInstallsAndRestarts) {
    // The package is a real script, so the restart can be observed. It writes its own pid and the
    // pid it replaces to a temporary name and then renames it, so the test never reads a
    // half-written file. exec keeps the same pid alive as sleep.
    std::string package = "#!/bin/sh\necho \"$$ $QUELTO_REPLACES_PID\" > \"$PIDFILE.tmp\"\n"
                          "mv \"$PIDFILE.tmp\" \"$PIDFILE\"\nexec sleep 60\n";
    fs::path pidfile = dir.path() / "started.pid";
    on_restart = [&]() -> std::optional<std::string> {
        // Runs the file at the image path, which by now holds the new package, with just enough
        // environment to find sleep and mv and to know where to report.
        return qupdate::start_replacement(image, {{"PATH", "/usr/bin:/bin"}, {"PIDFILE", pidfile.string()}});
    };
    offer("0.8.0", package);
    start_loop(started);

    auto all = server->requests();
    // One request from check_for_update, a second check from download_step, then the package
    // itself.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].path, check_path);
    EXPECT_EQ(all[1].path, check_path);
    EXPECT_EQ(all[2].path, "/pkg/new");
    EXPECT_EQ(read_file(image), package);
    // The replaced file keeps the permissions of the old one, set to 0750 in SetUp.
    EXPECT_EQ(file_mode(image), 0750u);
    EXPECT_EQ(folder_entries(image.parent_path()), std::vector<fs::path>{image}) << "no temporary file left";
    EXPECT_EQ(restart_count(), 1);
    EXPECT_EQ(state->pending.lock()->has_value(), false);
    // The card is raised even though the installation follows in the same turn, because the card
    // step comes before the decision to install.
    EXPECT_EQ(shown_cards(), std::vector<std::string>{"0.8.0"});

    ASSERT_TRUE(eventually([&] { return fs::exists(pidfile); }));
    long pid = 0, replaced = 0;
    std::istringstream(read_file(pidfile)) >> pid >> replaced;
    // Must stop the test before the kill calls: pid 0 would signal this process's own group and -1
    // every process it may signal.
    ASSERT_GT(pid, 1);
    EXPECT_EQ(replaced, ::getpid());
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "the restarted program is alive";
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST_F(UpdatesTest, ReadOnlyFolderFailsTheInstallationAndKeepsTheOldFile) {
    offer("0.8.0", "#!/bin/sh\necho new\n");
    // The installation has to write beside the image, so a folder without write permission makes
    // it fail while the old file stays intact. Where the helper cannot arrange that, the test
    // skips with its reason.
    ReadOnlyFolder read_only(image.parent_path());
    if (read_only.why_not()) GTEST_SKIP() << *read_only.why_not();
    start_loop(started);
    auto failed = log.first(quelto::msg_automatic_update_failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, qlog::Level::warn);
    EXPECT_EQ(failed->target, quelto::target_updater);
    // The logged error names the file, so a reader of the log can tell which installation could
    // not be replaced.
    EXPECT_NE(failed->field("error").value_or("").find(image.string()), std::string::npos);
    EXPECT_EQ(read_file(image), old_script);
    EXPECT_EQ(restart_count(), 0);
    EXPECT_FALSE(state->pending.lock()->has_value()) << "a failed installation drops the package";
}

TEST_F(UpdatesTest, PendingPackageIsNotFetchedAgainAndWaitsWhileTheWindowIsInView) {
    offer("0.8.0", "#!/bin/sh\necho new\n");
    // A visible window and a start 100 s back together mean the package is downloaded but held.
    start_loop(started - 100s); // past the start-up window
    EXPECT_EQ(requests("/pkg/new"), 1u);
    ASSERT_TRUE(state->pending.lock()->has_value());
    next_turn();
    // The count of 4 checks is two in the first turn, none in the short one, and two again here
    // once check_interval has passed. The package count stays at 1 because the pending version
    // equals the offered one.
    next_turn(quelto::check_interval);
    EXPECT_EQ(requests(check_path), 4u);
    EXPECT_EQ(requests("/pkg/new"), 1u);
    EXPECT_EQ(read_file(image), old_script);
    // Hidden (or minimised away): installed within a turn.
    visible = 0;
    next_turn();
    EXPECT_EQ(read_file(image), "#!/bin/sh\necho new\n");
    EXPECT_EQ(restart_count(), 1);
}

TEST_F(UpdatesTest, VisibleWindowWaitsAfterTheStartupWindowOnly) {
    answer_no_update();
    start_loop(started);
    // The first turn has already checked, so this offer goes unseen until the next check is due,
    // by which time the start-up window is over.
    offer("0.8.0", "#!/bin/sh\necho new\n");
    // Start-up at 89 s still installs; a package found after 90 s waits for a hidden window.
    next_turn(quelto::check_interval);
    EXPECT_EQ(requests("/pkg/new"), 1u);
    EXPECT_EQ(read_file(image), old_script);
    next_turn();
    EXPECT_EQ(read_file(image), old_script);
    // Without a main window there is nobody to interrupt, so this counts like a hidden one.
    visible = -1; // no main window at all
    next_turn();
    EXPECT_EQ(read_file(image), "#!/bin/sh\necho new\n");
}

// A package that does not verify is never offered: pressing the card would only fail again.
// It is logged and fetched anew at the next check.
TEST_F(UpdatesTest, PackageThatFailsVerificationRaisesNoCardAndComesAgainAtTheNextCheck) {
    const std::string package = "#!/bin/sh\necho new\n";
    std::string changed = package;
    // Turns the "b" of "/bin" into "B" (0x62 becomes 0x42). The length stays the same, so only the
    // signature can tell the difference.
    changed[3] ^= 0x20;
    TempDir other_dir;
    SigningKey other(other_dir.path());
    std::string edited_comment = key.sign(package);
    // Replaces the six letters of "quelto" inside the trusted comment. The package still matches
    // its own signature; minisign signs the comment separately, and that second signature must
    // fail.
    edited_comment.replace(edited_comment.find("quelto test package"), 6, "QUELTO");
    struct Case {
        const char* what;
        std::string served;
        std::string signature;
    } cases[] = {
        {"another key", package, other.sign(package)},
        {"a changed byte", changed, key.sign(package)},
        {"an edited trusted comment", package, edited_comment},
        {"a cut download", package.substr(0, 10), key.sign(package)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Ends the previous case's loop before the routes change, so it cannot fetch from the new
        // ones. In the first round there is nothing to stop.
        TearDown();
        {
            std::lock_guard l(mutex);
            cards.clear();
        }
        // Log and server keep their records across cases, so each case compares with the counts
        // taken before it starts.
        const std::size_t logged = log.count(quelto::msg_update_download_failed);
        server->serve("/pkg/new", c.served, "application/octet-stream");
        server->serve("/desktop/update/*", update_json("0.8.0", service_url("/pkg/new"), c.signature),
                      "application/json");
        const std::size_t fetched = requests("/pkg/new");
        start_loop(started - 100s); // past the start-up window: nothing would install at once
        EXPECT_EQ(requests("/pkg/new"), fetched + 1);
        auto failed = log.with_message(quelto::msg_update_download_failed);
        ASSERT_EQ(failed.size(), logged + 1);
        EXPECT_NE(failed.back().field("error").value_or("").find("signature"), std::string::npos);
        EXPECT_TRUE(shown_cards().empty());
        EXPECT_FALSE(state->pending.lock()->has_value());
        // The version is still known as offered; it is the missing pending package that keeps the
        // card away.
        EXPECT_EQ(state->offered.copy(), "0.8.0");

        next_turn(); // no check due: nothing fetched, nothing offered
        EXPECT_EQ(requests("/pkg/new"), fetched + 1);
        // The same version with a sound package. Since the failed one was never stored as pending,
        // the next due check downloads it again.
        offer("0.8.0", package);
        next_turn(quelto::check_interval);
        EXPECT_EQ(requests("/pkg/new"), fetched + 2);
        EXPECT_EQ(shown_cards(), std::vector<std::string>{"0.8.0"});
        // The state outlives the case. A pending 0.8.0 left here would make the next case skip its
        // download and never meet its bad package.
        state->pending.set(std::nullopt);
        state->offered.set(std::nullopt);
    }
    EXPECT_EQ(read_file(image), old_script);
    EXPECT_EQ(restart_count(), 0);
}

TEST_F(UpdatesTest, AutoUpdateOffOffersTheCardOnly) {
    auto_update = false;
    offer("0.8.0", "#!/bin/sh\necho new\n");
    start_loop(started);
    // One check instead of two: with the setting off, download_step returns before asking the
    // server.
    EXPECT_EQ(requests(check_path), 1u);
    EXPECT_EQ(requests("/pkg/new"), 0u);
    EXPECT_EQ(shown_cards(), std::vector<std::string>{"0.8.0"});
    // A hidden window would allow the installation, so from here only the setting holds it back.
    visible = 0;
    next_turn();
    EXPECT_EQ(read_file(image), old_script);
    EXPECT_EQ(restart_count(), 0);
}

TEST_F(UpdatesTest, DeferredVersionIsNotOfferedAgainANewerOneIs) {
    auto_update = false;
    state->deferred.set("0.8.0");
    offer("0.8.0", "p");
    start_loop(started);
    EXPECT_TRUE(shown_cards().empty());
    next_turn(); // no check due: no request, no card
    EXPECT_EQ(requests(check_path), 1u);
    // Only the exact deferred version is held back, so 0.9.0 gets its card, and showing it does
    // not overwrite the deferred 0.8.0.
    offer("0.9.0", "p");
    next_turn(quelto::check_interval);
    EXPECT_EQ(shown_cards(), std::vector<std::string>{"0.9.0"});
    EXPECT_EQ(state->deferred.copy(), "0.8.0");
}

TEST_F(UpdatesTest, RecordingGetsNoCardAndNoInstallation) {
    recording = true;
    offer("0.8.0", "#!/bin/sh\necho new\n");
    start_loop(started);
    EXPECT_EQ(requests("/pkg/new"), 1u) << "checks and downloads go on";
    EXPECT_TRUE(shown_cards().empty());
    visible = 0;
    next_turn();
    // The meeting begins before the recording ends, so the loop never sees a moment when neither
    // is running. Each of the two must block the installation alone.
    meeting = true;
    recording = false;
    next_turn();
    EXPECT_EQ(read_file(image), old_script);
    EXPECT_TRUE(state->pending.lock()->has_value());
    meeting = false;
    next_turn();
    EXPECT_EQ(read_file(image), "#!/bin/sh\necho new\n");
}

// A recording that begins between the decision and the installation keeps the package.
TEST_F(UpdatesTest, RecordingFromDownloadToInstallKeepsThePackage) {
    offer("0.8.0", "#!/bin/sh\necho new\n");
    visible = 0;
    // The decision asks about recordings first and the window second, so this starts a recording
    // just after the first question was answered with no. The repeated question in the
    // installation step must catch it and put the package back.
    on_visibility_query = [&] { recording = true; };
    start_loop(started);
    EXPECT_EQ(read_file(image), old_script);
    ASSERT_TRUE(state->pending.lock()->has_value());
    EXPECT_EQ((*state->pending.lock())->update.version, "0.8.0");
    // Allowed without a lock because the loop is asleep; left in place, it would start a new
    // recording at the next decision.
    on_visibility_query = nullptr;
    recording = false;
    next_turn();
    EXPECT_EQ(read_file(image), "#!/bin/sh\necho new\n");
    EXPECT_EQ(restart_count(), 1);
}

// A recording that begins while the package tool runs: the restart waits for its end.
TEST_F(UpdatesTest, RecordingFromInstallToRestartDelaysTheRestart) {
    // With a deb the runner stands in for the package tool, so the path is only a name and nothing
    // on the machine is installed.
    installation = qupdate::Installation{qupdate::Bundle::deb, "/usr/bin/quelto-desktop"};
    int runs = 0;
    runner = [&](const std::vector<std::string>&) -> qrt::Expected<int, std::string> {
        ++runs;
        recording = true;
        return 0;
    };
    offer("0.8.0", "deb bytes");
    start_loop(started);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(restart_count(), 0);
    // With the window hidden, the recording is the one thing left that delays the restart.
    visible = 0;
    next_turn();
    EXPECT_EQ(restart_count(), 0);
    recording = false;
    next_turn();
    EXPECT_EQ(restart_count(), 1);
    // A further turn must neither restart again, the debt having been cleared, nor install again,
    // the installing flag having been kept.
    next_turn();
    EXPECT_EQ(restart_count(), 1);
    EXPECT_EQ(runs, 1);
}

TEST_F(UpdatesTest, PackageToolFailureIsLoggedWithoutRestart) {
    installation = qupdate::Installation{qupdate::Bundle::rpm, "/usr/bin/quelto-desktop"};
    // The tool ran but ended with a non-zero status, which must count as a failed installation and
    // appear in the logged error.
    runner = [](const std::vector<std::string>&) -> qrt::Expected<int, std::string> { return 126; };
    offer("0.8.0", "rpm bytes");
    start_loop(started);
    auto failed = log.first(quelto::msg_automatic_update_failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->field("error"), "the package tool ended with status 126");
    EXPECT_EQ(restart_count(), 0);
}

TEST_F(UpdatesTest, TwoInstallationsAtOnceMakeOne) {
    installation = qupdate::Installation{qupdate::Bundle::deb, "/usr/bin/quelto-desktop"};
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    runner = [&](const std::vector<std::string>&) -> qrt::Expected<int, std::string> {
        ++runs;
        // Keeps the loop inside the installation until the test releases it, with the usual limit
        // so that a failed assertion cannot block the thread for good.
        eventually([&] { return release.load(); });
        return 0;
    };
    offer("0.8.0", "deb bytes");
    make();
    // Called directly, not through the fixture's start_loop, which would wait for a sleep the loop
    // cannot reach until the runner is released.
    updates->start_loop(started);
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    // Runs on the test thread and returns at once, since the loop holds the installing flag. The
    // release comes only afterwards, so the overlap is certain.
    updates->install_update(); // from the card, while the loop installs
    EXPECT_TRUE(log.has(quelto::msg_already_installing));
    release = true;
    ASSERT_TRUE(loop_asleep());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(restart_count(), 1);
}

TEST_F(UpdatesTest, FailedCheckAndDownloadAreLoggedAndTheLoopGoesOn) {
    // One failing endpoint yields both messages, because the download step sends its own check.
    // Both are at info level, as nobody asked for these checks.
    answer_status(500);
    start_loop(started);
    auto check = log.first(quelto::msg_update_check_failed);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->level, qlog::Level::info);
    auto download = log.first(quelto::msg_update_download_failed);
    ASSERT_TRUE(download);
    EXPECT_EQ(download->level, qlog::Level::info);
    offer("0.8.0", "#!/bin/sh\necho new\n");
    next_turn(quelto::check_interval);
    EXPECT_EQ(requests("/pkg/new"), 1u);
}

// ---------------------------------------------------------------------------------------------
// The update card and the manual check

TEST_F(UpdatesTest, UpdateDuringARecordingOnlyShowsTheMainWindow) {
    make();
    recording = true;
    updates->install_update_now();
    // Read without the mutex because no loop and no task was started; the hook ran on this thread.
    EXPECT_EQ(main_shown, 1);
    EXPECT_TRUE(tasks.empty());
    EXPECT_TRUE(tray_status.empty());
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(UpdatesTest, ClosingTheCardDefersThatVersion) {
    make();
    updates->defer_update("0.8.0");
    EXPECT_EQ(state->deferred.copy(), "0.8.0");
    updates->defer_update("0.9.0");
    EXPECT_EQ(state->deferred.copy(), "0.9.0");
}

TEST_F(UpdatesTest, UpdateWithoutAnUpdateFails) {
    answer_no_update();
    make();
    updates->install_update_now();
    auto failed = log.wait_for(quelto::msg_update_failed, wait_limit);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, qlog::Level::warn);
    EXPECT_EQ(failed->field("error"), "no update");
    // The failure is logged before the status is set and the tray refreshed, so seeing the log
    // line is not enough and the second refresh needs its own wait.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(mutex);
        return tray_status.size() == 2;
    }));
    std::lock_guard l(mutex);
    EXPECT_EQ(tray_status[0], "update_installing");
    EXPECT_EQ(tray_status[1], "update_failed");
}

TEST_F(UpdatesTest, UpdateFromTheCardDownloadsAfreshAndRestarts) {
    auto_update = false; // the card does not depend on the setting
    std::string package = "#!/bin/sh\necho new\n";
    offer("0.8.0", package);
    make();
    updates->install_update_now();
    // The restart is the last step, so once it is counted the file has already been replaced.
    ASSERT_TRUE(eventually([&] { return restart_count() == 1; }));
    EXPECT_EQ(read_file(image), package);
    EXPECT_EQ(requests("/pkg/new"), 1u);
}

TEST_F(UpdatesTest, UpdateFromTheCardRefusesToInstallDuringARecording) {
    installation = qupdate::Installation{qupdate::Bundle::deb, "/usr/bin/quelto-desktop"};
    int runs = 0;
    runner = [&](const std::vector<std::string>&) -> qrt::Expected<int, std::string> {
        ++runs;
        return 0;
    };
    offer("0.8.0", "deb");
    // The recording begins while the package downloads.
    server->handle("/pkg/new", [&](const testkit::HttpRequest&) {
        recording = true;
        testkit::HttpResponse r;
        // Must equal the body signed by offer() above. Other bytes would fail verification and
        // hide the refusal this test is about.
        r.body = "deb";
        r.content_type = "application/octet-stream";
        return r;
    });
    make();
    updates->install_update_now();
    auto failed = log.wait_for(quelto::msg_update_failed, wait_limit);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->field("error"), "a recording is running");
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(restart_count(), 0);
}

TEST_F(UpdatesTest, ManualCheckAnswersWithACardAndStatusWords) {
    make();
    struct Case {
        std::function<void()> serve;
        std::optional<std::string> info;   // the result card's word, or nothing: the update card
        std::optional<std::string> status; // after the answer
    } cases[] = {
        {[&] { answer_no_update(); }, "latest", "update_latest"},
        {[&] { answer_status(500); }, "failed", "update_failed"},
        {[&] { state->deferred.set("0.8.0"); offer("0.8.0", "p"); }, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard l(mutex);
            tray_status.clear();
            info_cards.clear();
            cards.clear();
        }
        c.serve();
        updates->check_update_now();
        // The first refresh shows the checking word, the second the result. The card is raised
        // before the second, so it is recorded by the time two refreshes are seen.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard l(mutex);
            return tray_status.size() == 2;
        }));
        {
            std::lock_guard l(mutex);
            EXPECT_EQ(tray_status[0], "update_checking");
            EXPECT_EQ(tray_status[1], c.status);
            if (c.info) {
                ASSERT_EQ(info_cards.size(), 1u);
                EXPECT_EQ(info_cards[0], std::make_pair(*c.info, std::string("0.7.5")));
                EXPECT_TRUE(cards.empty());
            } else {
                EXPECT_TRUE(info_cards.empty());
                EXPECT_EQ(cards, std::vector<std::string>{"0.8.0"});
            }
        }
        // The closing refresh a minute later clears the word.
        ASSERT_TRUE(eventually([&] { return !clock.deadlines().empty(); }));
        // Only after the task has set its deadline. Advancing earlier would let it compute the
        // deadline from the moved clock and sleep on with nobody to wake it.
        clock.advance(quelto::manual_check_pause);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard l(mutex);
            return tray_status.size() == 3;
        }));
        std::lock_guard l(mutex);
        EXPECT_EQ(tray_status[2], std::nullopt);
    }
    EXPECT_TRUE(log.has(quelto::msg_update_check_failed));
    // A warning here, while the same message from the automatic loop is logged at info.
    EXPECT_EQ(log.first(quelto::msg_update_check_failed)->level, qlog::Level::warn);
}

} // namespace

// The suite needs its own main because the tests run through the testkit's runner, which is given
// the host name used in their URLs.
int main(int argc, char** argv) {
    return testkit::run_tests_in_service_namespace(argc, argv, SERVICE_HOST, qupdate_test::g_namespace);
}
