/*
 * Checks how a suggested download name is reduced to a bare file name, and how a free path is then
 * picked by numbering. The set of taken paths stands in for the disk, so no files are touched.
 */
#include "shell/download_path.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(DownloadPath, NameIsTheLastPartAndHiddenNamesAreRefused) {
    EXPECT_EQ(shell::download_file_name("a.pdf"), "a.pdf");
    EXPECT_EQ(shell::download_file_name("../../etc/passwd"), "passwd");
    // Only "/" separates parts; the quote and the backslash belong to the name.
    EXPECT_EQ(shell::download_file_name("/abs/dir/r\"e\\port.pdf"), "r\"e\\port.pdf");
    for (const char* refused : {"", ".", "..", ".bashrc", "dir/", "dir/.profile", "/"})
        EXPECT_EQ(shell::download_file_name(refused), std::nullopt) << refused;
}

TEST(DownloadPath, NumbersBeforeTheLastExtension) {
    std::set<std::string> taken;
    // Reads the set by reference, so each path inserted below pushes the next request on to a
    // higher number.
    auto is_taken = [&](const std::filesystem::path& p) { return taken.contains(p.string()); };
    struct Case {
        const char* name;
        std::vector<const char*> expected; // in order of taking
    };
    const Case cases[] = {
        {"a.pdf", {"/d/a.pdf", "/d/a (1).pdf", "/d/a (2).pdf"}},
        {"archive.tar.gz", {"/d/archive.tar.gz", "/d/archive.tar (1).gz"}},
        {"README", {"/d/README", "/d/README (1)"}},
    };
    for (const auto& c : cases) {
        taken.clear();
        for (const char* want : c.expected) {
            auto got = shell::free_download_path("/d", c.name, is_taken);
            EXPECT_EQ(got.string(), want) << c.name;
            taken.insert(got.string());
        }
    }
}

} // namespace
