// The page bridge: commands from pages (calls answered exactly once from any thread),
// the grant check that runs before any handler, channels that stream JSON or bytes from
// native code to one page, and events between native code and pages.
//
// Transport: every web view gets `window.__QUELTO_IPC__` (top frame only) and a script
// message handler with reply that only the bridge's own script world can reach, so frames
// and page scripts never hand WebKit objects to convert on the main thread. Calls carry a
// per-process random key; messages without it are dropped. Who calls (window, page, key,
// command) is decided before the arguments are read; large arguments are read on a worker,
// and the window's later calls wait behind them, so calls run in the order sent. Native-to-page traffic (channel messages and events) is queued per web view
// and handed over in batches as the answer to the page's one outstanding "pull" message.
// Script messages carry only JSON-like values, so bytes travel as Base64 text, encoded once.
#pragma once

// Only declared here: a unit that builds, reads or passes JSON values includes
// <nlohmann/json.hpp> itself.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/application.h"

namespace shell {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view channel_prefix = "__CHANNEL__:";
inline constexpr std::string_view acl_refusal_prefix = "Command ";
inline constexpr std::string_view acl_refusal_suffix = " not allowed by ACL";
inline constexpr std::string_view dropped_call_text = "the command ended without an answer";
inline constexpr std::string_view replaced_page_text = "the page is no longer shown";
inline constexpr std::string_view failed_call_text = "the command failed";
// Logged (at most once a second per window) when a page that does not pull loses queued
// messages: fields window, channel or event and listener, dropped (since the last line), total.
inline constexpr std::string_view log_outbox_dropped = "page_outbox_dropped";

// What a page may send: the text of a call's arguments (JSON, or Base64 for bytes) is refused
// above this size, and objects and arrays nested deeper than this.
inline constexpr std::size_t max_payload_bytes = 16 * 1024 * 1024;
inline constexpr std::size_t max_args_depth = 128;

// Why a call's arguments were refused; args_error_text gives the page's text.
enum class ArgsError { not_object, not_unicode, too_deep, too_large };
std::string args_error_text(std::string_view command, ArgsError error);

// A call's arguments from the page's JSON text, in time linear in its size. Keys keep their
// first position; a repeated key takes the last value.
std::variant<Json, ArgsError> parse_call_args(std::string_view text);

namespace detail {
struct CallReply;
struct PageBridge;
} // namespace detail

// A native handle to a page channel. Sending never blocks and never fails: a channel whose
// page went away (closed, navigated) drops what it is given. Any thread.
class Channel {
public:
    Channel() = default;
    std::uint32_t id() const { return m_id; }
    void send(const Json& message) const;
    void send_bytes(std::string bytes) const; // the buffer is moved into the queue, not copied
    // Whether the page that made the channel is still the one shown.
    bool connected() const;

private:
    friend class Call;
    Channel(std::weak_ptr<detail::PageBridge> bridge, std::string page, std::uint32_t id)
        : m_bridge(std::move(bridge)), m_page(std::move(page)), m_id(id) {}
    std::weak_ptr<detail::PageBridge> m_bridge;
    std::string m_page;
    std::uint32_t m_id = 0;
};

// The JSON text a page receives: compact, with invalid UTF-8 inside strings replaced by
// U+FFFD (device names and paths are bytes, not always UTF-8). Every answer, channel message
// and event goes through it.
std::string page_json(const Json& value);
// A failure text as a page receives it: invalid UTF-8 replaced by U+FFFD.
std::string page_text(std::string_view text);

// Parses "__CHANNEL__:" followed by a 32-bit decimal number (an optional "+" allowed).
std::optional<std::uint32_t> parse_channel_ref(std::string_view text);

// One command from a page. Copies share one answer path: the first answer wins, later ones
// are ignored, and when the last copy goes without an answer the page gets
// `dropped_call_text`. `resolve`/`reject` may be called from any thread.
class Call {
public:
    Call(std::string command, std::variant<Json, std::string> payload, std::string window_label, std::string url,
         AppHandle app, std::shared_ptr<detail::CallReply> reply, std::weak_ptr<detail::PageBridge> bridge,
         std::string page);

    // A call made by native code (tests, benchmarks): `answer` receives the one answer, on
    // the answering thread (ok with JSON text, or the failure text).
    static Call native(std::string command, std::variant<Json, std::string> payload, std::string window_label,
                       std::string url, AppHandle app, std::function<void(bool ok, std::string text)> answer);

    const std::string& command() const { return m_command; }
    bool has_bytes() const;
    const Json& json() const; // an empty object for a bytes payload
    const std::string& bytes() const; // empty for a JSON payload
    const std::string& window_label() const { return m_label; }
    const std::string& url() const { return m_url; }
    const AppHandle& app() const { return m_app; }

    void resolve(const Json& value) const;
    void reject(std::string_view text) const;
    bool answered() const;

    // The channel a page passed as an argument, bound to the calling page.
    Channel channel(std::uint32_t id) const { return Channel(m_bridge, m_page, id); }

private:
    std::string m_command;
    std::shared_ptr<const std::variant<Json, std::string>> m_payload; // shared by copies, never changed
    std::string m_label;
    std::string m_url;
    AppHandle m_app;
    std::shared_ptr<detail::CallReply> m_reply;
    std::weak_ptr<detail::PageBridge> m_bridge;
    std::string m_page;
};

// Command grants: which window label and page may call which command key.
struct GrantEntry {
    enum class Origin { local, remote };
    std::string window;      // a window label, matched exactly
    Origin origin = Origin::local;
    std::string url_pattern; // for remote: "https://HOST/*" or "https://*.HOST/*"
};

class CommandGrants {
public:
    void allow(std::string key, GrantEntry entry) { m_allowed[std::move(key)].push_back(std::move(entry)); }
    bool allows(std::string_view key, std::string_view window_label, std::string_view page_url) const;
    const std::map<std::string, std::vector<GrantEntry>, std::less<>>& table() const { return m_allowed; }

private:
    std::map<std::string, std::vector<GrantEntry>, std::less<>> m_allowed;
};

// Whether a page URL matches one of the two remote pattern forms.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// The application's command handler: takes the call when the name is one of its commands
// (and answers it, now or later), or gives false.
using CommandHandler = std::function<bool(Call call)>;

// Installs the bridge on every web view the application creates from now on. Main thread,
// before the first window. `check_app_commands`: program commands go through the grants too.
void install_page_bridge(const AppHandle& app, CommandGrants grants, CommandHandler handler,
                         bool check_app_commands = true);

// The bridge script, for documentation and tests.
std::string_view page_bridge_script_template();

// Events. Native listeners run on the emitting thread.
using EventHandler = std::function<void(const std::string& event, const Json& payload)>;
std::uint64_t listen(const AppHandle& app, std::string event, EventHandler handler);
void unlisten(const AppHandle& app, std::uint64_t id);
void emit(const AppHandle& app, const std::string& event, const Json& payload);
void emit_to(const AppHandle& app, const std::string& label, const std::string& event, const Json& payload);

} // namespace shell
