/*
 * Runs the file-writing functions against a real file system, because what they promise shows in
 * permission bits, links and directory entries. A typical test prepares a temporary folder,
 * performs the write or removal, then checks both the returned error and what is left on disk,
 * including stray temporaries. The umask and the file size limit belong to the whole process, so
 * tests whose numbers depend on them set them first.
 */
#include "fsutil/fsutil.h"
#include "testing/read_only_folder.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& path) {
    // stat follows links, so a symlink yields the mode of its target. The mask drops the file type
    // bits and keeps the permission, setuid, setgid and sticky bits.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Temporary files left anywhere below `dir`.
std::vector<fs::path> leftovers(const fs::path& dir) {
    std::vector<fs::path> found;
    // The iterator does not descend into symlinked folders. Only the default temporary name ends
    // in ".tmp"; one made by a temporary_name callback has to be checked by its own path.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ".tmp") found.push_back(e.path());
    return found;
}

// What stands at the written path beforehand: no link, a link to a real file, or a link to
// nothing.
enum class Link { none, to_file, dangling };

// One row of the table. `asked` counts only when there is no file yet, and `expected` is the mode
// after the umask or the copied old bits have had their effect.
struct ReplaceCase {
    const char* label;
    std::optional<mode_t> existing; // mode of the file already there
    Link link;
    mode_t asked;
    mode_t expected;
};
// GoogleTest finds this by argument-dependent lookup and shows the label in place of the raw bytes
// of the struct.
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.label; }

class ReplaceTable : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceTable, WritesTheTextWithTheRightModeAndLeavesNoTemporaryFile) {
    const auto& c = GetParam();
    ::umask(022);
    testkit::TempDir dir;
    const fs::path path = dir / "settings.json";
    // The file whose mode is checked at the end. It differs from `path` only when a link leads
    // elsewhere.
    fs::path written = path;
    if (c.link == Link::to_file) {
        written = dir / "dotfiles/settings.json";
        testkit::write_file(written, "old");
        // A `to_file` row must give an existing mode, as it is dereferenced here without a check.
        ASSERT_EQ(::chmod(written.c_str(), *c.existing), 0);
        fs::create_symlink("dotfiles/settings.json", path); // relative, as dotfile managers make them
    } else if (c.link == Link::dangling) {
        // The target is never created, neither here nor by the write, which is checked below.
        fs::create_symlink(dir / "gone", path);
    } else if (c.existing) {
        testkit::write_file(path, "old");
        ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }

    const std::error_code error = fsutil::write_file_atomically(path, "{\n  \"lang\": \"fr\"\n}", c.asked);

    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(testkit::read_file(path), "{\n  \"lang\": \"fr\"\n}");
    // symlink_status looks at the entry itself. A link to a file must survive, while a dangling
    // one must have become a regular file.
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(path)), c.link == Link::to_file);
    EXPECT_EQ(mode_of(written), c.expected) << std::oct << mode_of(written);
    EXPECT_FALSE(fs::exists(dir / "gone"));
    EXPECT_EQ(leftovers(dir.path()), std::vector<fs::path>{});
}

// With the umask at 022, a new file asked for as 0666 ends as 0644. An existing 0640 file asked
// for as 0666 stays 0640, because its old bits are copied by fchmod, which ignores the umask.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceTable,
    ::testing::Values(ReplaceCase{"new file gets the asked mode", std::nullopt, Link::none, 0644, 0644},
                      ReplaceCase{"new private file", std::nullopt, Link::none, 0600, 0600},
                      ReplaceCase{"new file loses the umask bits", std::nullopt, Link::none, 0666, 0644},
                      ReplaceCase{"existing private file stays private", 0600, Link::none, 0644, 0600},
                      ReplaceCase{"existing executable entry stays executable", 0755, Link::none, 0644, 0755},
                      ReplaceCase{"existing file is not widened to the asked mode", 0640, Link::none, 0666, 0640},
                      ReplaceCase{"symlink stays a link and its file keeps its mode", 0600, Link::to_file, 0644,
                                  0600},
                      ReplaceCase{"dangling symlink is replaced by the file", std::nullopt, Link::dangling, 0644,
                                  0644}));

TEST(WriteFileAtomically, ReadOnlyFolderGivesTheErrorAndKeepsTheOldFile) {
    testkit::TempDir dir;
    testkit::write_file(dir / "state/window.json", "old");
    ReadOnlyFolder read_only(dir / "state");
    // The folder cannot be made read-only in every environment; the test is then skipped with the
    // reason.
    if (read_only.why_not()) GTEST_SKIP() << *read_only.why_not();

    const std::error_code error = fsutil::write_file_atomically(dir / "state/window.json", "new");

    // Which of the two comes back depends on whether the mount or the folder's permissions refuse
    // the temporary file.
    EXPECT_TRUE(error == std::errc::read_only_file_system || error == std::errc::permission_denied)
        << error.message();
    EXPECT_FALSE(error.message().empty());
    EXPECT_EQ(testkit::read_file(dir / "state/window.json"), "old");
    EXPECT_EQ(leftovers(dir.path()), std::vector<fs::path>{});
}

// A missing target alone is no error, as it means a new file. Here it is opening the temporary in
// the absent folder that fails with the same ENOENT.
TEST(WriteFileAtomically, MissingFolderIsNotCreated) {
    testkit::TempDir dir;
    const std::error_code error = fsutil::write_file_atomically(dir / "absent/entry.desktop", "x");
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(error.message(), "No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

// The folder passes the initial stat as something that exists, so the temporary is created, filled
// and closed. Only the rename of a file over a folder fails, which tests cleanup at the last step.
TEST(WriteFileAtomically, FailedRenameRemovesTheTemporaryFile) {
    testkit::TempDir dir;
    testkit::write_file(dir / "taken/inside", "a folder stands where the file should go");

    const std::error_code error = fsutil::write_file_atomically(dir / "taken", "x");

    EXPECT_EQ(error, std::errc::is_a_directory) << error.message();
    EXPECT_EQ(testkit::read_file(dir / "taken/inside"), "a folder stands where the file should go");
    EXPECT_EQ(leftovers(dir.path()), std::vector<fs::path>{});
}

// What a crash between the temporary file's creation and the rename leaves behind.
TEST(WriteFileAtomically, LeftoverTemporaryFileIsReplacedNotFollowed) {
    testkit::TempDir dir;
    ::umask(022);
    testkit::write_file(dir / "elsewhere", "not ours");
    // Writing through this link would overwrite "elsewhere", and O_EXCL alone would refuse the
    // existing name. The write succeeds because the link is unlinked first.
    fs::create_symlink(dir / "elsewhere", dir / "a.json.tmp");
    testkit::write_file(dir / "b.json.tmp", "half a text");
    // If the leftover were reused, its 0666 would carry over to b.json, which is asked for as
    // 0600.
    ASSERT_EQ(::chmod((dir / "b.json.tmp").c_str(), 0666), 0);

    ASSERT_FALSE(fsutil::write_file_atomically(dir / "a.json", "A"));
    ASSERT_FALSE(fsutil::write_file_atomically(dir / "b.json", "B", 0600));

    EXPECT_EQ(testkit::read_file(dir / "elsewhere"), "not ours");
    EXPECT_EQ(testkit::read_file(dir / "a.json"), "A");
    EXPECT_EQ(testkit::read_file(dir / "b.json"), "B");
    EXPECT_EQ(mode_of(dir / "b.json"), 0600u);
    EXPECT_EQ(leftovers(dir.path()), std::vector<fs::path>{});
}

// The same leftovers removed without a write: a link goes, not what it points to; beside a
// symlinked file the leftover lies by the target.
TEST(RemoveLeftoverTemporary, RemovesOnlyTheTemporaryFile) {
    testkit::TempDir dir;
    testkit::write_file(dir / "elsewhere", "not ours");
    fs::create_symlink(dir / "elsewhere", dir / "a.json.tmp");
    fs::create_directories(dir / "dotfiles");
    testkit::write_file(dir / "dotfiles/b.json", "B");
    fs::create_symlink(dir / "dotfiles/b.json", dir / "b.json");
    testkit::write_file(dir / "dotfiles/b.json.tmp", "half a text");

    EXPECT_EQ(fsutil::remove_leftover_temporary(dir / "a.json"), dir / "a.json.tmp");
    // The link is resolved with canonical, so the expected path needs the same treatment in case
    // the temporary folder itself is reached through a link.
    EXPECT_EQ(fsutil::remove_leftover_temporary(dir / "b.json"), fs::canonical(dir / "dotfiles") / "b.json.tmp");
    EXPECT_EQ(fsutil::remove_leftover_temporary(dir / "c.json"), std::nullopt);
    EXPECT_EQ(testkit::read_file(dir / "elsewhere"), "not ours");
    EXPECT_EQ(testkit::read_file(dir / "b.json"), "B");
    EXPECT_EQ(leftovers(dir.path()), std::vector<fs::path>{});
    EXPECT_EQ(leftovers(dir / "dotfiles"), std::vector<fs::path>{});
}

// The writers share one temporary name. Without the process-wide lock, one could unlink or rename
// the file another is still filling, giving failures or mixed text.
TEST(WriteFileAtomically, ConcurrentWritersLeaveOneWholeText) {
    testkit::TempDir dir;
    const fs::path path = dir / "state.json";
    std::set<std::string> texts;
    // Length and letter identify the writer and round: writer 2 in round 3 gives 100 + 1994 + 39 =
    // 2133 times 'c', then "3". A cut or mixed text therefore matches no entry in the set.
    auto text_of = [](int writer, int round) {
        return std::string(static_cast<std::size_t>(100 + writer * 997 + round * 13), static_cast<char>('a' + writer)) +
               std::to_string(round);
    };
    for (int w = 0; w < 8; ++w)
        for (int r = 0; r < 25; ++r) texts.insert(text_of(w, r));
    std::atomic<int> failures{0};
    {
        // The jthreads join when this vector leaves its block, so the checks below run after the
        // last write.
        std::vector<std::jthread> writers;
        for (int w = 0; w < 8; ++w)
            writers.emplace_back([&, w] {
                // A non-zero error code converts to true, so the counter goes up on failure.
                for (int r = 0; r < 25; ++r)
                    if (fsutil::write_file_atomically(path, text_of(w, r))) ++failures;
            });
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(texts.contains(testkit::read_file(path)));
    EXPECT_EQ(leftovers(dir.path()), std::vector<fs::path>{});
}

TEST(WriteAll, LargeTextArrivesWholeThroughAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string text(1 << 20, 'q'); // far more than the pipe holds: the reader must drain it
    std::string received;
    std::jthread reader([&] {
        char buffer[4096];
        // Ends when read returns 0, which needs every write end closed, or on an error.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
    });
    EXPECT_FALSE(fsutil::write_all(fds[1], text));
    ::close(fds[1]);
    // The write end must be closed before this join, or the reader would wait for more data
    // forever. `received` may be read only afterwards.
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received.size(), text.size());
    EXPECT_EQ(received, text);
}

// A file size limit cuts a write short and refuses the next one: what is written stays, and the
// refusal is the answer.
TEST(WriteAll, ShortWriteGoesOnAndReportsTheFollowingError) {
    testkit::TempDir dir;
    int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // By default SIGXFSZ ends the process. Ignored, it lets write return EFBIG instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    // Only the soft limit is lowered, so the old value can be restored without privileges.
    limit.rlim_cur = 10000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);

    // The first write takes 10000 of the 25000 bytes, and the retry with the remaining 15000 is
    // refused at the limit.
    const std::error_code error = fsutil::write_all(fd, std::string(25000, 'x'));

    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ::close(fd);
    EXPECT_EQ(error, std::errc::file_too_large) << error.message();
    EXPECT_EQ(fs::file_size(dir / "out"), 10000u);
}

TEST(WriteAll, ClosedDescriptorGivesTheError) {
    EXPECT_EQ(fsutil::write_all(-1, "x"), std::errc::bad_file_descriptor);
    // The loop is not entered for empty input, so even an invalid descriptor goes unnoticed.
    EXPECT_FALSE(fsutil::write_all(-1, "")) << "nothing to write touches nothing";
}

TEST(ReplaceOptions, NamedTemporaryLinksAndALastLook) {
    ::umask(022);
    testkit::TempDir dir;
    const fs::path path = dir / "config.toml";
    testkit::write_file(dir / "real.toml", "real");
    fs::create_symlink("real.toml", path);
    fsutil::ReplaceOptions options;
    options.links = fsutil::Links::replace;
    // The option is a plain function pointer, so this lambda cannot capture anything. Here it
    // turns config.toml into .config.toml.mine.
    options.temporary_name = [](const fs::path& p) { return "." + p.filename().string() + ".mine"; };
    fs::path seen;
    // Runs while the writer's non-recursive mutex is held, so a hook must not start another atomic
    // write or remove a leftover.
    options.before_rename = [&](const fs::path& replaced) {
        seen = replaced;
        EXPECT_EQ(testkit::read_file(dir / ".config.toml.mine"), "new");
        return false;
    };
    EXPECT_EQ(fsutil::write_file_atomically(path, "new", options), std::errc::operation_canceled);
    // With Links::replace the hook gets the link's own path, not that of real.toml.
    EXPECT_EQ(seen, path);
    EXPECT_FALSE(fs::exists(dir / ".config.toml.mine"));
    EXPECT_TRUE(fs::is_symlink(path));

    // An empty function skips the hook, so the same options now carry the write through.
    options.before_rename = nullptr;
    ASSERT_FALSE(fsutil::write_file_atomically(path, "new", options));
    EXPECT_FALSE(fs::is_symlink(path)) << "the link itself is replaced";
    EXPECT_EQ(testkit::read_file(dir / "real.toml"), "real");

    fs::create_symlink("gone", dir / "dangling");
    options.links = fsutil::Links::follow_existing;
    // The dangling link is refused before a temporary is created.
    EXPECT_EQ(fsutil::write_file_atomically(dir / "dangling", "x", options), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir / "gone"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
}

} // namespace
