// A private home for benchmarks: the four coding agents' folders and a ~/.claude.json of about
// a given size, shaped as the coding agent writes it (per-project history), with HOME set to it
// while the object lives.
#pragma once

#include "agent_skills/agent_skills.h"
#include "testing/rig.h"

#include <algorithm>
#include <filesystem>

namespace agent_skills_bench {

using agent_skills::Json;

// A private home with the four agents and a ~/.claude.json of about `bytes`.
struct Home {
    explicit Home(std::size_t bytes) {
        for (auto folder : {".claude", ".codex", ".cursor", ".config/opencode"}) std::filesystem::create_directories(home / folder);
        // Sized from a sample of 100 projects, as Claude Code writes it (two-space indentation).
        const std::size_t per_project = config(100).dump(2).size() / 100;
        testkit::write_file(home / ".claude.json", config(std::max<std::size_t>(1, bytes / per_project)).dump(2));
    }
    static Json config(std::size_t projects) {
        Json root = Json::object();
        root["numStartups"] = 412;
        Json all = Json::object();
        for (std::size_t i = 0; i < projects; ++i) {
            Json project = Json::object();
            project["allowedTools"] = Json::array({"Bash(git status)", "Edit", "Read"});
            project["history"] = Json::array();
            for (int h = 0; h < 8; ++h)
                project["history"].push_back({{"display", "refactor the parser of module " + std::to_string(h)},
                                              {"pastedContents", Json::object()}});
            project["lastCost"] = 0.4187 * static_cast<double>(i);
            project["hasTrustDialogAccepted"] = true;
            all["/home/me/src/project-" + std::to_string(i)] = std::move(project);
        }
        root["projects"] = std::move(all);
        root["mcpServers"] = {{"github", {{"type", "http"}, {"url", "https://api.example/mcp"}}}};
        return root;
    }
    testkit::TempDir dir;
    std::filesystem::path home = dir / "home";
    testkit::ScopedEnv env{testkit::EnvChanges{{"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}}};
};

} // namespace agent_skills_bench
