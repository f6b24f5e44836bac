// Install and remove: the edits of the agents' configuration files and the skill's files.
#include "agent_skills/agent_skills.h"

#include "agent_skills/detail/config_file.h"
#include "fsutil/fsutil.h"
#include "text/fill.h"
#include "text/utf8.h"
#include "text/white_space.h"

#include <algorithm>
#include <unordered_map>
#include <cerrno>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

namespace agent_skills {
namespace {

using qtext::fill;
using detail::codex_sub_table;
using detail::codex_table;
using detail::path_text;

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string unreadable(const fs::path& config) { return fill(text_unreadable_config, {path_text(config)}); }

// What tells that a file changed between two looks at it.
struct Stamp {
    // A path that is missing or is no regular file keeps these defaults, so two such stamps
    // compare equal: a configuration absent at both looks counts as unchanged.
    bool regular = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtime_sec = 0;
    long mtime_nsec = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return {};
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// stat follows links, so a linked configuration is stamped by the file it leads to, and a rewrite
// of that file shows.
Stamp stamp_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? stamp_of(st) : Stamp{};
}

struct ConfigRead {
    // Unset when there was no regular file to read, and an empty string when the file exists but
    // holds nothing. remove_edit relies on the difference: it skips the first and parses the
    // second.
    std::optional<std::string> text;
    Stamp stamp;
};

Result<ConfigRead> read_with_stamp(const fs::path& path) {
    struct stat st {};
    // Not there, or no regular file (a folder, a FIFO that would block the read): no old text.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ConfigRead{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto failed = [&](int err) { return qrt::unexpected(fill(text_read_failed, {path_text(path), os_text(err)})); };
    if (fd < 0) return failed(errno);
    ConfigRead read;
    std::string text;
    int err = 0;
    // The stamp comes from the open descriptor, so it belongs to the file whose bytes are read
    // even if the path is replaced after the stat above. It is taken before the first read, so
    // that a write during the reading makes the later comparison fail.
    if (::fstat(fd, &st) != 0) err = errno;
    read.stamp = stamp_of(st);
    char buffer[65536];
    while (err == 0) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read before it delivers bytes; that is retried, while a
        // result of 0 is the end of the file and leaves err at 0.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (err != 0) return failed(err);
    if (!qtext::is_utf8(text))
        return qrt::unexpected(fill(text_read_failed, {path_text(path), "the file is not valid UTF-8"}));
    read.text = std::move(text);
    return read;
}

// The name is fixed for a given file, so a later run meets the leftover of a killed one under the
// same name instead of adding another. "config.toml" gives ".config.toml.quelto-tmp", and
// ".claude.json" gives "..claude.json.quelto-tmp" with two dots.
std::string temporary_name(const fs::path& replaced) {
    const std::string name = replaced.filename().native();
    const bool normal = !name.empty() && name != "." && name != ".." && qtext::is_utf8(name);
    return "." + (normal ? name : std::string("file")) + ".quelto-tmp";
}

// write_file_atomic; `canceled` tells that `before_rename` stopped the write.
std::optional<std::string> replace_file(const fs::path& target, std::string_view bytes, FileKind kind,
                                        std::function<bool(const fs::path&)> before_rename, bool& canceled) {
    canceled = false;
    // Checked before the disk is touched: "/" has no file name and a bare "a.json" has no parent
    // path, so both are refused.
    if (target.empty() || !target.has_filename() || !target.has_parent_path()) return std::string(text_invalid_path);
    const fs::path parent = target.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fill(text_create_failed, {path_text(parent), ec.message()});
    fsutil::ReplaceOptions options;
    // A new configuration holds the API key, so its owner alone may read it. Skill files ask for
    // 0666 and the umask narrows that: 022 gives 0644.
    options.new_file_mode = kind == FileKind::config ? 0600 : 0666;
    options.links = kind == FileKind::config ? fsutil::Links::follow_existing : fsutil::Links::replace;
    options.temporary_name = temporary_name;
    // The commands run on the main thread; the rename alone keeps readers from a half file.
    options.flush = false;
    options.before_rename = std::move(before_rename);
    ec = fsutil::write_file_atomically(target, bytes, options);
    // A stop by before_rename comes back as this error code. It goes into the flag and not into a
    // failure text, so that edit_config_file can tell "try again" from "could not write".
    if (ec == std::errc::operation_canceled) {
        canceled = true;
        return std::nullopt;
    }
    if (ec) return fill(text_write_failed, {path_text(target), ec.message()});
    return std::nullopt;
}

// The table, or what the reader reported (where and why).
Result<toml::table> parse_toml(std::string_view text) {
    auto report = [](const toml::parse_error& error) {
        const auto& at = error.source().begin;
        return fill("line {}, column {}: {}",
                    {std::to_string(at.line), std::to_string(at.column), std::string(error.description())});
    };
#if TOML_EXCEPTIONS
    // toml++ throws or returns a result object depending on this build setting; both branches give
    // callers the same Result.
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& error) {
        return qrt::unexpected(report(error));
    }
#else
    auto result = toml::parse(text);
    if (!result) return qrt::unexpected(report(result.error()));
    return std::move(result).table();
#endif
}

bool has_quelto_server(const toml::table& table) {
    const auto* servers = table.get_as<toml::table>("mcp_servers");
    return servers && servers->contains("quelto");
}

// The document as Codex reads it, less the service's server (and the server map it leaves
// empty), in one canonical text: comparing texts also holds for values that never equal
// themselves (nan).
std::string without_quelto_server(toml::table table) {
    // The lookup gives null when the key is absent or holds something other than a table, and the
    // document then stays as it is. Dropping an emptied map matters for a first install: "a = 1"
    // and the same text with the server's table appended both come down to "a = 1".
    if (auto* servers = table.get_as<toml::table>("mcp_servers")) {
        servers->erase("quelto");
        if (servers->empty()) table.erase("mcp_servers");
    }
    std::ostringstream out;
    out << toml::toml_formatter(table);
    return out.str();
}

// The codex edits are made line by line, and a line rule cannot know TOML's multi-line strings
// or other spellings of the server's header. So an edit stands only when the reader sees the
// new text as the old one with the server added or taken out, and nothing else changed.
std::optional<std::string> codex_edit_failure(const fs::path& config, std::optional<std::string_view> old_text,
                                              std::string_view new_text, bool server_wanted) {
    // A missing file is compared as an empty document. An old text that does not parse is reported
    // with its position, since the user can mend that place.
    auto old_table = parse_toml(old_text.value_or(""));
    if (!old_table) return fill(text_unreadable_toml, {path_text(config), old_table.error()});
    auto new_table = parse_toml(new_text);
    // The order counts: has_quelto_server must look at the new table before the next operand moves
    // it away.
    if (!new_table || has_quelto_server(*new_table) != server_wanted ||
        without_quelto_server(*std::move(new_table)) != without_quelto_server(*std::move(old_table)))
        return fill(text_codex_unsafe_edit, {path_text(config)});
    return std::nullopt;
}

// The values go into TOML strings without escaping. That rests on install_agent_skill checking
// them first with is_mcp_address and is_api_key, so a new caller must do the same.
std::string codex_entry(std::string_view url, std::string_view key) {
    return fill("[mcp_servers.quelto]\nurl = \"{}\"\nhttp_headers = { \"Authorization\" = \"Bearer {}\" }\n", {url, key});
}

// Json keeps insertion order, so the order of these assignments is the order of the keys in the
// file. Cursor gets neither "type" nor "enabled".
Json json_entry(CodingAgent agent, std::string_view url, std::string_view key) {
    Json headers = Json::object();
    headers["Authorization"] = "Bearer " + std::string(key);
    Json entry = Json::object();
    if (agent == CodingAgent::claude_code) entry["type"] = "http";
    if (agent == CodingAgent::opencode) entry["type"] = "remote";
    entry["url"] = url;
    entry["headers"] = std::move(headers);
    if (agent == CodingAgent::opencode) entry["enabled"] = true;
    return entry;
}

// Builds the same value as Json::parse, in linear time: the ordered object's own insertion
// looks for the key in every earlier entry, so a configuration with thousands of keys in one
// object (Claude Code's per-project history) took seconds. A repeated key keeps its first
// place and takes the last value, as with Json::parse.
class OrderedBuilder : public nlohmann::json_sax<Json> {
public:
    explicit OrderedBuilder(Json& root) : m_root(root) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t&) override { return false; } // JSON text has none
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Appends through the vector that the ordered object is built on, which skips its search for
    // the key. For {"k":1,"j":2,"k":3} the index gets k at 0 and j at 1; the second k finds 0, so
    // 3 replaces 1 and the result is {"k":3,"j":2}.
    bool key(string_t& key) override {
        Level& level = m_stack.back();
        auto& entries = static_cast<Json::object_t::Container&>(level.value->get_ref<Json::object_t&>());
        // The map stores positions and not pointers, because the vector may move its entries as it
        // grows. try_emplace copies the key, so it can still be moved into the entry below.
        auto [at, fresh] = level.keys.try_emplace(key, entries.size());
        if (fresh) entries.emplace_back(std::move(key), nullptr);
        m_slot = &entries[at->second].second;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Level {
        // Points into the parent container. It stays valid while this level is open, because the
        // parent gets no new entry until the child is closed.
        Json* value;
        std::unordered_map<std::string, std::size_t> keys; // objects only
    };

    // Where a value read now goes.
    Json* place(Json value) {
        // Nothing is open yet, so this is the outermost value, which may also be a plain "text" or
        // 17.
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& parent = *m_stack.back().value;
        if (parent.is_array()) {
            auto& items = parent.get_ref<Json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *m_slot = std::move(value);
        return m_slot;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
    bool open(Json container) {
        // place runs before the push, so the new container is put into its parent and not into
        // itself.
        m_stack.push_back({place(std::move(container)), {}});
        return true;
    }
    bool close() {
        m_stack.pop_back();
        return true;
    }

    Json& m_root;
    std::vector<Level> m_stack;
    // Set by key() and used by the value that follows it. Keys of a nested object overwrite it,
    // which does no harm: the outer slot is filled by then, and the outer object's next event is
    // another key or its end.
    Json* m_slot = nullptr;
};

using EditResult = Result<std::optional<std::string>>;

// Gives the whole new text of the configuration, or a failure; unlike remove_edit it does not
// answer "nothing to write". A codex text is edited by lines and then verified, while the other
// agents' files are parsed, changed and printed again.
EditResult install_edit(CodingAgent agent, const fs::path& config, const std::optional<std::string>& old_text,
                        std::string_view url, std::string_view key) {
    if (agent == CodingAgent::codex) {
        std::string text = strip_codex_server_table(old_text.value_or(""));
        // One blank line parts the block from what precedes it. The strip has removed trailing
        // blank lines, so a repeated install gives the same bytes.
        if (!text.empty()) text += "\n";
        text += codex_entry(url, key);
        if (auto failure = codex_edit_failure(config, old_text, text, true)) return qrt::unexpected(std::move(*failure));
        return std::optional(std::move(text));
    }
    Json root = Json::object();
    if (!old_text || qtext::trim_white_space(*old_text).empty()) {
        if (agent == CodingAgent::opencode) root["$schema"] = opencode_schema_value();
    } else {
        auto parsed = parse_agent_config(config, *old_text);
        if (!parsed) return qrt::unexpected(parsed.error());
        if (!parsed->is_object()) return qrt::unexpected(fill(text_not_object, {path_text(config)}));
        root = std::move(*parsed);
    }
    // A section of another type is refused and not overwritten. The iterator is not used after an
    // insertion, which may move the entries; the last assignment looks the map up again. There an
    // existing "quelto" keeps its place and a new one goes to the end.
    const std::string map_key(detail::server_map_key(agent));
    auto map = root.find(map_key);
    if (map == root.end()) root[map_key] = Json::object();
    else if (!map->is_object()) return qrt::unexpected(fill(text_unexpected_section, {path_text(config), map_key}));
    root[map_key]["quelto"] = json_entry(agent, url, key);
    return std::optional(to_pretty_json(root));
}

// An empty optional means that nothing needs writing, and edit_config_file then leaves the file
// alone. That is the answer for a missing file, a root that is no object, or a server map without
// the entry.
EditResult remove_edit(CodingAgent agent, const fs::path& config, const std::optional<std::string>& old_text) {
    if (!old_text) return std::optional<std::string>();
    if (agent == CodingAgent::codex) {
        std::string text = strip_codex_server_table(*old_text);
        // The strip also normalises line ends and trailing blank lines, so a text without the
        // server's table can still differ here and be rewritten: "a = 1\r\n" becomes "a = 1\n".
        if (text == *old_text) return std::optional<std::string>();
        if (auto failure = codex_edit_failure(config, *old_text, text, false))
            return qrt::unexpected(std::move(*failure));
        return std::optional(std::move(text));
    }
    auto root = parse_agent_config(config, *old_text);
    if (!root) return qrt::unexpected(root.error());
    if (!root->is_object()) return std::optional<std::string>();
    auto map = root->find(std::string(detail::server_map_key(agent)));
    if (map == root->end() || !map->is_object() || !remove_server_entry(*map)) return std::optional<std::string>();
    std::string text = to_pretty_json(*root);
    if (text == *old_text) return std::optional<std::string>();
    return std::optional(std::move(text));
}

} // namespace

namespace detail {

Result<std::optional<std::string>> read_config(const fs::path& path) {
    auto read = read_with_stamp(path);
    if (!read) return qrt::unexpected(read.error());
    return std::move(read->text);
}

// Reads, edits and replaces the file, and returns a text only on failure. If the file's stamp has
// changed just before the rename, the write is dropped and the edit is made again on the fresh
// text.
std::optional<std::string> edit_config_file(const fs::path& path, const ConfigEdit& edit,
                                            const BeforeRename& before_rename) {
    for (int attempt = 0;; ++attempt) {
        auto read = read_with_stamp(path);
        if (!read) return read.error();
        auto edited = edit(read->text);
        if (!edited) return edited.error();
        if (!*edited) return std::nullopt;
        std::function<bool(const fs::path&)> unchanged;
        // One fresh edit is enough: after it, the last rename wins as it always would.
        if (attempt == 0)
            unchanged = [&](const fs::path&) {
                // The hook runs before the comparison, so a change it makes to the file is
                // noticed.
                if (before_rename) before_rename();
                return stamp_of(path) == read->stamp;
            };
        bool canceled = false;
        auto failure = replace_file(path, **edited, FileKind::config, unchanged, canceled);
        if (!canceled) return failure;
    }
}

} // namespace detail

std::optional<std::string> write_file_atomic(const fs::path& target, std::string_view bytes, FileKind kind) {
    bool canceled = false;
    return replace_file(target, bytes, kind, {}, canceled);
}

// Strict JSON: the last two arguments demand that nothing follows the value and that comments are
// errors. The partly built root is dropped on failure, and the caller gets one text whatever the
// parser disliked.
Result<Json> parse_agent_config(const fs::path& config, std::string_view text) {
    Json root;
    OrderedBuilder builder(root);
    if (!Json::sax_parse(text, &builder, Json::input_format_t::json, true, false)) return qrt::unexpected(unreadable(config));
    return root;
}

// Each line whose trimmed text starts with "[" decides anew whether the lines from there on belong
// to the server's table, so a sub-table keeps the skipping on and another header ends it. Comments
// between the headers go with the table.
std::string strip_codex_server_table(std::string_view text) {
    std::vector<std::string_view> kept;
    bool inside = false;
    while (true) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A carriage return is dropped only in front of a line feed: "a\r\nb\r" gives the lines
        // "a" and "b\r".
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmed = qtext::trim_white_space(line);
        if (trimmed.starts_with("[")) inside = trimmed == codex_table || trimmed.starts_with(codex_sub_table);
        if (!inside) kept.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!kept.empty() && qtext::trim_white_space(kept.back()).empty()) kept.pop_back();
    std::string out;
    for (auto line : kept) {
        out += line;
        out += '\n';
    }
    return out;
}

// Fills the gap with the last entry instead of shifting the rest. With a, quelto, b, c the entry
// is at 1 and the last is 3: the new object gets a, then c in the gap, then b, and stops. The
// values are moved, not copied.
bool remove_server_entry(Json& object) {
    auto found = object.find("quelto");
    if (found == object.end()) return false;
    const auto at = static_cast<std::size_t>(std::distance(object.begin(), found));
    const std::size_t last = object.size() - 1;
    Json out = Json::object();
    std::size_t i = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++i) {
        // Tested before the gap, so when "quelto" is itself the last entry the copy simply ends.
        if (i == last) break;
        if (i == at) {
            auto tail = std::prev(object.end());
            out[tail.key()] = std::move(tail.value());
        } else {
            out[it.key()] = std::move(it.value());
        }
    }
    object = std::move(out);
    return true;
}

std::string to_pretty_json(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

// The checks come first and write nothing. The configuration goes before the skill's files, so a
// configuration that cannot be edited leaves no skill folder behind.
Result<AgentSkillStatus> install_agent_skill(CodingAgent agent, std::string_view mcp_url, std::string_view api_key,
                                             const std::vector<SkillFile>& files) {
    auto home = home_folder();
    if (!home) return qrt::unexpected(home.error());
    std::error_code ec;
    if (!fs::is_directory(agent_home_dir(agent, *home), ec))
        return qrt::unexpected(fill(text_not_found, {display_name(agent)}));
    if (!is_mcp_address(mcp_url)) return qrt::unexpected(std::string(text_bad_address));
    if (!is_api_key(api_key)) return qrt::unexpected(std::string(text_bad_key));
    // The path must match exactly; "docs/SKILL.md" does not count.
    if (std::none_of(files.begin(), files.end(), [](const SkillFile& f) { return f.path == "SKILL.md"; }))
        return qrt::unexpected(std::string(text_no_skill_md));
    for (const auto& file : files)
        if (!is_safe_skill_path(file.path)) return qrt::unexpected(fill(text_unsafe_path, {file.path}));

    const fs::path config = agent_config_path(agent, *home);
    auto failure = detail::edit_config_file(
        config, [&](const std::optional<std::string>& old) { return install_edit(agent, config, old, mcp_url, api_key); });
    if (failure) return qrt::unexpected(std::move(*failure));

    const fs::path skill_dir = agent_skill_dir(agent, *home);
    for (const auto& file : files) {
        const fs::path target = skill_dir / file.path;
        if (!target.has_parent_path()) return qrt::unexpected(std::string(text_bad_install_path));
        fs::create_directories(target.parent_path(), ec);
        if (ec) return qrt::unexpected(fill(text_create_failed, {path_text(target.parent_path()), ec.message()}));
        if (auto write_failure = write_file_atomic(target, file.content, FileKind::skill))
            return qrt::unexpected(std::move(*write_failure));
    }
    return agent_skill_status(agent, *home);
}

// The skill folder goes first, then the configuration entry. Neither has to exist, and the agent
// need not be installed, so removing twice succeeds.
Result<AgentSkillStatus> remove_agent_skill(CodingAgent agent) {
    auto home = home_folder();
    if (!home) return qrt::unexpected(home.error());
    // A link in place of the folder, or inside it, goes itself; what it leads to stays.
    const fs::path skill_dir = agent_skill_dir(agent, *home);
    std::error_code ec;
    // The status of the link itself is asked for, so a link that leads nowhere is still found and
    // removed.
    if (fs::exists(fs::symlink_status(skill_dir, ec))) {
        fs::remove_all(skill_dir, ec);
        if (ec) return qrt::unexpected(fill(text_remove_failed, {path_text(skill_dir), ec.message()}));
    }
    const fs::path config = agent_config_path(agent, *home);
    auto failure = detail::edit_config_file(
        config, [&](const std::optional<std::string>& old) { return remove_edit(agent, config, old); });
    if (failure) return qrt::unexpected(std::move(*failure));
    return agent_skill_status(agent, *home);
}

} // namespace agent_skills
