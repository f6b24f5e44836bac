/*
 * Checks installing, removing and reporting the skill against real files in a temporary home,
 * mostly by comparing whole files byte for byte. The fixture points HOME at that home and creates
 * the four agents' folders, so the public functions find them as they would a user's.
 * Parameterised suites derive from it for the codex and JSON edge cases, where a refusal must
 * leave the file as it was. The remaining tests call the validators, the text functions and the
 * file writer directly, without an agent's home.
 */
#include "agent_skills/agent_skills.h"
#include "agent_skills/detail/config_file.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace agent_skills;

namespace {

const std::string url = "https://quelto.app/mcp/me";
const std::string key = "quelto_abc123";
const std::vector<SkillFile> skill = {{"SKILL.md", "# Quelto\n"}, {"refs/a.md", "notes\n"}};

// The exact text that an install writes for codex. Tests append it to what they expect, so a
// change of spacing or order in codex_entry shows here.
const std::string codex_block = "[mcp_servers.quelto]\nurl = \"https://quelto.app/mcp/me\"\n"
                                "http_headers = { \"Authorization\" = \"Bearer quelto_abc123\" }\n";

// stat follows links, so this is the mode of the file at the end. The mask drops the file type and
// keeps the permission bits with setuid, setgid and sticky.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// An atomic replacement puts a new file in place while the old one still exists, so the inode
// number changes. This tells a rewrite from an untouched file even when the bytes are equal.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// A private home with the four agent folders; no XDG_CONFIG_HOME, no USERPROFILE.
class AgentSkills : public ::testing::Test {
protected:
    // The umask is fixed because the tests check modes: a skill file asked for as 0666 must come
    // out as 0644 whatever the shell had set. The folders are what makes an agent count as
    // present.
    void SetUp() override {
        ::umask(022);
        for (auto folder : {".claude", ".codex", ".cursor", ".config/opencode"}) fs::create_directories(home / folder);
    }
    // Works the path out at each call, so a test that changes XDG_CONFIG_HOME or adds a file gets
    // the new answer.
    fs::path config(CodingAgent agent) const { return agent_config_path(agent, home); }

    // The order of the three members matters: home and env are built from dir, and destruction
    // runs backwards, so the environment is restored before the folder goes.
    testkit::TempDir dir;
    fs::path home = dir / "home";
    testkit::ScopedEnv env{testkit::EnvChanges{
        {"HOME", (dir / "home").string()}, {"USERPROFILE", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}}};
};

// Lets a test compare an expected failure in one step; an unexpected success shows up as "ok" in
// the report.
std::string failure_of(const Result<AgentSkillStatus>& result) { return result ? "ok" : result.error(); }

// The existing empty "quelto" entry is between a and b, and the new one must appear in that place.
// For the remove, "quelto" is at index 1 of four, so the last entry c takes its place and the
// order becomes a, c, b.
TEST_F(AgentSkills, ClaudeInstallKeepsTheServerInPlaceAndRemoveMovesTheLastIntoIt) {
    testkit::write_file(config(CodingAgent::claude_code),
                        R"({"numStartups":3,"mcpServers":{"a":{"url":"x"},"quelto":{},"b":{}}})");
    auto status = install_agent_skill(CodingAgent::claude_code, url, key, skill);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->installed);
    EXPECT_EQ(testkit::read_file(config(CodingAgent::claude_code)), R"({
  "numStartups": 3,
  "mcpServers": {
    "a": {
      "url": "x"
    },
    "quelto": {
      "type": "http",
      "url": "https://quelto.app/mcp/me",
      "headers": {
        "Authorization": "Bearer quelto_abc123"
      }
    },
    "b": {}
  }
}
)");
    EXPECT_EQ(testkit::read_file(home / ".claude/skills/quelto/SKILL.md"), "# Quelto\n");
    EXPECT_EQ(testkit::read_file(home / ".claude/skills/quelto/refs/a.md"), "notes\n");

    testkit::write_file(config(CodingAgent::claude_code), R"({"mcpServers":{"a":1,"quelto":2,"b":3,"c":4}})");
    status = remove_agent_skill(CodingAgent::claude_code);
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(status->installed);
    EXPECT_EQ(testkit::read_file(config(CodingAgent::claude_code)),
              "{\n  \"mcpServers\": {\n    \"a\": 1,\n    \"c\": 4,\n    \"b\": 3\n  }\n}\n");
    EXPECT_FALSE(fs::exists(home / ".claude/skills/quelto"));
}

// The three fresh or nearly empty files show how the entries differ: Cursor's has no "type", and
// OpenCode's has "type" first and "enabled" last.
TEST_F(AgentSkills, CursorAndOpencodeEntries) {
    ASSERT_TRUE(install_agent_skill(CodingAgent::cursor, url, key, skill));
    EXPECT_EQ(testkit::read_file(config(CodingAgent::cursor)),
              "{\n  \"mcpServers\": {\n    \"quelto\": {\n      \"url\": \"https://quelto.app/mcp/me\",\n"
              "      \"headers\": {\n        \"Authorization\": \"Bearer quelto_abc123\"\n      }\n    }\n  }\n}\n");

    // Absent: "$schema" first, then "mcp".
    ASSERT_TRUE(install_agent_skill(CodingAgent::opencode, url, key, skill));
    EXPECT_EQ(testkit::read_file(home / ".config/opencode/opencode.json"),
              "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"mcp\": {\n    \"quelto\": {\n"
              "      \"type\": \"remote\",\n      \"url\": \"https://quelto.app/mcp/me\",\n      \"headers\": {\n"
              "        \"Authorization\": \"Bearer quelto_abc123\"\n      },\n      \"enabled\": true\n    }\n  }\n}\n");

    // An existing "{}" gets only "mcp"; a folder named "opencode.jsonc" does not count.
    testkit::write_file(home / ".config/opencode/opencode.json", "{}");
    // If the folder were taken for the configuration file, the install would aim at it and the
    // check on opencode.json below would find no server.
    fs::create_directories(home / ".config/opencode/opencode.jsonc");
    auto status = install_agent_skill(CodingAgent::opencode, url, key, skill);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->installed);
    auto text = testkit::read_file(home / ".config/opencode/opencode.json");
    // "{}" is not blank, so install_edit parses it and adds no "$schema".
    EXPECT_EQ(text.find("$schema"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("{\n  \"mcp\": {\n    \"quelto\": {\n      \"type\": \"remote\"", 0), 0u) << text;
}

// The absolute folder wins and the existing .jsonc file is used instead of .json. The skill folder
// follows the same root.
TEST_F(AgentSkills, OpencodeUsesAnAbsoluteXdgConfigHomeAndTheJsoncFile) {
    testkit::ScopedEnv xdg(testkit::EnvChanges{{"XDG_CONFIG_HOME", (dir / "xdg").string()}});
    fs::create_directories(dir / "xdg/opencode");
    testkit::write_file(dir / "xdg/opencode/opencode.jsonc", "{\"theme\":\"dark\"}");
    EXPECT_EQ(config(CodingAgent::opencode), dir / "xdg/opencode/opencode.jsonc");
    EXPECT_EQ(agent_skill_dir(CodingAgent::opencode, home), dir / "xdg/opencode/skills/quelto");
    // A relative value is ignored, which brings back the .config folder in the home. The inner
    // change lies on top of the outer one, and the two are undone in reverse order.
    testkit::ScopedEnv relative(testkit::EnvChanges{{"XDG_CONFIG_HOME", "xdg"}});
    EXPECT_EQ(config(CodingAgent::opencode), home / ".config/opencode/opencode.json");
    EXPECT_EQ(agent_skill_dir(CodingAgent::claude_code, home), home / ".claude/skills/quelto");
    EXPECT_EQ(config(CodingAgent::claude_code), home / ".claude.json");
}

// The old table and its sub-table stand between two others, and the last line has no line feed.
// Both tables go, the line feed is added, and the new block follows after one blank line.
TEST_F(AgentSkills, CodexInstallReplacesTheServerTablesAndIsStable) {
    const fs::path path = config(CodingAgent::codex);
    testkit::write_file(path, "model = \"o3\"\n\n[mcp_servers.quelto]\nurl = \"old\"\n\n[mcp_servers.quelto.env]\n"
                              "X = \"1\"\n\n[profiles.fast]\nmodel = \"o4\"");
    const std::string expected = "model = \"o3\"\n\n[profiles.fast]\nmodel = \"o4\"\n\n" + codex_block;
    auto status = install_agent_skill(CodingAgent::codex, url, key, skill);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->installed);
    EXPECT_EQ(testkit::read_file(path), expected);
    // A second install strips the block just written and appends it again, so the bytes must not
    // move.
    ASSERT_TRUE(install_agent_skill(CodingAgent::codex, url, key, skill));
    EXPECT_EQ(testkit::read_file(path), expected);

    // Absent: the block alone.
    fs::remove(path);
    ASSERT_TRUE(install_agent_skill(CodingAgent::codex, url, key, skill));
    EXPECT_EQ(testkit::read_file(path), codex_block);

    // The file held nothing but the block, so it is left empty; it is not deleted.
    ASSERT_TRUE(remove_agent_skill(CodingAgent::codex));
    EXPECT_EQ(testkit::read_file(path), "");
}

struct CodexRemoveCase {
    const char* label;
    std::string before;
    std::string after;
    // Whether the remove replaces the file, which the test sees from the inode.
    bool written;
};
// GoogleTest uses this to name the parameter in its output; without it a struct like this is
// printed as raw bytes.
void PrintTo(const CodexRemoveCase& c, std::ostream* os) { *os << c.label; }
class CodexRemove : public AgentSkills, public ::testing::WithParamInterface<CodexRemoveCase> {};

// Most of the cases hold no server table at all. They are rewritten just because stripping also
// normalises the text, and the one that is already normalised must keep its inode.
TEST_P(CodexRemove, NormalisesOrLeavesTheFile) {
    const auto& c = GetParam();
    const fs::path path = config(CodingAgent::codex);
    testkit::write_file(path, c.before);
    const ino_t before = inode_of(path);
    auto status = remove_agent_skill(CodingAgent::codex);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(testkit::read_file(path), c.after);
    EXPECT_EQ(inode_of(path) != before, c.written);
}

// In the last case the comment between the server's two headers goes with them, since it lies
// inside the skipped part.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodexRemove,
    ::testing::Values(CodexRemoveCase{"no final line feed", "model = \"o3\"", "model = \"o3\"\n", true},
                      CodexRemoveCase{"trailing blank lines", "model = \"o3\"\n\n \n", "model = \"o3\"\n", true},
                      CodexRemoveCase{"crlf", "a = 1\r\n[t]\r\nb = 2\r\n", "a = 1\n[t]\nb = 2\n", true},
                      CodexRemoveCase{"normalised", "a = 1\n\n[t]\nb = 2\n", "a = 1\n\n[t]\nb = 2\n", false},
                      CodexRemoveCase{"the table and its sub-table between others",
                                      "a = 1\n[mcp_servers.quelto]\nurl = \"u\"\n# note\n[mcp_servers.quelto.env]\n"
                                      "X = \"1\"\n[mcp_servers.other]\nurl = \"v\"\n",
                                      "a = 1\n[mcp_servers.other]\nurl = \"v\"\n", true}));

std::string codex_unsafe(const fs::path& path) {
    return "Quelto could not change " + path.string() +
           " without changing its other settings, so it was left unchanged. Add the quelto server there by hand.";
}

// Forms of the server's table that the line rule does not see: writing would leave two.
class CodexForms : public AgentSkills, public ::testing::WithParamInterface<std::string> {};

// The line rule keeps the old definition, and the appended block then defines the same table
// twice, which TOML forbids. The new text does not parse, so codex_edit_failure refuses before the
// skill's files are written.
TEST_P(CodexForms, InstallFailsAndLeavesTheFileByteIdentical) {
    const fs::path path = config(CodingAgent::codex);
    testkit::write_file(path, GetParam());
    EXPECT_EQ(failure_of(install_agent_skill(CodingAgent::codex, url, key, skill)), codex_unsafe(path));
    EXPECT_EQ(testkit::read_file(path), GetParam());
    EXPECT_FALSE(fs::exists(home / ".codex/skills/quelto"));
}

// The server is still in the stripped text, so has_quelto_server disagrees with what a remove
// wants and the edit is refused.
TEST_P(CodexForms, RemoveThatWouldLeaveTheServerFailsAndLeavesTheFile) {
    const fs::path path = config(CodingAgent::codex);
    // Without the extra blank lines the strip would change nothing, remove_edit would return
    // before its check, and the remove would succeed.
    const std::string text = GetParam() + "\n\n"; // trailing blanks: a remove would rewrite it
    testkit::write_file(path, text);
    EXPECT_NE(failure_of(remove_agent_skill(CodingAgent::codex)), "ok");
    EXPECT_EQ(testkit::read_file(path), text);
}

// A comment after the header, spaces inside the brackets, a quoted key and an inline table: four
// spellings that mean the same table to a TOML reader.
INSTANTIATE_TEST_SUITE_P(Cases, CodexForms,
                         ::testing::Values("[mcp_servers.quelto] # x\nurl = \"a\"\n",
                                           "[ mcp_servers.quelto ]\nurl = \"a\"\n",
                                           "[mcp_servers.\"quelto\"]\nurl = \"a\"\n",
                                           "[mcp_servers]\nquelto = { url = \"a\" }\n"));

TEST_F(AgentSkills, CodexThatDoesNotParseIsLeftAloneWithTheReadersReport) {
    const fs::path path = config(CodingAgent::codex);
    const std::string text = "a = 1\nmodel = \n\n"; // the trailing blank line: a remove would rewrite it
    testkit::write_file(path, text);
    const std::string failure = failure_of(install_agent_skill(CodingAgent::codex, url, key, skill));
    EXPECT_EQ(failure.rfind("Quelto could not read " + path.string() + " (line 2, column ", 0), 0u) << failure;
    // The text for JSON files speaks of comments; TOML allows them, so that hint must not appear
    // here.
    EXPECT_EQ(failure.find("comments"), std::string::npos) << failure;
    EXPECT_NE(failure.find("), so it was left unchanged. Add the quelto server there by hand."), std::string::npos);
    EXPECT_EQ(testkit::read_file(path), text);
    EXPECT_EQ(failure_of(remove_agent_skill(CodingAgent::codex)), failure) << "remove reads it the same way";
    EXPECT_EQ(testkit::read_file(path), text);
}

// Configurations where TOML's own rules meet the line editor: install then remove gives back
// the very bytes, or both refuse and leave them.
struct CodexRoundCase {
    const char* label;
    std::string text; // normalised: "\n" line ends, one at the end, no trailing blank lines
    // False when the line rule would damage the file, so that the install has to refuse it.
    bool installs;
};
void PrintTo(const CodexRoundCase& c, std::ostream* os) { *os << c.label; }
class CodexRoundTrip : public AgentSkills, public ::testing::WithParamInterface<CodexRoundCase> {};

// An install adds one blank line and the block, and a remove takes both away again. That gives the
// same bytes back just because the input is already normalised; otherwise the remove would tidy it
// as well.
TEST_P(CodexRoundTrip, InstallThenRemoveGivesTheFileBackOrTouchesNothing) {
    const auto& c = GetParam();
    const fs::path path = config(CodingAgent::codex);
    testkit::write_file(path, c.text);
    auto installed = install_agent_skill(CodingAgent::codex, url, key, skill);
    if (!c.installs) {
        EXPECT_EQ(failure_of(installed), codex_unsafe(path));
        EXPECT_EQ(testkit::read_file(path), c.text);
        return;
    }
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(testkit::read_file(path), c.text + "\n" + codex_block);
    auto removed = remove_agent_skill(CodingAgent::codex);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(testkit::read_file(path), c.text);
}

// The string contains a line that looks like the server's header. The strip would cut that line
// and the url line after it, up to "[later]", and so change the value of the string.
const std::string instructions_with_header = "developer_instructions = \"\"\"\nTo add the server:\n[mcp_servers.quelto]\n"
                                             "url = \"x\"\n[later]\n\"\"\"\nnotes = \"keep\"\n";
// A bracket line inside a string is harmless while it does not look like the server's header: the
// skipping stays off and the line is kept. In the last case the cut runs to the end and takes the
// closing quotes too, so the new text no longer parses.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodexRoundTrip,
    ::testing::Values(
        CodexRoundCase{"basic multi-line string with a bracket line",
                       "developer_instructions = \"\"\"\nBe brief.\n[not a table]\nCite.\n\"\"\"\nnotes = \"keep\"\n", true},
        CodexRoundCase{"literal multi-line string with a bracket line",
                       "[profiles.a]\nprompt = \'\'\'\n  [not a table]\n\'\'\'\nnotes = \"keep\"\n", true},
        CodexRoundCase{"comments, a commented header and a header with a comment",
                       "# [mcp_servers.quelto]\na = 1 # one\n[t] # mine\nb = 2\n", true},
        CodexRoundCase{"inline tables beside the server map",
                       "[mcp_servers]\nother = { url = \"https://x\", env = { A = \"1\" } }\n", true},
        CodexRoundCase{"arrays of tables", "[[profiles]]\nname = \"a\"\n[[profiles]]\nname = \"b\"\n", true},
        CodexRoundCase{"a string holding the server's header before a bracket line", instructions_with_header, false},
        CodexRoundCase{"a literal string holding a sub-table header",
                       "[mcp_servers.other]\nurl = \"v\"\nnote = \'\'\'\n[mcp_servers.quelto.env]\nsecret\n\'\'\'\n", false}));

// The file holds the real table and a string that quotes its header. After the strip the text
// still parses and the server is gone, but the string has lost two lines. Only the comparison of
// the remaining document catches this.
TEST_F(AgentSkills, CodexRemoveThatWouldChangeAStringIsRefused) {
    const fs::path path = config(CodingAgent::codex);
    const std::string text = codex_block + "\n[profiles.a]\n" + instructions_with_header;
    testkit::write_file(path, text);
    EXPECT_EQ(failure_of(remove_agent_skill(CodingAgent::codex)), codex_unsafe(path));
    EXPECT_EQ(testkit::read_file(path), text);
}

struct JsonFailureCase {
    const char* label;
    CodingAgent agent;
    std::string text;
    std::string failure; // "{}" stands for the path
};
void PrintTo(const JsonFailureCase& c, std::ostream* os) { *os << c.label; }
class JsonFailures : public AgentSkills, public ::testing::WithParamInterface<JsonFailureCase> {};

// The folder is missing afterwards because the configuration is edited before the skill's files
// are written. With no SKILL.md the status must say not installed, even where the word "quelto"
// stands in the file.
TEST_P(JsonFailures, InstallFailsWithTheTextAndTouchesNothing) {
    const auto& c = GetParam();
    const fs::path path = config(c.agent);
    testkit::write_file(path, c.text);
    std::string expected = c.failure;
    // Puts the path in for the first "{}"; each case's text holds exactly one.
    expected.replace(expected.find("{}"), 2, path.string());
    EXPECT_EQ(failure_of(install_agent_skill(c.agent, url, key, skill)), expected);
    EXPECT_EQ(testkit::read_file(path), c.text);
    EXPECT_FALSE(fs::exists(agent_skill_dir(c.agent, home)));
    EXPECT_FALSE(agent_skill_status(c.agent, home).installed);
}

const std::string unreadable_text =
    "Quelto could not read {} (it may contain comments), so it was left unchanged. Add the quelto server there by hand.";
// Bad bytes are caught while the file is read, before any JSON parsing, so that case has a text of
// its own. Comments and trailing commas both reach the parser and share one text.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonFailures,
    ::testing::Values(
        JsonFailureCase{"servers an array", CodingAgent::claude_code, R"({"mcpServers":["quelto"]})",
                        "{} has an unexpected mcpServers section, so Quelto left it alone."},
        JsonFailureCase{"mcp a string", CodingAgent::opencode, R"({"mcp":"quelto"})",
                        "{} has an unexpected mcp section, so Quelto left it alone."},
        JsonFailureCase{"root an array", CodingAgent::cursor, "[]", "{} is not a JSON object, so Quelto left it alone."},
        JsonFailureCase{"comments", CodingAgent::cursor, "// mine\n{\"mcpServers\":{\"quelto\":{}}}", unreadable_text},
        JsonFailureCase{"trailing comma", CodingAgent::claude_code, R"({"a":1,})", unreadable_text},
        JsonFailureCase{"not UTF-8", CodingAgent::claude_code, "{\"a\":\"\xff\"}",
                        "Could not read {}: the file is not valid UTF-8"}));

// White space alone is treated by the install as no configuration at all, so the schema line is
// written as for a new file.
TEST_F(AgentSkills, BlankJsonCountsAsNew) {
    testkit::write_file(config(CodingAgent::opencode), " \n\t");
    ASSERT_TRUE(install_agent_skill(CodingAgent::opencode, url, key, skill));
    EXPECT_EQ(testkit::read_file(config(CodingAgent::opencode)).rfind("{\n  \"$schema\"", 0), 0u);
    // Remove parses strictly: a blank file fails there.
    testkit::write_file(config(CodingAgent::cursor), "");
    EXPECT_EQ(failure_of(remove_agent_skill(CodingAgent::cursor)),
              "Quelto could not read " + config(CodingAgent::cursor).string() +
                  " (it may contain comments), so it was left unchanged. Add the quelto server there by hand.");
}

// Shared by the three suites below, for addresses, keys and skill paths.
struct CheckCase {
    std::string value;
    bool accepted;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }
class Addresses : public ::testing::TestWithParam<CheckCase> {};
TEST_P(Addresses, Check) { EXPECT_EQ(is_mcp_address(GetParam().value), GetParam().accepted); }
INSTANTIATE_TEST_SUITE_P(Cases, Addresses,
                         ::testing::Values(CheckCase{"https://quelto.app/mcp/me", true},
                                           CheckCase{"http://localhost:8000/mcp/me", true},
                                           CheckCase{"http://127.0.0.1:3000/mcp/me", true},
                                           CheckCase{"http://localhost/mcp/me", true},
                                           CheckCase{"http://[::1]/mcp/me", true},
                                           CheckCase{"http://[::1]:8080/x/mcp/me", true},
                                           CheckCase{"http://localhost.evil.example/mcp/me", false},
                                           CheckCase{"http://localhost@evil.example/mcp/me", false},
                                           CheckCase{"http://127.0.0.1.evil.example/mcp/me", false},
                                           CheckCase{"http://localhost:99999/mcp/me", false},
                                           CheckCase{"http://localhost:/mcp/me", false},
                                           CheckCase{"http://quelto.app/mcp/me", false},
                                           CheckCase{"https://quelto.app/mcp/me/", false},
                                           CheckCase{"https://quelto.app/mcp me/mcp/me", false},
                                           CheckCase{"https://quelto.app/\u00a0/mcp/me", false},
                                           CheckCase{"https://quelto.app/\"/mcp/me", false},
                                           CheckCase{"https://quelto.app/\\/mcp/me", false},
                                           CheckCase{"/mcp/me", false}, CheckCase{"", false}));

class Keys : public ::testing::TestWithParam<CheckCase> {};
TEST_P(Keys, Check) { EXPECT_EQ(is_api_key(GetParam().value), GetParam().accepted); }
// At least one character must follow the prefix, and the cases accept ASCII letters and digits
// there. The prefix is case-sensitive.
INSTANTIATE_TEST_SUITE_P(Cases, Keys,
                         ::testing::Values(CheckCase{"quelto_", false}, CheckCase{"quelto_a", true},
                                           CheckCase{"quelto_Ab9", true}, CheckCase{"quelto_a-b", false},
                                           CheckCase{"quelto_a.b", false}, CheckCase{"Quelto_abc", false},
                                           CheckCase{"quelto_\u00e9", false}, CheckCase{"", false}));

class Paths : public ::testing::TestWithParam<CheckCase> {};
TEST_P(Paths, Check) { EXPECT_EQ(is_safe_skill_path(GetParam().value), GetParam().accepted); }
// "..." and ".hidden" are ordinary names; it is the segments "." and ".." that are refused, along
// with empty segments, a leading slash, backslashes and spaces.
INSTANTIATE_TEST_SUITE_P(Cases, Paths,
                         ::testing::Values(CheckCase{"...", true}, CheckCase{".hidden", true},
                                           CheckCase{"refs/a.md", true}, CheckCase{"", false},
                                           CheckCase{"/a", false}, CheckCase{"a\\b", false},
                                           CheckCase{"a//b", false}, CheckCase{"a/", false},
                                           CheckCase{"./a", false}, CheckCase{"a/../b", false},
                                           CheckCase{"a b", false}));

// Each call in the first group mends one more argument than the call before, so the next check in
// line is the one that answers. This pins the order agent, address, key, SKILL.md, paths.
TEST_F(AgentSkills, CheckFailuresInOrderTouchNothing) {
    auto fails = [&](CodingAgent agent, std::string u, std::string k, std::vector<SkillFile> files) {
        return failure_of(install_agent_skill(agent, u, k, files));
    };
    fs::remove_all(home / ".cursor");
    EXPECT_EQ(fails(CodingAgent::cursor, "x", "y", {}), "Cursor was not found on this computer.");
    EXPECT_EQ(fails(CodingAgent::codex, "x", "y", {}), "That is not a Quelto MCP address.");
    EXPECT_EQ(fails(CodingAgent::codex, url, "y", {}), "That is not a Quelto API key.");
    EXPECT_EQ(fails(CodingAgent::codex, url, key, {}), "The skill is missing its SKILL.md.");
    // The SKILL.md check comes before any path check.
    EXPECT_EQ(fails(CodingAgent::codex, url, key, {{"../x", ""}, {"docs/SKILL.md", ""}}),
              "The skill is missing its SKILL.md.");
    // Two paths are bad here, and the first in the list is the one named.
    EXPECT_EQ(fails(CodingAgent::codex, url, key, {{"SKILL.md", ""}, {"a/../b", ""}, {"/c", ""}}),
              "Refusing to write a/../b outside the skill folder.");
    // The checks run before the first write, so neither the configuration nor the skill folder may
    // exist.
    EXPECT_FALSE(fs::exists(config(CodingAgent::codex)));
    EXPECT_FALSE(fs::exists(home / ".codex/skills"));
}

// An install writes the files it is given and does not compare them with what is there, so
// refs/a.md from the first call survives a second one that lists just SKILL.md.
TEST_F(AgentSkills, InstallNeverDeletesEarlierSkillFiles) {
    ASSERT_TRUE(install_agent_skill(CodingAgent::cursor, url, key, skill));
    ASSERT_TRUE(install_agent_skill(CodingAgent::cursor, url, key, {{"SKILL.md", "v2"}}));
    EXPECT_EQ(testkit::read_file(home / ".cursor/skills/quelto/SKILL.md"), "v2");
    EXPECT_TRUE(fs::exists(home / ".cursor/skills/quelto/refs/a.md"));
    EXPECT_EQ(mode_of(home / ".cursor/skills/quelto/refs/a.md"), 0644u);
}

// Installed needs both a SKILL.md file and the server in the configuration. The first part keeps
// SKILL.md in place and varies the configuration; after that the configuration is good and
// SKILL.md is wrong.
TEST_F(AgentSkills, StatusReadsEachRule) {
    auto installed = [&](CodingAgent agent) { return agent_skill_status(agent, home).installed; };
    fs::create_directories(home / ".codex/skills/quelto");
    testkit::write_file(home / ".codex/skills/quelto/SKILL.md", "x");
    const fs::path codex = config(CodingAgent::codex);
    // Indentation, trailing spaces and the carriage return are trimmed before the header is
    // compared.
    testkit::write_file(codex, "a = 1\r\n  [mcp_servers.quelto.env]  \r\nX = \"1\"\r\n");
    EXPECT_TRUE(installed(CodingAgent::codex)) << "a sub-table header alone counts";
    testkit::write_file(codex, "[mcp_servers.quelto] # mine\n");
    EXPECT_FALSE(installed(CodingAgent::codex)) << "a header with a comment does not";
    testkit::write_file(codex, "\u3000[mcp_servers.quelto]\n");
    EXPECT_TRUE(installed(CodingAgent::codex)) << "Unicode white space is trimmed";

    // JSON: the server map must be an object holding "quelto".
    fs::create_directories(home / ".cursor/skills/quelto");
    testkit::write_file(home / ".cursor/skills/quelto/SKILL.md", "x");
    const fs::path cursor = config(CodingAgent::cursor);
    // The value does not matter, even null counts; what counts is the key in an object.
    testkit::write_file(cursor, R"({"mcpServers":{"quelto":null}})");
    EXPECT_TRUE(installed(CodingAgent::cursor));
    testkit::write_file(cursor, R"({"mcpServers":["quelto"]})");
    EXPECT_FALSE(installed(CodingAgent::cursor));
    // The object alone would pass, but the text after it makes the strict reading fail, and a file
    // that cannot be read counts as not installed.
    testkit::write_file(cursor, "{\"mcpServers\":{\"quelto\":{}}} // quelto");
    EXPECT_FALSE(installed(CodingAgent::cursor));
    // Read as a parse reads it: nested "quelto" keys, other maps and repeated keys.
    for (auto [text, expected] : std::vector<std::pair<std::string, bool>>{
             {R"({"mcpServers":{"a":{"quelto":1}}})", false},
             {R"({"other":{"mcpServers":{"quelto":1}}})", false},
             {R"({"mcp":{"quelto":1}})", false},
             {R"({"x":[{"quelto":1}],"mcpServers":{"b":[],"quelto":[1]}})", true},
             {R"({"mcpServers":{"quelto":1},"mcpServers":[]})", false},
             {R"({"mcpServers":[],"mcpServers":{"quelto":1}})", true},
             {R"([{"mcpServers":{"quelto":1}}])", false},
             {R"({"mcpServers":{"quelto":1}} x)", false}}) {
        // For a repeated "mcpServers" the last one decides, as with Json::parse: an array after
        // the object gives false, and the other way round gives true.
        testkit::write_file(cursor, text);
        EXPECT_EQ(installed(CodingAgent::cursor), expected) << text;
    }

    // SKILL.md missing, or a folder: not installed, whatever the configuration says.
    fs::remove(home / ".cursor/skills/quelto/SKILL.md");
    testkit::write_file(cursor, R"({"mcpServers":{"quelto":{}}})");
    EXPECT_FALSE(installed(CodingAgent::cursor));
    // The path exists again, but as a folder, which must not pass for the file.
    fs::create_directories(home / ".cursor/skills/quelto/SKILL.md");
    EXPECT_FALSE(installed(CodingAgent::cursor));

    // No agent home: neither detected nor installed.
    fs::remove_all(home / ".claude");
    // The home folder's path is passed in, so this status does not depend on HOME.
    auto claude = agent_skill_status(CodingAgent::claude_code, home);
    EXPECT_FALSE(claude.detected);
    EXPECT_FALSE(claude.installed);
    EXPECT_EQ(to_json(claude).dump(), R"({"agent":"claude_code","displayName":"Claude Code","detected":false,)"
                                      R"("installed":false,"skillPath":")" +
                                          (home / ".claude/skills/quelto").string() + "\"}");
}

// The order is part of the contract, since the test compares the names as a sequence. The entry at
// index 3 is OpenCode, detected by the .config/opencode folder from the fixture.
TEST_F(AgentSkills, ListHasFourInOrderUnderTheHome) {
    auto list = agent_skills_list();
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 4u);
    std::vector<std::string> names;
    for (const auto& s : *list) names.push_back(to_json(s)["displayName"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Claude Code", "Codex", "Cursor", "OpenCode"}));
    EXPECT_TRUE((*list)[3].detected);
}

struct HomeCase {
    // Unset and empty are different inputs: no value removes the variable, while "" sets it to
    // nothing. An expected value that is missing means that the lookup has to fail.
    std::optional<std::string> home;
    std::optional<std::string> profile;
    std::optional<std::string> expected;
};
void PrintTo(const HomeCase& c, std::ostream* os) {
    *os << "HOME=" << c.home.value_or("(unset)") << " USERPROFILE=" << c.profile.value_or("(unset)");
}
class Home : public ::testing::TestWithParam<HomeCase> {};
// An empty HOME falls through to USERPROFILE like an unset one, and a relative HOME with nothing
// to fall back on is refused.
TEST_P(Home, FolderOrText) {
    const auto& c = GetParam();
    testkit::ScopedEnv env(testkit::EnvChanges{{"HOME", c.home}, {"USERPROFILE", c.profile}});
    auto home = home_folder();
    if (c.expected) {
        ASSERT_TRUE(home) << home.error();
        EXPECT_EQ(home->string(), *c.expected);
    } else {
        ASSERT_FALSE(home);
        EXPECT_EQ(home.error(), "Quelto could not find your home folder.");
        // Install and remove look for the home before anything else, so they pass on the same text
        // although the other arguments are fine.
        EXPECT_EQ(failure_of(install_agent_skill(CodingAgent::codex, url, key, skill)), home.error());
        EXPECT_EQ(failure_of(remove_agent_skill(CodingAgent::codex)), home.error());
        EXPECT_FALSE(agent_skills_list());
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, Home,
                         ::testing::Values(HomeCase{"/h", "/p", "/h"}, HomeCase{std::nullopt, "/p", "/p"},
                                           HomeCase{"", "/p", "/p"}, HomeCase{"rel", std::nullopt, std::nullopt},
                                           HomeCase{"", std::nullopt, std::nullopt},
                                           HomeCase{std::nullopt, std::nullopt, std::nullopt}));

// A new configuration gets 0600 because it holds the key. One that exists as 0644 keeps that mode,
// although the replacement is a new file.
TEST_F(AgentSkills, NewConfigIsPrivateAnExistingOneKeepsItsMode) {
    ASSERT_TRUE(install_agent_skill(CodingAgent::cursor, url, key, skill));
    EXPECT_EQ(mode_of(config(CodingAgent::cursor)), 0600u);
    EXPECT_EQ(mode_of(home / ".cursor/skills/quelto/SKILL.md"), 0644u);
    testkit::write_file(config(CodingAgent::codex), "a = 1\n");
    ::chmod(config(CodingAgent::codex).c_str(), 0644);
    ASSERT_TRUE(install_agent_skill(CodingAgent::codex, url, key, skill));
    EXPECT_EQ(mode_of(config(CodingAgent::codex)), 0644u);
    // A leftover temporary of a killed run, even a link, is replaced and gone afterwards.
    fs::create_symlink(dir / "elsewhere", home / ".codex/.config.toml.quelto-tmp");
    // Had the write gone through the leftover link, a file named "elsewhere" would have appeared.
    // Its absence shows that the link itself was replaced.
    ASSERT_TRUE(install_agent_skill(CodingAgent::codex, url, key, skill));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".codex/.config.toml.quelto-tmp")));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// The link must survive and the file behind it must change. The temporary file is named after that
// real file, claude.json, and lies beside it, so that is where a leftover is looked for.
TEST_F(AgentSkills, SymlinkedConfigIsWrittenThroughADanglingOneFails) {
    fs::create_directories(dir / "dotfiles");
    testkit::write_file(dir / "dotfiles/claude.json", "{}");
    fs::create_symlink("../dotfiles/claude.json", config(CodingAgent::claude_code));
    ASSERT_TRUE(install_agent_skill(CodingAgent::claude_code, url, key, skill));
    EXPECT_TRUE(fs::is_symlink(config(CodingAgent::claude_code)));
    EXPECT_NE(testkit::read_file(dir / "dotfiles/claude.json").find("Bearer quelto_abc123"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "dotfiles/.claude.json.quelto-tmp"));

    fs::remove(config(CodingAgent::cursor));
    // The link's target does not exist. Reading treats this as no old text, so the edit succeeds
    // and it is the write that fails; it must neither create the target nor replace the link.
    fs::create_symlink(dir / "gone.json", config(CodingAgent::cursor));
    EXPECT_EQ(failure_of(install_agent_skill(CodingAgent::cursor, url, key, skill)),
              "Could not write " + config(CodingAgent::cursor).string() + ": No such file or directory");
    EXPECT_TRUE(fs::is_symlink(config(CodingAgent::cursor)));
    EXPECT_FALSE(fs::exists(dir / "gone.json"));
}

// First the skill folder itself is a link, then a real folder holds links to a file and to a
// folder. In both rounds the links go and the contents they lead to stay.
TEST_F(AgentSkills, RemoveNeverFollowsALink) {
    fs::create_directories(dir / "mine/skill");
    testkit::write_file(dir / "mine/skill/SKILL.md", "mine");
    testkit::write_file(dir / "mine/keep.md", "keep");
    fs::create_directories(home / ".claude/skills");
    fs::create_directory_symlink(dir / "mine/skill", home / ".claude/skills/quelto");
    ASSERT_TRUE(remove_agent_skill(CodingAgent::claude_code));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".claude/skills/quelto")));
    EXPECT_EQ(testkit::read_file(dir / "mine/skill/SKILL.md"), "mine");

    fs::create_directories(home / ".claude/skills/quelto");
    fs::create_symlink(dir / "mine/keep.md", home / ".claude/skills/quelto/linked.md");
    fs::create_directory_symlink(dir / "mine/skill", home / ".claude/skills/quelto/linked");
    ASSERT_TRUE(remove_agent_skill(CodingAgent::claude_code));
    EXPECT_FALSE(fs::exists(home / ".claude/skills/quelto"));
    EXPECT_EQ(testkit::read_file(dir / "mine/keep.md"), "keep");
    EXPECT_EQ(testkit::read_file(dir / "mine/skill/SKILL.md"), "mine");
}

// With no file there is nothing to edit, so edit_config_file returns before the step that creates
// parent folders. The last check would catch a remove that brings .codex back.
TEST_F(AgentSkills, RemoveWithNothingThereSucceeds) {
    fs::remove_all(home / ".codex");
    auto status = remove_agent_skill(CodingAgent::codex);
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(status->installed);
    EXPECT_FALSE(status->detected);
    EXPECT_FALSE(fs::exists(home / ".codex"));
}

// Stands in for an agent that writes its file between the read and the rename. The first edit
// starts from numStartups 1 and is dropped when the stamp differs; the second starts from 2, so
// the result holds the agent's "other" server and the new one.
TEST_F(AgentSkills, AChangeBetweenReadAndRenameIsKept) {
    const fs::path path = config(CodingAgent::claude_code);
    testkit::write_file(path, R"({"numStartups":1,"mcpServers":{}})");
    int edits = 0;
    int hooks = 0;
    auto edit = [&](const std::optional<std::string>& old) -> Result<std::optional<std::string>> {
        ++edits;
        auto root = parse_agent_config(path, *old);
        (*root)["mcpServers"]["quelto"] = Json::object();
        return std::optional(to_pretty_json(*root));
    };
    // The agent rewrites its file (as Claude Code does) while the edit is on its way.
    auto agent_writes = [&] {
        // Writes on the first call alone, so the file is quiet for the second attempt. The new
        // text is also longer, so the size differs even if the file system's clock is too coarse
        // to show a new time.
        if (hooks++ == 0) testkit::write_file(path, R"({"numStartups":2,"mcpServers":{"other":{}}})");
    };
    EXPECT_EQ(detail::edit_config_file(path, edit, agent_writes), std::nullopt);
    // One edit for the dropped write and one for the write that stands.
    EXPECT_EQ(edits, 2);
    EXPECT_EQ(testkit::read_file(path),
              "{\n  \"numStartups\": 2,\n  \"mcpServers\": {\n    \"other\": {},\n    \"quelto\": {}\n  }\n}\n");
    EXPECT_FALSE(fs::exists(home / ".claude.json.quelto-tmp"));
    // The temporary name puts a dot in front of the full file name, which already starts with one.
    EXPECT_FALSE(fs::exists(home / "..claude.json.quelto-tmp"));
}

// An input of blank lines gives an empty text, not a single line feed. "quelton" shows that the
// header is compared whole and not by its beginning.
TEST(AgentSkillsText, StripCodexServerTable) {
    EXPECT_EQ(strip_codex_server_table(""), "");
    EXPECT_EQ(strip_codex_server_table("\n\n"), "");
    EXPECT_EQ(strip_codex_server_table("[mcp_servers.quelto]\nurl = 1\n"), "");
    EXPECT_EQ(strip_codex_server_table("[mcp_servers.quelton]\n"), "[mcp_servers.quelton]\n");
    EXPECT_EQ(strip_codex_server_table("a\r\nb\r"), "a\nb\r\n") << "only a CR before a LF ends a line";
}

// Here the entry to remove is the last one, so nothing moves into its place. In the printed text
// the raw é and the escaped one come out alike, and the empty array stays on one line.
TEST(AgentSkillsText, RemoveServerEntryAndPrettyJson) {
    Json last = Json::parse(R"({"a":1,"quelto":2})");
    EXPECT_TRUE(remove_server_entry(last));
    EXPECT_EQ(last.dump(), R"({"a":1})");
    Json none = Json::parse(R"({"a":1})");
    EXPECT_FALSE(remove_server_entry(none));
    EXPECT_EQ(to_pretty_json(Json::parse("{\"n\":\"caf\u00e9 \\u00e9\",\"e\":[]}")),
              "{\n  \"n\": \"caf\u00e9 \u00e9\",\n  \"e\": []\n}\n");
}

// Json::parse serves as the reference for OrderedBuilder. The inputs cover nested containers,
// repeated keys at two depths, roots that are no object, a negative zero and 18446744073709551615,
// the largest unsigned 64-bit number. Comparing the dumps also compares the order of the keys.
TEST(AgentSkillsText, ParseGivesWhatTheJsonReaderGives) {
    for (std::string text : {R"({"b":1,"a":[1,{"z":null,"y":-2,"x":1.5e300}],"c":{"d":"\u00e9"}})",
                             R"({"k":1,"j":2,"k":3})", R"([{"a":1,"a":{"b":2,"b":3}},[],{}])", R"("text")", "17",
                             "-0.0", "true", "null", R"({"a":[[[]]],"b":{}})", "18446744073709551615"}) {
        auto parsed = parse_agent_config("c.json", text);
        ASSERT_TRUE(parsed) << text;
        Json expected = Json::parse(text);
        EXPECT_EQ(parsed->dump(), expected.dump()) << text;
    }
    // Each of these must fail with the same text: cut-off input, trailing commas, text or comments
    // after the value, a bad byte, and NaN, which JSON does not have.
    for (std::string text : {"", " ", "{", "{\"a\":1,}", "[1,]", "{} x", "/* c */ {}", "{\"a\":1}\n// c", "\"\xff\"", "NaN"})
        EXPECT_EQ(parse_agent_config("c.json", text).error(),
                  "Quelto could not read c.json (it may contain comments), so it was left unchanged. Add the quelto "
                  "server there by hand.")
            << text;
}

// An empty path and "/" fail the check on the path itself. In the last call a plain file stands
// where a parent folder is needed, so creating the folders fails before a temporary file is
// written.
TEST(AgentSkillsText, WriteFileAtomicFailures) {
    EXPECT_EQ(write_file_atomic("", "x"), "Invalid path.");
    EXPECT_EQ(write_file_atomic("/", "x"), "Invalid path.");
    testkit::TempDir dir;
    testkit::write_file(dir / "file", "x");
    EXPECT_EQ(write_file_atomic(dir / "file/sub/a", "x"),
              "Could not create " + (dir / "file/sub").string() + ": Not a directory");
}

} // namespace
