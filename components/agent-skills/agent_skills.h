// The coding agents whose configuration can hold the service's MCP server and whose skill folder
// can hold the service's skill: where each keeps them, the status the page shows per agent, and
// the install and remove that write them. Plain files below the user's home folder; no agent
// program is started or asked. Blocking file calls; any thread, one call at a time (the page's
// commands never overlap).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/expected.h"

namespace agent_skills {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
template <class T>
using Result = qrt::Expected<T, std::string>;

// Failure texts ("{}" filled in order).
inline constexpr std::string_view text_no_home = "Quelto could not find your home folder.";
inline constexpr std::string_view text_not_found = "{} was not found on this computer.";
inline constexpr std::string_view text_bad_address = "That is not a Quelto MCP address.";
inline constexpr std::string_view text_bad_key = "That is not a Quelto API key.";
inline constexpr std::string_view text_no_skill_md = "The skill is missing its SKILL.md.";
inline constexpr std::string_view text_unsafe_path = "Refusing to write {} outside the skill folder.";
inline constexpr std::string_view text_bad_install_path = "The skill install path is invalid.";
inline constexpr std::string_view text_read_failed = "Could not read {}: {}";
inline constexpr std::string_view text_unreadable_config =
    "Quelto could not read {} (it may contain comments), so it was left unchanged. Add the quelto server there by hand.";
// Codex: the TOML reader's report (where and why) in the second "{}".
inline constexpr std::string_view text_unreadable_toml =
    "Quelto could not read {} ({}), so it was left unchanged. Add the quelto server there by hand.";
inline constexpr std::string_view text_codex_unsafe_edit =
    "Quelto could not change {} without changing its other settings, so it was left unchanged. Add the quelto "
    "server there by hand.";
inline constexpr std::string_view text_not_object = "{} is not a JSON object, so Quelto left it alone.";
inline constexpr std::string_view text_unexpected_section = "{} has an unexpected {} section, so Quelto left it alone.";
inline constexpr std::string_view text_create_failed = "Could not create {}: {}";
inline constexpr std::string_view text_write_failed = "Could not write {}: {}";
inline constexpr std::string_view text_remove_failed = "Could not remove {}: {}";
inline constexpr std::string_view text_invalid_path = "Invalid path.";

enum class CodingAgent : std::uint8_t { claude_code, codex, cursor, opencode };
inline constexpr std::array<CodingAgent, 4> coding_agents = {CodingAgent::claude_code, CodingAgent::codex,
                                                             CodingAgent::cursor, CodingAgent::opencode};

std::string_view json_name(CodingAgent agent);
std::string_view display_name(CodingAgent agent);
std::optional<CodingAgent> agent_named(std::string_view json_name);

// One file of the skill: a relative path inside the skill folder ("/" between its parts).
struct SkillFile {
    std::string path;
    std::string content;
};

struct AgentSkillStatus {
    CodingAgent agent = CodingAgent::claude_code;
    bool detected = false;
    bool installed = false;
    std::string skill_path; // as text, ill-formed UTF-8 replaced
};

// {"agent","displayName","detected","installed","skillPath"}, in that order.
Json to_json(const AgentSkillStatus& status);

// HOME when it is set and absolute, else USERPROFILE by the same rule.
Result<fs::path> home_folder();

fs::path agent_home_dir(CodingAgent agent, const fs::path& home);
// Looks whether opencode's "opencode.jsonc" is a regular file; touches nothing else.
fs::path agent_config_path(CodingAgent agent, const fs::path& home);
fs::path agent_skill_dir(CodingAgent agent, const fs::path& home);

// Never fails: any file problem reads as not installed.
AgentSkillStatus agent_skill_status(CodingAgent agent, const fs::path& home);

// The four statuses in agent order, all under one home folder.
Result<std::vector<AgentSkillStatus>> agent_skills_list();

// Writes the server entry (address and bearer key) into the agent's configuration, then the
// skill's files into its skill folder, and answers the fresh status.
Result<AgentSkillStatus> install_agent_skill(CodingAgent agent, std::string_view mcp_url, std::string_view api_key,
                                             const std::vector<SkillFile>& files);

// Deletes the skill folder and takes the server entry out of the configuration.
Result<AgentSkillStatus> remove_agent_skill(CodingAgent agent);

// The checks of what the page sends.
bool is_mcp_address(std::string_view address);
bool is_api_key(std::string_view key);
bool is_safe_skill_path(std::string_view path);

// Strict JSON (no comments, no trailing commas, not empty), or the "could not read" text.
Result<Json> parse_agent_config(const fs::path& config, std::string_view text);
// The codex text without the service's server table and its sub-tables, lines ending "\n".
std::string strip_codex_server_table(std::string_view text);
// Takes "quelto" out of the object, the last entry moving into its place; whether it was there.
bool remove_server_entry(Json& object);
// Two-space pretty JSON with a final line feed; UTF-8 kept as it is.
std::string to_pretty_json(const Json& value);
std::string_view opencode_schema_value();

enum class FileKind : std::uint8_t {
    config, // a new file is private (0600); a symlink is written through, a dangling one fails
    skill,  // a new file gets the default mode; a symlink is replaced by the file
};
// Replaces `target` through the temporary sibling ".{name}.quelto-tmp" and a rename, creating
// missing folders; an existing file keeps its mode. The failure text, or nothing.
std::optional<std::string> write_file_atomic(const fs::path& target, std::string_view bytes,
                                             FileKind kind = FileKind::skill);

} // namespace agent_skills
