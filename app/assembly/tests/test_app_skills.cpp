// The real program on the service's https origin (a private mount namespace maps the service
// host to a loopback HTTPS server on port 443): its page installs the service's skill into the
// four coding agents of a private home folder, lists them and removes the skill again.
#include "testing/http_server.h"
#include "testing/page_driver.h"
#include "testing/program_env.h"
#include "testing/program_run.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Drives the desktop program through the commands its page sends, then compares the answers, the
// agents' config files and the skill folders on disk with exact expected text. The commands go out
// in two batches, seven then five, and the answers are numbered 0 to 11 across both. The installed
// state is checked between the batches and the removed state after the second. The namespace
// object is shared: main passes it to the runner, and the test reads its error and builds the
// server options from it. The program is stopped last, so that its logs and output can be searched
// for the key.
const std::string exe = QUELTO_DESKTOP_EXE;
testkit::ServiceNamespace g_namespace;

// One distinctive string is sent with the installs, expected in all four config files and searched
// for in the logs, so a plain substring search is enough.
const std::string key = "quelto_k3yNeverLogged";

// A step is a two-element array, the command name and then its arguments. The second file sits in
// a subfolder and holds a non-ASCII letter, so reading it back checks nested paths and UTF-8 as
// well.
Json install_step(const std::string& agent) {
    return Json::array({"agent_skills_install",
                        {{"agent", agent},
                         {"mcpUrl", "https://quelto.app/mcp/me"},
                         {"apiKey", key},
                         {"files", Json::array({{{"path", "SKILL.md"}, {"content", "# Quelto\n"}},
                                                {{"path", "refs/notes.md"}, {"content", "caf\u00e9\n"}}})}}});
}

// Key order matters here: Json keeps insertion order, and the list answer is compared as dumped
// text.
Json status(const fs::path& agent_home, const char* agent, const char* name, bool installed) {
    return {{"agent", agent},
            {"displayName", name},
            {"detected", true},
            {"installed", installed},
            {"skillPath", (agent_home / "skills/quelto").string()}};
}

} // namespace

TEST(AppSkills, InstallListAndRemoveForTheFourAgents) {
    QUELTO_REQUIRE_DISPLAY();
    ASSERT_EQ(g_namespace.error, "");
    testkit::TempDir dir;
    testkit::SessionBus session(dir / "run/bus");
    ASSERT_TRUE(session.up());
    const fs::path home = dir / "home";
    const fs::path opencode = dir / "config/opencode";
    // The agents' folders must exist before the program runs, since every expected record has
    // "detected" true.
    for (const fs::path& folder : {home / ".claude", home / ".codex", home / ".cursor", opencode})
        fs::create_directories(folder);
    // The old entry stands between two neighbours, so the later check shows whether it is replaced
    // in place and whether the others survive.
    testkit::write_file(home / ".claude.json", R"({"numStartups":3,"mcpServers":{"a":{"url":"x"},"quelto":{},"b":{}}})");
    // The old table sits mid-file and the last line has no newline; both affect the text expected
    // after install and removal. Cursor and OpenCode get no config file here, so their installs
    // start from nothing.
    testkit::write_file(home / ".codex/config.toml", "model = \"o3\"\n\n[mcp_servers.quelto]\nurl = \"old\"\n\n"
                                                     "[profiles.fast]\nmodel = \"o4\"");

    auto o = testkit::service_https_options(g_namespace);
    testkit::HttpServer server(o);
    server.serve("/desktop/welcome/", testkit::page_driver_html("skills"));
    testkit::PageDriver driver(server);
    Json rounds = Json::array();
    // Steps 0 to 3 install, 4 lists, and 5 and 6 must fail: one has a host that merely begins with
    // "localhost", the other a file without content. Both target Cursor after its good install, so
    // if step 5 wrote its empty SKILL.md, the file checks below would notice.
    rounds.push_back(Json::array({install_step("claude_code"), install_step("codex"), install_step("cursor"),
                                  install_step("opencode"), Json::array({"agent_skills_list", Json::object()}),
                                  Json::array({"agent_skills_install",
                                               {{"agent", "cursor"},
                                                {"mcpUrl", "http://localhost.evil.example/mcp/me"},
                                                {"apiKey", key},
                                                {"files", Json::array({{{"path", "SKILL.md"}, {"content", ""}}})}}}),
                                  Json::array({"agent_skills_install",
                                               {{"agent", "cursor"},
                                                {"mcpUrl", "https://quelto.app/mcp/me"},
                                                {"apiKey", key},
                                                {"files", Json::array({{{"path", "SKILL.md"}}})}}})}));
    rounds.push_back(Json::array({Json::array({"agent_skills_remove", {{"agent", "claude_code"}}}),
                                  Json::array({"agent_skills_remove", {{"agent", "codex"}}}),
                                  Json::array({"agent_skills_remove", {{"agent", "cursor"}}}),
                                  Json::array({"agent_skills_remove", {{"agent", "opencode"}}}),
                                  Json::array({"agent_skills_list", Json::object()})}));
    driver.release(rounds[0].dump());

    auto env = testkit::program_env(dir.path(), session, "https://" + std::string(SERVICE_HOST) + "/");
    env["QUELTO_LOG"] = "debug"; // whatever the program writes, the key must not be in it
    auto child = testkit::Child::spawn({exe}, env);
    ASSERT_TRUE(driver.wait_answers(7, 60s)) << child->err();
    auto answers = driver.answers();
    // An answer's JSON, or its failure text.
    auto answer = [&](std::size_t i) {
        const std::string& text = answers.at(i).text;
        // "ok:" is three characters and "err:" four, so "ok:null" becomes {"ok": null}. Asking a
        // failed answer for "ok" yields null, so the comparison fails and prints the raw text.
        return text.starts_with("ok:") ? Json{{"ok", Json::parse(text.substr(3))}} : Json{{"err", text.substr(4)}};
    };

    const Json installed_list = Json::array({status(home / ".claude", "claude_code", "Claude Code", true),
                                             status(home / ".codex", "codex", "Codex", true),
                                             status(home / ".cursor", "cursor", "Cursor", true),
                                             status(opencode, "opencode", "OpenCode", true)});
    // Each install answers with its own agent's record, the same one the list gives at that
    // position.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(answer(i)["ok"], installed_list[i]) << answers[i].text;
    EXPECT_EQ(answers[4].labelled(), "agent_skills_list=ok:" + installed_list.dump());
    EXPECT_EQ(answer(5)["err"], "That is not a Quelto MCP address.");
    EXPECT_EQ(answer(6)["err"], "invalid args `files` for command `agent_skills_install`: missing field `content`");

    EXPECT_EQ(testkit::read_file(home / ".claude.json"), "{\n  \"numStartups\": 3,\n  \"mcpServers\": {\n"
                                                         "    \"a\": {\n      \"url\": \"x\"\n    },\n"
                                                         "    \"quelto\": {\n      \"type\": \"http\",\n"
                                                         "      \"url\": \"https://quelto.app/mcp/me\",\n"
                                                         "      \"headers\": {\n        \"Authorization\": \"Bearer " +
                                                             key + "\"\n      }\n    },\n    \"b\": {}\n  }\n}\n");
    // The table is not edited in place: it moves from the middle to the end, after a blank line,
    // and the missing final newline is supplied.
    EXPECT_EQ(testkit::read_file(home / ".codex/config.toml"),
              "model = \"o3\"\n\n[profiles.fast]\nmodel = \"o4\"\n\n[mcp_servers.quelto]\n"
              "url = \"https://quelto.app/mcp/me\"\nhttp_headers = { \"Authorization\" = \"Bearer " +
                  key + "\" }\n");
    EXPECT_EQ(testkit::read_file(home / ".cursor/mcp.json"),
              "{\n  \"mcpServers\": {\n    \"quelto\": {\n      \"url\": \"https://quelto.app/mcp/me\",\n"
              "      \"headers\": {\n        \"Authorization\": \"Bearer " +
                  key + "\"\n      }\n    }\n  }\n}\n");
    EXPECT_EQ(testkit::read_file(opencode / "opencode.json"),
              "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"mcp\": {\n    \"quelto\": {\n"
              "      \"type\": \"remote\",\n      \"url\": \"https://quelto.app/mcp/me\",\n      \"headers\": {\n"
              "        \"Authorization\": \"Bearer " +
                  key + "\"\n      },\n      \"enabled\": true\n    }\n  }\n}\n");
    for (const fs::path& agent_home : {home / ".claude", home / ".codex", home / ".cursor", opencode}) {
        EXPECT_EQ(testkit::read_file(agent_home / "skills/quelto/SKILL.md"), "# Quelto\n");
        EXPECT_EQ(testkit::read_file(agent_home / "skills/quelto/refs/notes.md"), "caf\u00e9\n");
    }

    // Released only now, so nothing is being removed while the installed files are read.
    driver.release(rounds[1].dump());
    // The count runs over both batches: 7 + 5 = 12.
    ASSERT_TRUE(driver.wait_answers(12, 60s)) << child->err();
    // The answer lambda holds this variable by reference, so after the refresh it can reach
    // indexes 7 to 11.
    answers = driver.answers();
    Json removed_list = installed_list;
    // Removal changes just this flag; the agent stays detected and its skill path is still
    // reported.
    for (auto& s : removed_list) s["installed"] = false;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(answer(7 + i)["ok"], removed_list[i]) << answers[7 + i].text;
    EXPECT_EQ(answer(11)["ok"], removed_list);
    EXPECT_EQ(testkit::read_file(home / ".claude.json"),
              "{\n  \"numStartups\": 3,\n  \"mcpServers\": {\n    \"a\": {\n      \"url\": \"x\"\n    },\n"
              "    \"b\": {}\n  }\n}\n");
    // One byte longer than the seeded file without its quelto table, because the final newline
    // stays.
    EXPECT_EQ(testkit::read_file(home / ".codex/config.toml"), "model = \"o3\"\n\n[profiles.fast]\nmodel = \"o4\"\n");
    // The file the install created is kept, with an empty server map.
    EXPECT_EQ(testkit::read_file(home / ".cursor/mcp.json"), "{\n  \"mcpServers\": {}\n}\n");
    EXPECT_EQ(testkit::read_file(opencode / "opencode.json"),
              "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"mcp\": {}\n}\n");
    for (const fs::path& agent_home : {home / ".claude", home / ".codex", home / ".cursor", opencode})
        EXPECT_FALSE(fs::exists(agent_home / "skills/quelto"));

    // The program has to end first, or it could still write after the search.
    testkit::stop_program(*child, 60s);

    // The key appears nowhere under the log folder, nor in what the program printed.
    std::size_t log_files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "state/quelto")) {
        if (!e.is_regular_file()) continue;
        ++log_files;
        EXPECT_EQ(testkit::read_file(e.path()).find(key), std::string::npos) << e.path();
    }
    // Without this, an empty log folder would let the search above pass having checked nothing.
    EXPECT_GT(log_files, 0u);
    EXPECT_EQ(child->out().find(key), std::string::npos);
    EXPECT_EQ(child->err().find(key), std::string::npos);
}

int main(int argc, char** argv) { return testkit::run_tests_in_service_namespace(argc, argv, SERVICE_HOST, g_namespace); }
