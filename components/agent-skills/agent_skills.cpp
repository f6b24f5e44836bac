// The agent table, the home folder, the paths, the status and the checks of what the page sends.
#include "agent_skills/agent_skills.h"

#include "agent_skills/detail/config_file.h"
#include "text/utf8.h"
#include "text/white_space.h"

#include <cstdlib>

namespace agent_skills {
namespace {

// The views point at string literals, so the names handed out by json_name and display_name stay
// valid for the whole run.
struct AgentInfo {
    std::string_view json_name;
    std::string_view display_name;
    std::string_view server_map; // JSON key of the server map; empty for codex
};

// Rows stand in the order of the CodingAgent values, because info() uses the enum value as the
// index: cursor is 2 and takes the third row. A new agent needs its row at the matching position.
constexpr std::array<AgentInfo, 4> agent_table = {{
    {"claude_code", "Claude Code", "mcpServers"},
    {"codex", "Codex", ""},
    {"cursor", "Cursor", "mcpServers"},
    {"opencode", "OpenCode", "mcp"},
}};

const AgentInfo& info(CodingAgent agent) { return agent_table[static_cast<std::size_t>(agent)]; }

using detail::codex_sub_table;
using detail::codex_table;

// An environment variable that names an absolute folder.
std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value fails here too, since its first character is the terminating zero.
    if (!value || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test comes first because the unsigned subtraction would wrap around for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "host" or "host:port" with a port of one to five digits up to 65535.
bool is_loopback_authority(std::string_view authority) {
    for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
        if (!starts_with(authority, host)) continue;
        std::string_view rest = authority.substr(host.size());
        if (rest.empty()) return true;
        // What follows the host must be a colon and one to five digits, so "localhost:" and
        // "localhost.example" both end here.
        if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
        // Five digits give at most 99999, so the sum cannot overflow before the range test: 65535
        // passes, 65536 does not.
        unsigned port = 0;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        return port <= 65535;
    }
    return false;
}

// Looks line by line for a table header instead of parsing the TOML. The main header must be the
// whole trimmed line, while a sub-table needs just its opening part, so "[mcp_servers.quelto.env]"
// counts but "[mcp_servers.quelto2]" does not.
bool codex_has_server(std::string_view text) {
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a line feed; the rest then becomes empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = qtext::trim_white_space(line);
        if (line == codex_table || starts_with(line, codex_sub_table)) return true;
    }
    return false;
}

// Reads the whole text strictly without building it (the status is asked for whenever the page
// lists the agents, and ~/.claude.json can hold megabytes): whether the root object's server map
// is an object with the key "quelto". A repeated key counts by its last value, as in a parse.
class ServerFinder : public nlohmann::json_sax<Json> {
public:
    explicit ServerFinder(std::string_view map_key) : m_map_key(map_key) {}
    bool found() const { return m_found; }

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return false; }
    // Depth counts open objects and arrays, the root being 1. In {"mcpServers":{"quelto":{}}} the
    // first key sets m_map_next, the object at depth 2 turns that into m_in_map, and the key
    // inside it sets m_found. The flag is used up here so that a later object is not taken for the
    // map.
    bool start_object(std::size_t) override {
        ++m_depth;
        if (m_depth == 2) m_in_map = m_map_next;
        m_map_next = false;
        return true;
    }
    bool end_object() override {
        if (m_depth == 2) m_in_map = false;
        --m_depth;
        return true;
    }
    // An array in the map's place clears the pending flag, so objects inside it are not searched.
    bool start_array(std::size_t) override {
        ++m_depth;
        return value();
    }
    bool end_array() override {
        --m_depth;
        return true;
    }
    bool key(string_t& key) override {
        // Forgetting an earlier find is what makes the last repeated map count: a second, empty
        // "mcpServers" turns the answer back to false.
        if (m_depth == 1 && key == m_map_key) {
            m_map_next = true;
            m_found = false;
        }
        // The depth test keeps out a "quelto" key nested inside another server's entry, where
        // m_in_map is still true.
        if (m_in_map && m_depth == 2 && key == "quelto") m_found = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Shared by scalars and arrays. Without the reset, {"mcpServers":1,"x":{"quelto":1}} would
    // have "x" searched as the server map.
    bool value() {
        m_map_next = false;
        return true;
    }

    std::string_view m_map_key;
    int m_depth = 0;
    bool m_map_next = false; // the value that comes next is the server map's
    bool m_in_map = false;
    bool m_found = false;
};

// Both halves are needed: the finder may have met the key before a syntax error further on, and
// such a text must not count. The last two arguments demand that nothing follows the root value
// and that comments are errors.
bool json_has_server(CodingAgent agent, std::string_view text) {
    ServerFinder finder(info(agent).server_map);
    return Json::sax_parse(text, &finder, Json::input_format_t::json, true, false) && finder.found();
}

} // namespace

std::string_view json_name(CodingAgent agent) { return info(agent).json_name; }
std::string_view display_name(CodingAgent agent) { return info(agent).display_name; }

// The match is exact and case-sensitive; an unknown name gives nothing.
std::optional<CodingAgent> agent_named(std::string_view name) {
    for (auto agent : coding_agents)
        if (json_name(agent) == name) return agent;
    return std::nullopt;
}

// Json is the ordered variant, which keeps insertion order, so the order of these assignments is
// the order of the output.
Json to_json(const AgentSkillStatus& status) {
    Json out = Json::object();
    out["agent"] = json_name(status.agent);
    out["displayName"] = display_name(status.agent);
    out["detected"] = status.detected;
    out["installed"] = status.installed;
    out["skillPath"] = status.skill_path;
    return out;
}

Result<fs::path> home_folder() {
    // An empty or relative value would put every path below the working folder.
    if (auto home = absolute_env("HOME")) return *home;
    if (auto profile = absolute_env("USERPROFILE")) return *profile;
    return qrt::unexpected(std::string(text_no_home));
}

fs::path agent_home_dir(CodingAgent agent, const fs::path& home) {
    switch (agent) {
    case CodingAgent::claude_code: return home / ".claude";
    case CodingAgent::codex: return home / ".codex";
    case CodingAgent::cursor: return home / ".cursor";
    case CodingAgent::opencode: break;
    }
    // An absolute XDG_CONFIG_HOME wins over the `home` passed in, so opencode's folder may lie
    // outside it.
    return absolute_env("XDG_CONFIG_HOME").value_or(home / ".config") / "opencode";
}

fs::path agent_config_path(CodingAgent agent, const fs::path& home) {
    switch (agent) {
    case CodingAgent::claude_code: return home / ".claude.json";
    case CodingAgent::codex: return agent_home_dir(agent, home) / "config.toml";
    case CodingAgent::cursor: return agent_home_dir(agent, home) / "mcp.json";
    case CodingAgent::opencode: break;
    }
    const fs::path folder = agent_home_dir(agent, home);
    std::error_code ec;
    // With both files present the .jsonc one is chosen. The error_code form makes a failed lookup
    // read as false instead of throwing, and the .json path returned then need not exist.
    if (fs::is_regular_file(folder / "opencode.jsonc", ec)) return folder / "opencode.jsonc";
    return folder / "opencode.json";
}

fs::path agent_skill_dir(CodingAgent agent, const fs::path& home) { return agent_home_dir(agent, home) / "skills" / "quelto"; }

// Installed needs both the skill's SKILL.md and the server entry in the configuration. The path
// and `detected` are filled in first, so the early returns still carry them.
AgentSkillStatus agent_skill_status(CodingAgent agent, const fs::path& home) {
    AgentSkillStatus status;
    status.agent = agent;
    status.skill_path = detail::path_text(agent_skill_dir(agent, home));
    std::error_code ec;
    status.detected = fs::is_directory(agent_home_dir(agent, home), ec);
    if (!fs::is_regular_file(agent_skill_dir(agent, home) / "SKILL.md", ec)) return status;
    auto text = detail::read_config(agent_config_path(agent, home));
    // Three cases end here as not installed: the read failed, the configuration is not a regular
    // file, or its bytes are not valid UTF-8.
    if (!text || !*text || !qtext::is_utf8(**text)) return status;
    status.installed = agent == CodingAgent::codex ? codex_has_server(**text) : json_has_server(agent, **text);
    return status;
}

// Fails just when no home folder is found; an agent that is absent still gets its entry, with
// `detected` false.
Result<std::vector<AgentSkillStatus>> agent_skills_list() {
    auto home = home_folder();
    if (!home) return qrt::unexpected(home.error());
    std::vector<AgentSkillStatus> list;
    for (auto agent : coding_agents) list.push_back(agent_skill_status(agent, *home));
    return list;
}

// Accepts https to any host, but plain http to the loopback hosts alone, and in both cases the
// address must end in "/mcp/me".
bool is_mcp_address(std::string_view address) {
    if (address.size() < 8) return false;
    const bool https = starts_with(address, "https://");
    if (!https && !starts_with(address, "http://localhost") && !starts_with(address, "http://127.0.0.1") &&
        !starts_with(address, "http://[::1]"))
        return false;
    if (!ends_with(address, "/mcp/me")) return false;
    if (address.find_first_of("\"\\") != std::string_view::npos || qtext::has_white_space(address)) return false;
    if (https) return true;
    // The prefix alone would let "http://localhost.example" or "http://localhost@example" send
    // the key in clear text to another host.
    std::string_view rest = address.substr(7);
    return is_loopback_authority(rest.substr(0, rest.find_first_of("/?#")));
}

bool is_api_key(std::string_view key) {
    constexpr std::string_view prefix = "quelto_";
    // At least one character must follow the prefix.
    if (key.size() < prefix.size() + 1 || !starts_with(key, prefix)) return false;
    for (char c : key.substr(prefix.size()))
        if (!is_ascii_alnum(c)) return false;
    return true;
}

// Checks the path part by part against a short list of allowed characters, which also shuts out
// colons, spaces and non-ASCII bytes. "docs/a.md" passes; "docs/../a.md" does not.
bool is_safe_skill_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
    while (true) {
        auto slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        // The empty case covers doubled slashes and a trailing one: "docs/" leaves an empty last
        // part after the slash is removed.
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part)
            if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

std::string_view opencode_schema_value() { return "https://opencode.ai/config.json"; }

namespace detail {

std::string_view server_map_key(CodingAgent agent) { return info(agent).server_map; }

std::string path_text(const fs::path& path) { return qtext::lossy_utf8(path.native()); }

} // namespace detail

} // namespace agent_skills
