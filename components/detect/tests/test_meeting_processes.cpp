/*
 * Checks how a process table is reduced to one row per running meeting application. Most tests
 * build a table from hand-made entries through proc and list, which makes parents, zombies and odd
 * names easy to stage; the last one reads the real table from /proc. Each entry is matched by its
 * name, its executable path or its first command-line argument, and the caller's set of seen pids
 * is updated along the way.
 */
#include "detect/meeting_processes.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace detect;

ProcessEntry proc(std::int64_t pid, std::optional<std::int64_t> parent, std::string name,
                  std::optional<std::string> exe = std::nullopt, std::vector<std::string> cmdline = {}) {
    ProcessEntry e;
    e.pid = pid;
    e.parent = parent;
    e.name = std::move(name);
    e.exe = std::move(exe);
    e.cmdline = std::move(cmdline);
    return e;
}

// Starts with an empty seen set on each call, so no pid carries over from one use to the next.
std::vector<MeetingAppProcess> list(std::vector<ProcessEntry> entries, std::optional<std::uint32_t> own = {}) {
    std::set<std::uint32_t> seen;
    return list_meeting_app_processes(ProcessTable(std::move(entries)), seen, own);
}

TEST(MeetingProcesses, OneRowPerProcessTreeInCatalogueOrder) {
    auto zombie = proc(30, 1, "zoom");
    zombie.zombie = true;
    auto thread = proc(31, 1, "zoom");
    thread.is_thread = true;
    const auto rows = list({
        proc(1, std::nullopt, "init"),
        proc(20, 1, "chrome", "/opt/google/chrome/chrome"),
        proc(21, 20, "chrome", "/opt/google/chrome/chrome"),   // renderer
        proc(22, 1, "chrome"),                                  // second instance
        proc(10, 1, "zoom"),
        proc(11, 10, "zoom"),                                   // child of the same name
        zombie,
        thread,
        proc(40, 20, "Slack", std::nullopt, {}),                // started by another app: still its own row
        proc(50, 1, "python3", "/usr/bin/python3", {"teams", "--x"}),
        proc(60, 1, "weird", "/usr/lib/discord/Discord"),
        proc(70, 1, "bash", std::nullopt, {}),
        proc(std::int64_t(1) << 33, 1, "zoom"),                 // does not fit 32 bits
    });
    // Rows follow the catalogue and not the pids, which is why 50 stands before 40. Pids 11 and 21
    // fold into their parents of the same application, while 40 stays because its parent is a
    // different one. Pid 50 matches by its first argument and 60 by its path, yet both keep their
    // process name. The pid 2^33 is 8589934592, above the 32-bit limit of 4294967295, and is
    // dropped rather than cut short.
    const std::vector<MeetingAppProcess> expected = {
        {"us.zoom.xos", "zoom", 10},
        {"com.microsoft.teams2", "python3", 50},
        {"com.tinyspeck.slackmacgap", "Slack", 40},
        {"com.hnc.Discord", "weird", 60},
        {"com.google.Chrome", "chrome", 20},
        {"com.google.Chrome", "chrome", 22},
    };
    EXPECT_EQ(rows, expected);
}

TEST(MeetingProcesses, SeenAndOwnPidsAreNeverYielded) {
    // The set is both input and output: pid 10 is skipped because it is in it, and pid 12 is added
    // once its row is returned.
    std::set<std::uint32_t> seen = {10};
    const ProcessTable table({proc(10, 1, "zoom"), proc(12, 1, "zoom"), proc(13, 1, "zoom")});
    const auto rows = list_meeting_app_processes(table, seen, 13u);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].pid, 12u);
    EXPECT_TRUE(seen.contains(12));
    EXPECT_TRUE(list({}).empty());
}

TEST(MeetingProcesses, MatchingNamesAndInvalidUtf8) {
    EXPECT_TRUE(process_matches_app(proc(1, {}, "x", "/usr/bin/zoom"), "zoom"));
    EXPECT_TRUE(process_matches_app(proc(1, {}, "x", std::nullopt, {"/usr/bin/firefox-esr"}), "org.mozilla.firefox"));
    // A path ending in a slash has an empty last part, and the first argument is empty too; an
    // empty name must match no application.
    EXPECT_FALSE(process_matches_app(proc(1, {}, "x", "/usr/bin/", {""}), "zoom"));
    // The byte FF cannot occur in UTF-8. The entry is still found through its path, and the name
    // is returned with U+FFFD, bytes EF BF BD, in place of the bad byte.
    const auto rows = list({proc(5, {}, "zo\xFFom", "/usr/bin/zoom")});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].process_name, "zo\xEF\xBF\xBDom");
}

TEST(MeetingProcesses, ReadsThisProcessFromProc) {
    const auto table = read_process_table();
    const auto* self = table.find(getpid());
    // ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(self, nullptr);
    EXPECT_FALSE(self->zombie);
    EXPECT_FALSE(self->is_thread);
    EXPECT_EQ(self->parent, getppid());
    ASSERT_TRUE(self->exe);
    EXPECT_FALSE(self->cmdline.empty());
    const auto* kthreadd = table.find(2); // the kernel's thread starter, where the pid namespace shows it
    if (kthreadd && kthreadd->name == "kthreadd") {
        EXPECT_TRUE(kthreadd->is_thread);
    }
}

} // namespace
