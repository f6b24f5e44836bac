#include "text/fill.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Utf8Case {
    const char* label;
    std::string bytes;
    bool valid;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.label; }

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Table, AcceptsOnlyWellFormedUtf8) {
    EXPECT_EQ(qtext::is_utf8(GetParam().bytes), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Table,
    ::testing::Values(Utf8Case{"ascii", "Name=Zoom", true},
                      Utf8Case{"four-byte character", "\xf0\x9f\x8e\xa5", true},
                      Utf8Case{"embedded NUL", std::string("a\0b", 3), true},
                      Utf8Case{"latin-1 byte", "caf\xe9", false},
                      Utf8Case{"overlong slash", "\xc0\xaf", false},
                      Utf8Case{"surrogate", "\xed\xa0\x80", false},
                      Utf8Case{"above U+10FFFF", "\xf4\x90\x80\x80", false},
                      Utf8Case{"truncated at the end", "ab\xe2\x82", false},
                      Utf8Case{"stray continuation byte", "\x80", false},
                      Utf8Case{"empty", "", true}));

TEST(LossyUtf8, ReplacesIllFormedSequences) {
    EXPECT_EQ(qtext::lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(qtext::lossy_utf8("a\xff" "b"), "a\uFFFD" "b");
    EXPECT_EQ(qtext::lossy_utf8("\xe2\x82"), "\uFFFD") << "a cut sequence is one replacement";
    EXPECT_EQ(qtext::lossy_utf8(std::string("n\0l", 3)), std::string("n\0l", 3));
    EXPECT_EQ(qtext::lossy_utf8(""), "");
}

TEST(Fill, EachPlaceholderInTurn) {
    EXPECT_EQ(qtext::fill("Could not read {}: {}", {"/a b", "No such file"}), "Could not read /a b: No such file");
    EXPECT_EQ(qtext::fill("{} and {}", {"x"}), "x and {}") << "a placeholder without a value stays";
    EXPECT_EQ(qtext::fill("{", {"x"}), "{");
    EXPECT_EQ(qtext::fill("{}", {"{}"}), "{}") << "values are not filled again";
}

} // namespace
