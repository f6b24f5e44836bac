/*
 * Checks trimming, searching, classifying and splitting by Unicode white space. The trim table
 * pairs an input with what must remain, covering real white space, look-alikes such as the zero
 * width space, and broken UTF-8 whose bytes resemble part of a space. Another test compares
 * is_white_space with a written-out list over the whole code point range, so a change in ICU's
 * data fails here. The splitting test works on UTF-32 text, while trimming and searching take
 * UTF-8.
 */
#include "text/white_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TrimCase {
    const char* label;
    std::string input;
    std::string expected;
};

// Failure output names the case by its label, as many of the inputs hold characters that cannot be
// seen.
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.label; }

class TrimTable : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTable, RemovesUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(qtext::trim_white_space(GetParam().input), GetParam().expected);
}

// In the last row trimming works back from the end: U+00A0 goes, then the space, and the lone FF
// byte stops it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTable,
    ::testing::Values(
        TrimCase{"ascii blanks and tabs", " \t zoom \t ", "zoom"},
        TrimCase{"line ends", "\r\nzoom\n", "zoom"},
        TrimCase{"vertical tab and form feed", "\v\fzoom\v", "zoom"},
        TrimCase{"next line U+0085", "\u0085zoom\u0085", "zoom"},
        TrimCase{"no-break space U+00A0", "\u00a0zoom\u00a0", "zoom"},
        TrimCase{"ogham space mark U+1680", "\u1680zoom\u1680", "zoom"},
        TrimCase{"en quad to hair space", "\u2000\u2005zoom\u2009\u200a", "zoom"},
        TrimCase{"narrow and math spaces", "\u202fzoom\u205f", "zoom"},
        TrimCase{"ideographic space U+3000", "\u3000zoom\u3000", "zoom"},
        TrimCase{"line and paragraph separators", "\u2028zoom\u2029", "zoom"},
        TrimCase{"zero width space is not white space", "\u200bzoom\u200b", "\u200bzoom\u200b"},
        TrimCase{"mongolian vowel separator is not white space", "\u180ezoom", "\u180ezoom"},
        TrimCase{"byte order mark is not white space", "\ufeffzoom", "\ufeffzoom"},
        TrimCase{"inner white space stays", "  a  b  ", "a  b"},
        TrimCase{"only white space", " \u00a0\t\u3000", ""},
        TrimCase{"empty", "", ""},
        // The tails of a no-break space and an ideographic space, without their lead bytes.
        TrimCase{"stray continuation bytes stay", "\xa0zoom \x80\x80", "\xa0zoom \x80\x80"},
        TrimCase{"cut ideographic space stays", " zoom\xe3\x80", "zoom\xe3\x80"},
        TrimCase{"overlong space stays", "\xc0\xa0zoom\xc0\xa0", "\xc0\xa0zoom\xc0\xa0"},
        TrimCase{"white space inside ill-formed text", "\xff \u00a0", "\xff"}));

TEST(WhiteSpace, HasWhiteSpaceAnywhere) {
    EXPECT_FALSE(qtext::has_white_space("https://quelto.app/mcp/me"));
    EXPECT_TRUE(qtext::has_white_space("a b"));
    EXPECT_TRUE(qtext::has_white_space("ab\u3000"));
    EXPECT_TRUE(qtext::has_white_space("\u0085ab"));
    EXPECT_FALSE(qtext::has_white_space("a\u200bb")) << "zero width space is not white space";
    EXPECT_FALSE(qtext::has_white_space("\xc0\xa0\xa0")) << "an overlong space is ill-formed, not white space";
    // The ill-formed FF is stepped over and the search goes on to the tab.
    EXPECT_TRUE(qtext::has_white_space("\xff\t"));
    EXPECT_FALSE(qtext::has_white_space(""));
}

// The set is written out in the places that need it (the permission probe's reader splits on
// exactly these): the property must not drift from it with another ICU.
TEST(WhiteSpace, IsExactlyTheListedSetOverAllCodePoints) {
    auto listed = [](char32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
               c == 0x205F || c == 0x3000;
    };
    int white = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // ASSERT ends the test at the first mismatch; EXPECT would go on through more than a
        // million code points.
        ASSERT_EQ(qtext::is_white_space(c), listed(c)) << std::hex << "U+" << static_cast<unsigned>(c);
        white += listed(c) ? 1 : 0;
    }
    // U+0009 to U+000D give 5, U+0020, U+0085, U+00A0 and U+1680 give 4, U+2000 to U+200A give 11
    // and the last five single ones 5: 25 in all.
    EXPECT_EQ(white, 25);
    // Values past the last code point must get an answer too; 0xFFFFFFFF would be -1 as ICU's
    // signed UChar32.
    EXPECT_FALSE(qtext::is_white_space(0x110000));
    EXPECT_FALSE(qtext::is_white_space(0xFFFFFFFF));
}

} // namespace

namespace {

TEST(WhiteSpace, SplitsIntoWordsAtRunsOfWhiteSpace) {
    // U+3000 and U+00A0 side by side count as one gap, and the blanks at both ends give no empty
    // words.
    EXPECT_EQ(qtext::split_white_space(U" granted\u3000\u00a0denied\tnot_asked\n"),
              (std::vector<std::u32string>{U"granted", U"denied", U"not_asked"}));
    EXPECT_EQ(qtext::split_white_space(U"a\u200bb"), (std::vector<std::u32string>{U"a\u200bb"}));
    EXPECT_TRUE(qtext::split_white_space(U" \u2028\t").empty());
    EXPECT_TRUE(qtext::split_white_space(U"").empty());
}

} // namespace
