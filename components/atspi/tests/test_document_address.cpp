// The page address of a web area, read from its document in the real browsers: Chromium gives
// it as "URI", Firefox as "DocURL". Each browser is asked for its tree through its environment
// (GNOME_ACCESSIBILITY), so the desktop's accessibility flag, which other tests turn, stays
// untouched.
#include "atspi/inspection.h"
#include "atspi/tree_walk.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "fixture.h"

namespace {

using namespace atspi_test;

// One browser to try: its program, the builder of its argument list and the changes to its
// environment. The builder is a plain function pointer, so the lambdas below must not capture
// anything.
struct Browser {
    const char* binary;
    std::vector<std::string> (*arguments)(const std::string& profile, const std::string& page);
    testkit::EnvChanges env;
};

const Browser browsers[] = {
    {"/usr/bin/chromium",
     [](const std::string& profile, const std::string& page) {
         // A user data directory of its own keeps Chromium from handing the page to an instance
         // already running, whose process id would not be the child's.
         return std::vector<std::string>{"/usr/bin/chromium", "--no-sandbox", "--force-renderer-accessibility",
                                         "--no-first-run", "--disable-background-networking",
                                         "--disable-component-update", "--disable-sync",
                                         "--user-data-dir=" + profile, page};
     },
     {{"GNOME_ACCESSIBILITY", "1"}}},
    {"/usr/bin/firefox-esr",
     [](const std::string& profile, const std::string& page) {
         // These switches serve the same end for Firefox: the page must open in the process the
         // test started.
         return std::vector<std::string>{"/usr/bin/firefox-esr", "--no-remote", "--new-instance", "--profile",
                                         profile, page};
     },
     {{"GNOME_ACCESSIBILITY", "1"}}},
};

// The document addresses found in the windows of process `pid`; only web areas carry one.
std::vector<std::string> document_addresses(atspi::Bus& bus, pid_t pid) {
    std::vector<std::string> found;
    auto app = find_app(bus, pid);
    if (!app) return found;
    for (const auto& window : atspi::list_app_windows(bus, *app))
        for (const auto& entry : atspi::walk_tree(bus, window).nodes) {
            if (entry.document_address) {
                // This runs inside a polling loop, and a failed expectation stays recorded even
                // when a later round finds the page.
                EXPECT_EQ(entry.node.role, "AXWebArea") << *entry.document_address;
                found.push_back(*entry.document_address);
            }
        }
    return found;
}

TEST(DocumentAddress, RealBrowsersGiveThePageAddress) {
    if (auto why = missing_accessibility()) GTEST_SKIP() << *why;
    std::size_t ran = 0;
    for (const auto& browser : browsers) {
        if (access(browser.binary, X_OK) != 0) continue;
        ++ran;
        testkit::TempDir dir;
        const auto page = dir / "meet.html";
        std::ofstream(page) << "<html><head><title>Meet - abc-defg-hij</title></head><body><h1>Standup</h1>"
                               "<button aria-label=\"Leave call\">X</button></body></html>";
        const std::string address = "file://" + page.string();
        std::filesystem::create_directory(dir / "profile");
        // The child is declared after the temporary directory, so its handle is destroyed before
        // the profile and the page are removed.
        auto child = testkit::Child::spawn(browser.arguments((dir / "profile").string(), address), browser.env);
        std::vector<std::string> seen;
        const bool read = testkit::wait_until(
            [&] {
                // Each try opens a new connection with a full deadline, because the browser may
                // not have registered or built its tree yet. A try that fails leaves nothing
                // behind for the next.
                auto bus = open_bus();
                if (!bus) return false;
                seen = document_addresses(*bus, child->pid());
                // The match is on the whole address. Others may be listed beside it, and those of
                // the last try go into the failure message.
                return std::ranges::find(seen, address) != seen.end();
            },
            std::chrono::seconds(50));
        std::string all;
        for (const auto& a : seen) all += a + " ";
        EXPECT_TRUE(read) << browser.binary << " gave: " << all;
    }
    // One installed browser is enough for the test to count; it is skipped only when neither could
    // be run.
    if (ran == 0) GTEST_SKIP() << "neither Chromium nor Firefox ESR is installed";
}

} // namespace
