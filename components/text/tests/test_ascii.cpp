/*
 * Runs the ASCII helpers over a table of texts, each row giving the expected lower-case and
 * trimmed forms. The parameterised test feeds a row to all three functions, so a new row covers
 * folding, trimming and comparison at once. A separate test compares pairs directly, including
 * ones that must differ.
 */
#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Case and blanks as the program's byte-wise comparisons see them: ASCII only, whatever the
// locale, every other byte kept.
struct AsciiCase {
    const char* label;
    std::string text;
    std::string lower;
    std::string trimmed;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the struct's
// contents.
void PrintTo(const AsciiCase& c, std::ostream* os) { *os << c.label; }

class AsciiTable : public ::testing::TestWithParam<AsciiCase> {};

TEST_P(AsciiTable, LowersAndTrimsOnlyAscii) {
    EXPECT_EQ(qtext::ascii_lower(GetParam().text), GetParam().lower);
    EXPECT_EQ(qtext::trim_ascii_blanks(GetParam().text), GetParam().trimmed);
    EXPECT_TRUE(qtext::ascii_iequal(GetParam().text, GetParam().lower));
}

// The NUL row passes a length of 3 because a std::string built from the bare literal would stop at
// its first byte and be empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsciiTable,
    ::testing::Values(AsciiCase{"upper and lower", "Ctrl+Alt+N", "ctrl+alt+n", "Ctrl+Alt+N"},
                      AsciiCase{"every ascii blank at both ends", " \t\n\v\f\rWarn \t\n\v\f\r", " \t\n\v\f\rwarn \t\n\v\f\r",
                                "Warn"},
                      AsciiCase{"inner blanks stay", "  a  B  ", "  a  b  ", "a  B"},
                      AsciiCase{"latin-1 capital is not folded", "\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89",
                                "\xc3\x89T\xc3\x89"},
                      AsciiCase{"no-break space is not a blank", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0",
                                "\xc2\xa0x\xc2\xa0"},
                      AsciiCase{"NUL is not a blank", std::string("\0A\0", 3), std::string("\0a\0", 3),
                                std::string("\0A\0", 3)},
                      AsciiCase{"only blanks", " \t ", " \t ", ""},
                      AsciiCase{"empty", "", "", ""}));

TEST(Ascii, CaseInsensitiveEqualityNeedsTheSameLength) {
    EXPECT_TRUE(qtext::ascii_iequal("US.ZOOM.Zoom", "us.zoom.zoom"));
    EXPECT_FALSE(qtext::ascii_iequal("zoom", "zoom "));
    // The second bytes, 0x89 and 0xA9, differ by 0x20 just as A and a do, so a fold that ignored
    // that bit everywhere would match them.
    EXPECT_FALSE(qtext::ascii_iequal("\xc3\x89", "\xc3\xa9")) << "only A-Z fold";
    EXPECT_TRUE(qtext::ascii_iequal("", ""));
}

} // namespace
