/*
 * Checks the URL type and the form-query parser against fixed inputs. One test reads the parts of
 * a single URL and derives other URLs from it, and a parameterised suite compares the normalised
 * text of an input or expects a refusal. The last two tests cover query pairs and origin
 * comparison. Some expected strings are GLib's own normal form, so a change to the flags passed to
 * GLib can alter them.
 */
#include "url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using qurl::Url;

TEST(Url, Parts) {
    auto url = Url::parse("http://127.0.0.1:8080/app/?a=1#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "http");
    EXPECT_EQ(url->host(), "127.0.0.1");
    EXPECT_EQ(url->port(), 8080);
    EXPECT_EQ(url->path(), "/app/");
    EXPECT_EQ(url->query(), "a=1");
    EXPECT_EQ(url->fragment(), "f");
    EXPECT_EQ(url->origin(), "http://127.0.0.1:8080");
    EXPECT_EQ(url->with_path("/").with_query(std::nullopt).with_fragment(std::nullopt).str(), "http://127.0.0.1:8080/");
    // A reference that starts with "/" replaces the whole path, while "notes/new" goes after the
    // last slash of "/app/" and gives "/app/notes/new".
    EXPECT_EQ(url->resolve("/notes/42?tab=1")->str(), "http://127.0.0.1:8080/notes/42?tab=1");
    EXPECT_EQ(url->resolve("notes/new")->str(), "http://127.0.0.1:8080/app/notes/new");
    EXPECT_EQ(url->resolve("https://other.example/")->str(), "https://other.example/");
    EXPECT_EQ(Url::parse("https://quelto.app:443/")->origin(), "https://quelto.app");
    EXPECT_EQ(Url::parse("mailto:a@b.c")->origin(), "null");
}

struct ParseCase {
    std::string text;
    std::optional<std::string> serialised; // nothing: not an absolute URL
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Failures then show the input text instead of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, ReadsLikeABrowser) {
    const auto url = Url::parse(GetParam().text);
    // A mismatch ends the test here, so below both sides hold a value or neither does.
    ASSERT_EQ(url.has_value(), GetParam().serialised.has_value()) << (url ? url->str() : "none");
    if (url) {
        EXPECT_EQ(url->str(), *GetParam().serialised);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    ::testing::Values(
        ParseCase{"HTTPS://Zoom.US/j/1?pwd=Ab", "https://zoom.us/j/1?pwd=Ab"},
        ParseCase{" \x01\thttps://a.example/x \x1f\n", "https://a.example/x"},
        ParseCase{"https://a.exa\tmple/x\ny\r", "https://a.example/xy"},
        ParseCase{"https://a.example\\b\\c?d\\e", "https://a.example/b/c?d\\e"},
        ParseCase{"https://a.example/a b?c d#e f", "https://a.example/a%20b?c%20d#e%20f"},
        ParseCase{"https://a.example/caf\xc3\xa9", "https://a.example/caf%C3%A9"},
        ParseCase{"https://a.example/%zz", "https://a.example/%25zz"},
        // GLib decodes escapes of unreserved characters.
        ParseCase{"https://a.example/%41%2F", "https://a.example/A%2F"},
        ParseCase{"https://a.example", "https://a.example/"},
        ParseCase{"https://a b.example/", std::nullopt},
        ParseCase{"no scheme", std::nullopt},
        ParseCase{"zoom.us/j/123", std::nullopt},
        ParseCase{"", std::nullopt}));

TEST(Url, FormPairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Splitting comes before decoding, so "%26" becomes a "&" inside the value and does not start
    // a new pair.
    EXPECT_EQ(qurl::parse_form_pairs("pwd=a%26b%23c&uname=x"), (Pairs{{"pwd", "a&b#c"}, {"uname", "x"}}));
    // The doubled "&" gives no pair, "flag" gets an empty value, "=v" keeps its empty key, and the
    // broken escapes "%zz" and "%4" stay as written.
    EXPECT_EQ(qurl::parse_form_pairs("&&a+b=c+d&flag&=v&k=%zz%4"), (Pairs{{"a b", "c d"}, {"flag", ""}, {"", "v"}, {"k", "%zz%4"}}));
    EXPECT_EQ(qurl::parse_form_pairs("k=x=y"), (Pairs{{"k", "x=y"}}));
    EXPECT_TRUE(qurl::parse_form_pairs("").empty());
}

TEST(Url, SameOriginComparesSchemeHostAndPortWithDefaultsFilledIn) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"https://quelto.app/recordings/1", "https://quelto.app/", true},
        {"https://quelto.app:443/x", "https://quelto.app/", true},
        {"https://QUELTO.app/x", "https://quelto.app/", true},
        {"http://quelto.app/x", "http://quelto.app:80/", true},
        {"http://quelto.app/x", "https://quelto.app/", false},
        {"https://quelto.app:8443/x", "https://quelto.app/", false},
        {"https://www.quelto.app/x", "https://quelto.app/", false},
        {"file:///recordings/1", "file:///", false},
        {"custom://quelto.app/recordings/1", "custom://quelto.app/", false},
        {"mailto:a@quelto.app", "mailto:a@quelto.app", false},
    };
    for (const auto& c : cases) {
        auto a = Url::parse(c.a), b = Url::parse(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        // Both orders are checked because the answer must not depend on which URL comes first.
        EXPECT_EQ(qurl::same_origin(*a, *b), c.same) << c.a << " against " << c.b;
        EXPECT_EQ(qurl::same_origin(*b, *a), c.same) << c.b << " against " << c.a;
    }
}

} // namespace
