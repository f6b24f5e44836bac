/*
 * Checks how old backup folders are pruned and how new ones are named, on real files under a
 * temporary folder. The prune tests hand a fixed `now` to prune_backup_folders instead of reading
 * the clock, and make_folder and set_mtime stamp entries relative to it, so an age can sit exactly
 * on the retention limit or a nanosecond past it. The creation tests pass the second count in
 * directly and look at the returned variant: a path on success, a message on failure.
 */
#include "quelto_audio/backups.h"

#include "log/log.h"
#include "quelto_audio/recording_strings.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quelto_audio::create_backup_dir;
using quelto_audio::prune_backup_folders;

namespace {

using Clock = std::chrono::system_clock;

// A fixed "now" with a sub-second part, so ages are exact to the nanosecond.
const Clock::time_point now{std::chrono::duration_cast<Clock::duration>(1'700'000'000s + 123'456'789ns)};

// Splits a time into whole seconds and the nanoseconds left over: `now` becomes 1700000000 and
// 123456789. A time before 1970 with a fractional second would give a negative nanosecond part,
// which utimensat rejects, so callers stay after the epoch.
timespec to_timespec(Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Sets the entry's own modification time (not a link's target).
void set_mtime(const fs::path& path, Clock::time_point t) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value here.
    const timespec times[2] = {to_timespec(t), to_timespec(t)};
    // A failed ASSERT_EQ leaves only this helper, so the calling test runs on with the entry's
    // time unchanged. The macro also requires the function to return void.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

fs::path make_folder(const fs::path& root, const std::string& name, Clock::time_point mtime) {
    const fs::path dir = root / name;
    fs::create_directories(dir);
    testkit::write_file(dir / "mic.wav", "x");
    // Stamped last, because creating mic.wav inside the folder updates the folder's own
    // modification time.
    set_mtime(dir, mtime);
    return dir;
}

} // namespace

// A retention setting in days and the period in seconds it must turn into.
struct Retention {
    std::uint32_t days;
    std::int64_t seconds;
};

class RetentionTable : public ::testing::TestWithParam<Retention> {};

// Values outside 1 to 90 days are pulled to the nearer end: 0 gives 86400 s, and 400 gives 90 *
// 86400 = 7776000 s.
TEST_P(RetentionTable, ClampsToNinetyDaysAndZeroCountsAsOne) {
    EXPECT_EQ(quelto_audio::retention_period(GetParam().days).count(), GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(Backups, RetentionTable,
                         ::testing::Values(Retention{0, 86400}, Retention{1, 86400},
                                           Retention{7, 604800}, Retention{90, 7776000},
                                           Retention{400, 7776000}));

TEST(PruneBackups, RemovesOnlyFoldersOlderThanTheRetention) {
    testkit::TempDir tmp;
    const fs::path root = tmp / "recordings";
    const auto week = 604800s;
    const auto exact = make_folder(root, "exact", now - week);
    // Passing this to a system_clock time point compiles only where that clock ticks in
    // nanoseconds or finer. The file system must store nanoseconds too, or this folder could not
    // be told from `exact`.
    const auto older = make_folder(root, "older", now - week - 1ns);
    const auto fresh = make_folder(root, "fresh", now - 1h);
    // A modification time ahead of `now` makes the age negative, which has to count as young, not
    // as a huge unsigned age.
    const auto future = make_folder(root, "future", now + 24h);
    const auto ancient = make_folder(root, "ancient", now - 24h * 400);
    testkit::write_file(root / "notes.txt", "plain files stay");
    // As old as the `ancient` folder, so only being a plain file can keep it.
    set_mtime(root / "notes.txt", now - 24h * 400);

    prune_backup_folders(root, 7, now);

    EXPECT_TRUE(fs::exists(exact)) << "an age equal to the retention is not old";
    EXPECT_FALSE(fs::exists(older)) << "one nanosecond older is";
    EXPECT_TRUE(fs::exists(fresh / "mic.wav"));
    EXPECT_TRUE(fs::exists(future));
    EXPECT_FALSE(fs::exists(ancient));
    EXPECT_TRUE(fs::exists(root / "notes.txt"));
}

TEST(PruneBackups, ZeroDaysKeepsOneDay) {
    testkit::TempDir tmp;
    // 86399 s old, one second inside the single day that a setting of 0 stands for; the next
    // folder is 86401 s old, one second past it.
    const auto day_old = make_folder(tmp.path(), "a", now - 24h + 1s);
    const auto older = make_folder(tmp.path(), "b", now - 24h - 1s);
    prune_backup_folders(tmp.path(), 0, now);
    EXPECT_TRUE(fs::exists(day_old));
    EXPECT_FALSE(fs::exists(older));
}

TEST(PruneBackups, OldSymlinkToFolderGoesAsALinkAndItsTargetStays) {
    testkit::TempDir tmp;
    const fs::path root = tmp / "recordings";
    const auto target = make_folder(tmp.path(), "elsewhere", now - 24h * 400);
    fs::create_directories(root);
    fs::create_directory_symlink(target, root / "link");
    // The link is stamped itself, without touching its target, which stays 400 days old. At 30
    // days, all three links here are past the 7-day limit, so what they point to decides the
    // outcome.
    set_mtime(root / "link", now - 24h * 30);
    testkit::write_file(tmp / "file.txt", "t");
    fs::create_symlink(tmp / "file.txt", root / "file-link");
    set_mtime(root / "file-link", now - 24h * 30);
    fs::create_symlink(tmp / "gone", root / "dangling");
    set_mtime(root / "dangling", now - 24h * 30);

    prune_backup_folders(root, 7, now);

    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root / "link")));
    // Removing the folder's content through the link would have deleted this file, which lies
    // outside the pruned root.
    EXPECT_TRUE(fs::exists(target / "mic.wav")) << "the linked folder keeps its content";
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / "file-link"))) << "not a folder";
    // symlink_status looks at the link itself. fs::exists follows it and would report false here
    // even with the link still in place.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / "dangling"))) << "not a folder";
}

TEST(PruneBackups, RecentSymlinkToOldFolderStays) {
    testkit::TempDir tmp;
    const auto target = make_folder(tmp.path(), "old-target", now - 24h * 400);
    fs::create_directories(tmp / "recordings");
    fs::create_directory_symlink(target, tmp / "recordings" / "link");
    set_mtime(tmp / "recordings" / "link", now - 1h);
    // The link is one hour old and its target 400 days, so judging by the target's time would
    // remove the link.
    prune_backup_folders(tmp / "recordings", 7, now);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(tmp / "recordings" / "link")))
        << "the link's own time counts, not its target's";
}

TEST(PruneBackups, MissingRootIsSkipped) {
    testkit::TempDir tmp;
    prune_backup_folders(tmp / "recordings", 7, now);
    // Pruning before any recording was made must not create the folder as a side effect.
    EXPECT_FALSE(fs::exists(tmp / "recordings"));
}

TEST(BackupDir, CreatesParentsAndNamesBySeconds) {
    testkit::TempDir tmp;
    const fs::path root = quelto_audio::backups_root(tmp / "app.quelto.desktop");
    EXPECT_EQ(root, tmp / "app.quelto.desktop" / "recordings");
    auto made = create_backup_dir(root, 1700000000);
    // The streamed std::get runs only when the assertion fails. On success the variant holds a
    // path, and the call would throw.
    ASSERT_TRUE(std::holds_alternative<fs::path>(made)) << std::get<std::string>(made);
    EXPECT_EQ(std::get<fs::path>(made), root / "1700000000");
    EXPECT_TRUE(fs::is_directory(root / "1700000000"));
}

TEST(BackupDir, SameSecondTakesTheNextFreeSuffixAndLeavesEarlierFilesAlone) {
    testkit::TempDir tmp;
    // std::get throws if the folder could not be made, which fails the test at this point.
    auto first = std::get<fs::path>(create_backup_dir(tmp.path(), 42));
    testkit::write_file(first / "mic.wav", "first recording");
    auto second = create_backup_dir(tmp.path(), 42);
    auto third = create_backup_dir(tmp.path(), 42);
    ASSERT_TRUE(std::holds_alternative<fs::path>(second));
    ASSERT_TRUE(std::holds_alternative<fs::path>(third));
    // The first folder is plain `42` and suffixes start at 2, so the second recording in that
    // second is `42-2`.
    EXPECT_EQ(std::get<fs::path>(second), tmp / "42-2");
    EXPECT_EQ(std::get<fs::path>(third), tmp / "42-3");
    EXPECT_EQ(testkit::read_file(first / "mic.wav"), "first recording");
}

TEST(BackupDir, FailureNamesThePathAndLogsTheOsError) {
    testkit::TempDir tmp;
    // A plain file in the place of the parent folder makes creating `recordings/7` fail with
    // ENOTDIR.
    testkit::write_file(tmp / "recordings", "a file where the folder should be");
    qlog::Capture logs;
    auto made = create_backup_dir(tmp / "recordings", 7);
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    // The returned message names only the path; the system's reason goes into the `error` field of
    // the log record.
    EXPECT_EQ(std::get<std::string>(made), "creating " + (tmp / "recordings" / "7").string());
    const auto record = logs.first(quelto_audio::msg_backup_folder_failed);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->level, qlog::Level::error);
    EXPECT_EQ(record->field("error"), std::strerror(ENOTDIR));
}

TEST(BackupDir, ClockBeforeEpochGivesZero) {
    // Five seconds before the epoch is clamped to 0, where a plain unsigned conversion would wrap
    // to a huge number. The next check shows the fraction of a second being dropped.
    EXPECT_EQ(quelto_audio::unix_seconds(Clock::time_point{} - 5s), 0u);
    EXPECT_EQ(quelto_audio::unix_seconds(now), 1'700'000'000u);
}
