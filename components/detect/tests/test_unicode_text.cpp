/*
 * Pins down the text helpers with literal inputs and results: the lower-casing table runs one
 * parameterized test per TextCase, and the plain tests take first_word, the ASCII comparison and
 * cut_code_points to their edges, such as characters of more than one byte and empty results.
 */
#include "detect/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TextCase {
    const char* label;
    std::string input;
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label, so a failure
// names its case instead of dumping the strings.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

class LowerTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(LowerTable, LowerCasesAllOfUnicode) {
    EXPECT_EQ(detect::to_lower_full(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LowerTable,
    ::testing::Values(
        TextCase{"ascii", "Slack ZOOM", "slack zoom"},
        TextCase{"latin accents", "\u00c9COLE \u00c0", "\u00e9cole \u00e0"},
        TextCase{"cyrillic", "\u0417\u0443\u043c", "\u0437\u0443\u043c"},
        TextCase{"dotted capital I keeps its dot", "\u0130", "i\u0307"},
        TextCase{"capital I without Turkish rules", "I", "i"},
        TextCase{"final sigma", "\u039f\u0394\u039f\u03a3 \u03a3\u039f",
                 "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03bf"},
        TextCase{"sharp s is not case-folded", "Stra\u00dfe", "stra\u00dfe"},
        TextCase{"empty", "", ""}));

TEST(FirstWord, StopsAtUnicodeWhiteSpace) {
    EXPECT_EQ(detect::first_word("  /usr/bin/zoom %U"), "/usr/bin/zoom");
    // U+00A0, the no-break space, ends the word although it is not ASCII.
    EXPECT_EQ(detect::first_word("teams\u00a0--flag"), "teams");
    EXPECT_EQ(detect::first_word(" \t "), "");
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
    EXPECT_TRUE(detect::ascii_iequal("COM.Google.Chrome", "com.google.chrome"));
    EXPECT_FALSE(detect::ascii_iequal("\u00c9", "\u00e9"));
    EXPECT_FALSE(detect::ascii_iequal("zoom", "zoom "));
    EXPECT_EQ(detect::ascii_lower("Zo\u00d6M"), "zo\u00d6m");
}

TEST(CutCodePoints, CountsCharactersNotBytes) {
    // Each U+00E9 takes two bytes, so a limit of 2 keeps four bytes.
    EXPECT_EQ(detect::cut_code_points("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
    EXPECT_EQ(detect::cut_code_points("abc", 3), "abc");
    EXPECT_EQ(detect::cut_code_points("abc", 0), "");
}

} // namespace
