/*
 * Checks UTF-8 validation, the two lossy readings and template filling. One table drives the first
 * three: each row holds raw bytes, the verdict, the repaired bytes and the repaired code points,
 * and two parameterised tests read different columns of it. Both repaired columns show the same
 * number of replacements, since the two readings must delimit ill-formed sequences alike. Plain
 * tests after the table cover further repairs and fill.
 */
#include "text/fill.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The one rule every reader of outside text follows: whether the bytes are well-formed, what a
// lossy reading makes of them, and the code points that reading gives.
struct Utf8Case {
    const char* label;
    std::string bytes;
    bool valid;
    std::string lossy;
    std::u32string code_points;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.label; }

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Table, AcceptsOnlyWellFormedUtf8) {
    EXPECT_EQ(qtext::is_utf8(GetParam().bytes), GetParam().valid);
}

TEST_P(Utf8Table, LossyReadingReplacesEachIllFormedSequence) {
    EXPECT_EQ(qtext::lossy_utf8(GetParam().bytes), GetParam().lossy);
    EXPECT_EQ(qtext::lossy_code_points(GetParam().bytes), GetParam().code_points);
    // Guards the table itself: a row marked valid whose two byte columns differ is a mistake in
    // the row.
    if (GetParam().valid) {
        EXPECT_EQ(GetParam().lossy, GetParam().bytes) << "well-formed text passes unchanged";
    }
}

// The number of U+FFFD depends on how far the bytes could still begin a character. E2 82 is a
// proper start, so a cut there gives one. After ED only 80 to 9F may follow, so ED A0 80 gives
// three; after F4 the limit is 8F, so F4 90 80 80 gives four.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Table,
    ::testing::Values(Utf8Case{"ascii", "Name=Zoom", true, "Name=Zoom", U"Name=Zoom"},
                      Utf8Case{"four-byte character", "\xf0\x9f\x8e\xa5", true, "\xf0\x9f\x8e\xa5", U"\U0001F3A5"},
                      Utf8Case{"embedded NUL", std::string("a\0b", 3), true, std::string("a\0b", 3),
                               std::u32string(U"a\0b", 3)},
                      Utf8Case{"latin-1 byte", "caf\xe9", false, "caf\uFFFD", U"caf\uFFFD"},
                      Utf8Case{"overlong slash", "\xc0\xaf", false, "\uFFFD\uFFFD", U"\uFFFD\uFFFD"},
                      Utf8Case{"surrogate", "\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"above U+10FFFF", "\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD",
                               U"\uFFFD\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"truncated at the end", "ab\xe2\x82", false, "ab\uFFFD", U"ab\uFFFD"},
                      Utf8Case{"truncated before more text", "\xe2\x82" "z", false, "\uFFFDz", U"\uFFFDz"},
                      Utf8Case{"stray continuation byte", "\x80", false, "\uFFFD", U"\uFFFD"},
                      Utf8Case{"empty", "", true, "", U""}));

TEST(LossyUtf8, ReplacesIllFormedSequences) {
    EXPECT_EQ(qtext::lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xff escape.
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
