/*
 * Checks that a meeting link is either rewritten to one canonical form or refused. Each table row
 * passes one text through parse_meeting_url, and nullopt stands for refusal, whether the text is
 * no URL at all or a link to something else on a known host. The last test covers
 * find_query_password, which picks the password pair out of decoded query pairs by the same
 * first-exact-key rule the Zoom rows show.
 */
#include "detect/meeting_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct LinkCase {
    const char* label;
    std::string text;
    // The full canonical link, compared byte for byte, so letter case in the host and in percent
    // codes matters.
    std::optional<std::string> expected;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.label; }

class MeetingLinkTable : public ::testing::TestWithParam<LinkCase> {};

TEST_P(MeetingLinkTable, Canonicalises) { EXPECT_EQ(detect::parse_meeting_url(GetParam().text), GetParam().expected); }

// Zoom links are rebuilt from host, id and password: "/wc/join/1234567890" and "//j//1234567890//"
// both end as "/j/1234567890", and "uname" is lost. The password is decoded and encoded again, so
// "50%25%2B1" passes through "50%+1" and comes back the same, while "%20" turns into a plain
// blank. Ids of nine and ten digits pass, eight do not. Hosts match whole or after a dot, which
// keeps out "notzoom.us" and "zoom.us.example.com". Meet drops the query; Teams keeps it and
// writes "%3a" as "%3A".
INSTANTIATE_TEST_SUITE_P(
    Cases, MeetingLinkTable,
    ::testing::Values(
        LinkCase{"zoom sub-domain, second pair dropped", "https://US02web.Zoom.us/j/1234567890?pwd=Ab.1&uname=x",
                 "https://us02web.zoom.us/j/1234567890?pwd=Ab.1"},
        LinkCase{"web client wc/join/id", "https://us02web.zoom.us/wc/join/1234567890?pwd=Ab.1&uname=x",
                 "https://us02web.zoom.us/j/1234567890?pwd=Ab.1"},
        LinkCase{"web client wc/id/join", "https://zoom.us/wc/1234567890/join", "https://zoom.us/j/1234567890"},
        LinkCase{"doubled and trailing slashes", "https://zoom.us//j//1234567890//", "https://zoom.us/j/1234567890"},
        LinkCase{"encoded separators stay encoded", "https://zoom.us/j/1234567890?pwd=a%26b%23c",
                 "https://zoom.us/j/1234567890?pwd=a%26b%23c"},
        LinkCase{"percent and plus encoded again", "https://zoom.us/j/1234567890?pwd=50%25%2B1",
                 "https://zoom.us/j/1234567890?pwd=50%25%2B1"},
        LinkCase{"control byte encoded", "https://zoom.us/j/1234567890?pwd=a%0Ab", "https://zoom.us/j/1234567890?pwd=a%0Ab"},
        LinkCase{"encoded blank written plain", "https://zoom.us/j/1234567890?pwd=a%20b",
                 "https://zoom.us/j/1234567890?pwd=a b"},
        LinkCase{"first pwd pair wins, key exact", "https://zoom.us/j/123456789?PWD=x&pwd=y&pwd=z",
                 "https://zoom.us/j/123456789?pwd=y"},
        LinkCase{"no password", "https://zoom.us/j/123456789?uname=x", "https://zoom.us/j/123456789"},
        LinkCase{"eight digits", "https://zoom.us/j/12345678", std::nullopt},
        LinkCase{"letter in the id", "https://zoom.us/j/12345678a9", std::nullopt},
        LinkCase{"one segment", "https://zoom.us/j", std::nullopt},
        LinkCase{"other first segment", "https://zoom.us/s/1234567890", std::nullopt},
        LinkCase{"lookalike host", "https://zoom.us.example.com/j/1234567890", std::nullopt},
        LinkCase{"host ending in the letters", "https://notzoom.us/j/1234567890", std::nullopt},
        LinkCase{"blanks around", "  https://zoom.us/j/1234567890 \n", "https://zoom.us/j/1234567890"},
        LinkCase{"http", "http://zoom.us/j/1234567890", std::nullopt},
        LinkCase{"meet code, query dropped", "https://meet.google.com/abc-defg-hij/x?authuser=1#y",
                 "https://meet.google.com/abc-defg-hij"},
        LinkCase{"meet code in upper case", "https://meet.google.com/ABC-DEFG-HIJ", std::nullopt},
        LinkCase{"meet code of another length", "https://meet.google.com/abc-defg-hijk", std::nullopt},
        LinkCase{"meet without code", "https://meet.google.com/", std::nullopt},
        LinkCase{"teams meetup-join", "https://Teams.Microsoft.com/l/meetup-join/19%3ameeting_x%40thread.v2/0?context=%7b%7d",
                 "https://teams.microsoft.com/l/meetup-join/19%3Ameeting_x%40thread.v2/0?context=%7B%7D"},
        LinkCase{"teams personal meet", "https://teams.live.com/meet/9876543210?p=abc",
                 "https://teams.live.com/meet/9876543210?p=abc"},
        LinkCase{"teams other path", "https://teams.microsoft.com/v2/", std::nullopt},
        LinkCase{"other host", "https://example.com/j/1234567890", std::nullopt},
        LinkCase{"no url", "zoom.us/j/1234567890", std::nullopt},
        LinkCase{"empty", "", std::nullopt}));

TEST(QueryPassword, FirstExactKey) {
    // The keys "pw" and "Pwd" come first on purpose: a prefix or caseless match would give "a" or
    // "b" instead of "c". The vector is a named local because the result is a pointer and is read
    // after the call.
    const std::vector<detect::QueryPair> pairs{{"pw", "a"}, {"Pwd", "b"}, {"pwd", "c"}, {"pwd", "d"}};
    const auto* found = detect::find_query_password(pairs);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->second, "c");
    // A longer key that merely begins with "pwd" does not count, and the absence of a match is
    // reported as a null pointer.
    EXPECT_EQ(detect::find_query_password(std::vector<detect::QueryPair>{{"pwdx", "a"}}), nullptr);
}

} // namespace
