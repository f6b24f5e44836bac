// The real program and its updates: the service on its https origin (a private mount namespace
// maps the service host to a loopback HTTPS server on port 443), an AppImage of the test's own,
// and a restarted program that waits for the one it replaces.
#include "testing/a11y_tree.h"
#include "testing/http_server.h"
#include "testing/program_env.h"
#include "testing/program_run.h"
#include "testing/rig.h"
#include "testing/x11.h"
#include "updater_testkit/updater_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

const std::string exe = QUELTO_DESKTOP_EXE;
const std::string app_bus_name = "app.quelto.desktop";
const std::string check_path = "/desktop/update/linux/x86_64/0.7.5";
const std::string old_script = "#!/bin/sh\necho old\n";

struct World {
    testkit::TempDir dir;
    testkit::SessionBus session{dir / "run/bus"};
    std::unique_ptr<testkit::HttpServer> server;
    std::string why_not;

    World() {
        server = qupdate_test::service_server(&why_not);
        if (server) server->serve("/desktop/welcome/", "<!doctype html><title>welcome</title><p>welcome</p>");
    }
    testkit::EnvChanges env() const {
        return testkit::program_env(dir.path(), session, qupdate_test::service_url("/"));
    }
    std::string log() const { return testkit::program_log(dir.path()); }
    // The pid that owns the program's bus name, or 0.
    long name_owner() const {
        auto r = testkit::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                               "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                               app_bus_name},
                              {{"DBUS_SESSION_BUS_ADDRESS", session.address()}});
        if (r.status != 0) return 0;
        auto at = r.out.find("uint32 ");
        return at == std::string::npos ? 0 : std::stol(r.out.substr(at + 7));
    }
};

bool has_visible_window(pid_t pid) { return !testkit::X11{}.visible_window_of(pid).empty(); }

} // namespace

// The build's own key does not verify a package signed by another key: nothing is written, and
// no card offers the version (pressing it would only fail again).
TEST(AppUpdate, PackageSignedByAnotherKeyIsRefused) {
    QUELTO_REQUIRE_DISPLAY();
    ASSERT_TRUE(testkit::init_accessibility());
    World world;
    if (!world.server) GTEST_SKIP() << world.why_not;
    ASSERT_TRUE(world.session.up());
    qupdate_test::SigningKey key(world.dir / "key");
    std::string package = "#!/bin/sh\necho new\n";
    world.server->serve("/pkg/new", package, "application/octet-stream");
    world.server->serve("/desktop/update/*",
                        qupdate_test::update_json("0.8.0", qupdate_test::service_url("/pkg/new"), key.sign(package)),
                        "application/json");
    fs::path image = world.dir / "app/Quelto.AppImage";
    fs::create_directories(image.parent_path());
    qupdate_test::write_file(image, old_script, 0750);

    auto env = world.env();
    env["APPIMAGE"] = image.string();
    for (const auto& [k, v] : testkit::accessibility_env()) env[k] = v; // the card is read there
    auto child = testkit::Child::spawn({exe}, env);
    ASSERT_TRUE(world.server->wait_for("/pkg/new", 60s)) << child->err() << world.log();
    ASSERT_TRUE(testkit::wait_until(
        [&] { return world.log().find("update download failed") != std::string::npos; }, 30s))
        << world.log();
    // No card offers a package that cannot install: it came right after the failed download
    // before, so a few seconds without it tell.
    EXPECT_NE(testkit::wait_for_texts({child->pid(), {}}, {"Quelto 0.8.0 is ready"}, {}, {}, 10s), "");

    std::vector<std::string> paths;
    for (const auto& r : world.server->requests())
        if (r.path.starts_with("/desktop/update/") || r.path.starts_with("/pkg/")) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{check_path, check_path, "/pkg/new"}));
    EXPECT_EQ(world.server->requests_to(check_path)[0].query, "bundle=appimage");
    std::string log = world.log();
    auto at = log.find("update download failed");
    auto begin = log.rfind('\n', at);
    auto line = log.substr(begin == std::string::npos ? 0 : begin + 1);
    line = line.substr(0, line.find('\n'));
    EXPECT_NE(line.find("INFO quelto_desktop::updater"), std::string::npos) << line;
    EXPECT_NE(line.find("signature"), std::string::npos) << line;
    EXPECT_EQ(testkit::read_file(image), old_script);
    EXPECT_EQ(qupdate_test::file_mode(image), 0750u);

    testkit::stop_program(*child);
}

// A program started by an update gets the old pid and claims the name only once that one quit.
TEST(AppUpdate, RestartedProgramWaitsForTheOneItReplaces) {
    QUELTO_REQUIRE_DISPLAY();
    World world;
    if (!world.server) GTEST_SKIP() << world.why_not;
    ASSERT_TRUE(world.session.up());
    world.server->handle("/desktop/update/*", [](const testkit::HttpRequest&) {
        testkit::HttpResponse r;
        r.status = 204;
        return r;
    });

    auto old = testkit::Child::spawn({exe}, world.env());
    ASSERT_TRUE(testkit::wait_until([&] { return world.name_owner() == old->pid(); }, 60s)) << world.log();

    auto env = world.env();
    env["QUELTO_REPLACES_PID"] = std::to_string(old->pid());
    auto replacement = testkit::Child::spawn({exe}, env);
    ASSERT_TRUE(testkit::wait_until(
        [&] { return world.log().find("waiting for the replaced program to end") != std::string::npos; }, 30s))
        << world.log();
    EXPECT_EQ(world.name_owner(), old->pid());

    testkit::stop_program(*old);
    ASSERT_TRUE(testkit::wait_until([&] { return world.name_owner() == replacement->pid(); }, 30s)) << world.log();
    // It stays: it runs its setup and shows its main window.
    ASSERT_TRUE(testkit::wait_until([&] { return has_visible_window(replacement->pid()); }, 30s)) << world.log();
    EXPECT_EQ(replacement->wait(0ms), std::nullopt);
    EXPECT_EQ(world.name_owner(), replacement->pid());

    testkit::stop_program(*replacement);
}

int main(int argc, char** argv) {
    return testkit::run_tests_in_service_namespace(argc, argv, SERVICE_HOST, qupdate_test::g_namespace);
}
