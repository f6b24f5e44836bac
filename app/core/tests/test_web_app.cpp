/*
 * Checks which service address the program uses, which page paths may be reopened, and how an app
 * id is removed from a list. The first two groups are tables of cases fed through a parameterised
 * fixture, and the last is a plain test on vectors. The address cases can each set their own
 * QUELTO_URL because base_url reads the environment on every call.
 */
#include "core/app_ids.h"
#include "testing/rig.h"
#include "core/web_app.h"

#include <gtest/gtest.h>

using namespace quelto;

struct BaseCase {
    std::optional<std::string> env;
    const char* expected;
};

// Shows an absent variable as unset and an empty one as "", since both are separate cases.
void PrintTo(const BaseCase& c, std::ostream* os) { *os << (c.env ? '"' + *c.env + '"' : std::string("unset")); }

class BaseUrl : public ::testing::TestWithParam<BaseCase> {};

TEST_P(BaseUrl, UsesQueltoUrlWhenUsable) {
    testkit::ScopedEnv env(testkit::EnvChanges{{"QUELTO_URL", GetParam().env}});
    EXPECT_EQ(base_url().str(), GetParam().expected);
}

// Values that do not parse as a full URL fall back to the built-in address, and so does one with a
// \xff byte, which utf8_env rejects before parsing. Accepted values come back normalised: HTTPS is
// lowercased, the default port 443 is dropped, and a bare host gains a trailing slash.
INSTANTIATE_TEST_SUITE_P(WebApp, BaseUrl,
                         ::testing::Values(BaseCase{std::nullopt, "https://quelto.app/"},
                                           BaseCase{"", "https://quelto.app/"},
                                           BaseCase{"not a url", "https://quelto.app/"},
                                           BaseCase{"/just/a/path", "https://quelto.app/"},
                                           BaseCase{"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
                                           BaseCase{"https://example.com/app/", "https://example.com/app/"},
                                           BaseCase{"HTTPS://example.com:443/x?y=1#z", "https://example.com/x?y=1#z"},
                                           BaseCase{"https://example.com/\xff", "https://quelto.app/"}));

struct RestorablePathCase {
    std::string path;
    bool restorable;
};

// Paths over 40 bytes are cut to their first 20 plus the size, which keeps the 512 and 513 byte
// cases readable.
void PrintTo(const RestorablePathCase& c, std::ostream* os) {
    *os << '"' << (c.path.size() > 40 ? c.path.substr(0, 20) + "...(" + std::to_string(c.path.size()) + " bytes)" : c.path) << '"';
}

class RestorablePath : public ::testing::TestWithParam<RestorablePathCase> {};

TEST_P(RestorablePath, Decides) { EXPECT_EQ(is_restorable_path(GetParam().path), GetParam().restorable) << GetParam().path; }

// The limit of 512 bytes includes the leading slash, so 511 letters pass and 512 do not. "/logins"
// is refused because "/login" is a bare prefix, while "/desktop" passes because that rule ends in
// a slash.
INSTANTIATE_TEST_SUITE_P(
    WebApp, RestorablePath,
    ::testing::Values(RestorablePathCase{"/", true}, RestorablePathCase{"", false}, RestorablePathCase{"notes/1", false}, RestorablePathCase{"//evil", false},
                      RestorablePathCase{"/desktop/welcome/", false}, RestorablePathCase{"/desktop", true}, RestorablePathCase{"/accounts", true},
                      RestorablePathCase{"/accounts/x", false}, RestorablePathCase{"/login", false}, RestorablePathCase{"/logins", false},
                      RestorablePathCase{"/logout/x", false}, RestorablePathCase{"/log", true}, RestorablePathCase{"/notes/42?tab=1", true},
                      RestorablePathCase{"/" + std::string(512, 'a'), false}, RestorablePathCase{"/" + std::string(511, 'a'), true},
                      // Read as the web view reads them, these leave the service's origin or
                      // land on a refused page.
                      RestorablePathCase{"/\\evil.example", false}, RestorablePathCase{"/\t/evil.example", false},
                      RestorablePathCase{"/\n/evil.example/notes", false}, RestorablePathCase{"/./desktop/welcome/", false},
                      RestorablePathCase{"/notes/../accounts/x/login/", false}, RestorablePathCase{"/notes\\7", true}));

TEST(AppIds, RemoveIgnoresAsciiCaseOnly) {
    std::vector<std::string> ids = {"zoom", "Teams", "ZOOM", "slack", "Zoom"};
    // Every match goes, not just the first, and the rest keep their order.
    remove_app_id(ids, "zOoM");
    EXPECT_EQ(ids, (std::vector<std::string>{"Teams", "slack"}));
    remove_app_id(ids, "discord");
    EXPECT_EQ(ids, (std::vector<std::string>{"Teams", "slack"}));
    // The two letters differ in their second byte, A9 against 89, and bytes outside ASCII are not
    // case-folded.
    std::vector<std::string> accented = {"caf\xC3\xA9", "CAF\xC3\x89"}; // é and É differ
    remove_app_id(accented, "caf\xC3\xA9");
    EXPECT_EQ(accented, std::vector<std::string>{"CAF\xC3\x89"});
    std::vector<std::string> empty;
    remove_app_id(empty, "x");
    EXPECT_TRUE(empty.empty());
}
