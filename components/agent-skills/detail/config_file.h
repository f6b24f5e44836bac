// One edit of an agent's configuration file: read, edit, write through a temporary, and just
// before the rename a second look at the file; when it changed meanwhile (agents rewrite their
// own configuration often) the edit runs once more on the fresh text, so neither side's change
// is lost. Kept as one function over small file steps so that a test can change the file
// between the read and the rename.
#pragma once

#include "agent_skills/agent_skills.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace agent_skills::detail {

// The old text (nothing when the file is not a regular file) to the new text, nothing to leave
// the file as it is, or a failure that ends the edit.
using ConfigEdit = std::function<Result<std::optional<std::string>>(const std::optional<std::string>& old_text)>;

// Test hook: runs after the temporary is written, before the file is looked at again.
using BeforeRename = std::function<void()>;

// The failure text, or nothing.
std::optional<std::string> edit_config_file(const fs::path& path, const ConfigEdit& edit,
                                            const BeforeRename& before_rename = {});

// The file's whole text when it is a regular file (links followed), nothing when it is not; or
// the "Could not read" text.
Result<std::optional<std::string>> read_config(const fs::path& path);

// The JSON key of the agent's server map ("mcp", "mcpServers"); empty for codex.
std::string_view server_map_key(CodingAgent agent);

// The lines that open the codex server's table and its sub-tables in config.toml.
inline constexpr std::string_view codex_table = "[mcp_servers.quelto]";
inline constexpr std::string_view codex_sub_table = "[mcp_servers.quelto.";

// Path text for messages and results: ill-formed UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path);

} // namespace agent_skills::detail
