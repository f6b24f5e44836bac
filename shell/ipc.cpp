#include "shell/ipc.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <random>

#include "shell/detail/app_core.h"
#include "shell/detail/outbox.h"
#include "log/log.h"
#include "runtime/callback.h"
#include "text/utf8.h"

namespace shell {

namespace detail {
extern const std::string_view bridge_script;
extern const std::string_view relay_script;
}

namespace {
constexpr std::string_view log_target = "shell::ipc";
constexpr const char* handler_name = "__quelto_ipc";
constexpr std::string_view key_placeholder = "@KEY@";
constexpr std::string_view limit_placeholder = "@LIMIT@";
// The script world of the bridge's relay: the only one where the message handler exists.
constexpr const char* bridge_world = "quelto-bridge";

constexpr std::string_view cmd_listen = "plugin:event|listen";
constexpr std::string_view cmd_unlisten = "plugin:event|unlisten";
constexpr std::string_view cmd_emit = "plugin:event|emit";
constexpr std::string_view cmd_emit_to = "plugin:event|emit_to";
constexpr std::string_view cmd_start_dragging = "plugin:window|start_dragging";
constexpr std::string_view cmd_toggle_maximize = "plugin:window|internal_toggle_maximize";
constexpr std::string_view cmd_notification_granted = "plugin:notification|is_permission_granted";

std::string random_key() {
    std::random_device rd;
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (int i = 0; i < 32; ++i) key += digits[rd() % 16];
    return key;
}

// One message of the relay: the JSON array [key, kind, page id, command], a line break, then
// the payload. Kinds: "pull", "a" (JSON arguments), "b" (bytes as Base64 text) and "o" (a
// payload over the limit, left out).
constexpr std::string_view kind_pull = "pull";
constexpr std::string_view kind_bytes = "b";
constexpr std::string_view kind_over_limit = "o";

struct RelayMessage {
    std::string key, kind, page, command, payload;
};

std::optional<RelayMessage> read_message(JSCValue* value) {
    if (!jsc_value_is_string(value)) return std::nullopt;
    char* s = jsc_value_to_string(value);
    std::string text = s ? s : "";
    g_free(s);
    auto cut = text.find('\n');
    if (cut == std::string::npos) return std::nullopt;
    Json head = Json::parse(std::string_view(text).substr(0, cut), nullptr, false);
    if (!head.is_array() || head.size() < 3 || head.size() > 4) return std::nullopt;
    for (const auto& field : head)
        if (!field.is_string()) return std::nullopt;
    RelayMessage m{head[0].get<std::string>(), head[1].get<std::string>(), head[2].get<std::string>(),
                   head.size() > 3 ? head[3].get<std::string>() : std::string(), {}};
    text.erase(0, cut + 1);
    m.payload = std::move(text);
    return m;
}

// The context every value handed back to a page is made in: the one WebKit gave the newest
// message. WebKit drops the context of its messages after some idle seconds and makes another
// for the next message; answers built in any other context (an earlier message's, kept by a
// pull that waited, or one of our own) made the program die in WebKit's allocator a moment
// later. Main thread.
JSCContext* g_message_context = nullptr;

void note_message_context(JSCContext* context) {
    if (context == g_message_context) return;
    JSCContext* previous = g_message_context;
    g_message_context = JSC_CONTEXT(g_object_ref(context));
    if (previous) g_object_unref(previous);
}

// Every answer follows a message, which noted its context first.
JSCContext* answer_context() { return g_message_context; }
} // namespace

namespace detail {

// The answer path of one call. Answers go to WebKit on the main thread.
struct CallReply {
    WebKitScriptMessageReply* reply;
    std::atomic<bool> answered{false};

    std::function<void(bool ok, std::string text)> sink; // native callers instead of a page

    explicit CallReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    explicit CallReply(std::function<void(bool, std::string)> s) : reply(nullptr), sink(std::move(s)) {}
    ~CallReply() {
        if (!answered.exchange(true)) finish(false, std::string(dropped_call_text));
        else release();
    }
    CallReply(const CallReply&) = delete;
    CallReply& operator=(const CallReply&) = delete;

    bool answer(bool ok, std::string text) {
        if (answered.exchange(true)) return false;
        finish(ok, std::move(text));
        return true;
    }

private:
    void release() {
        if (!reply) return;
        WebKitScriptMessageReply* r = reply;
        reply = nullptr;
        auto drop = [r] { webkit_script_message_reply_unref(r); };
        if (is_main_thread()) drop();
        else post(drop);
    }
    void finish(bool ok, std::string text) {
        if (sink) {
            auto s = std::move(sink);
            sink = nullptr;
            s(ok, std::move(text));
            return;
        }
        WebKitScriptMessageReply* r = reply;
        reply = nullptr;
        if (!r) return;
        auto deliver = [r, ok, text = std::move(text)] {
            if (ok) {
                GBytes* bytes = g_bytes_new_static(text.data(), text.size());
                JSCValue* value = jsc_value_new_string_from_bytes(answer_context(), bytes);
                g_bytes_unref(bytes);
                webkit_script_message_reply_return_value(r, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(r, text.c_str());
            }
            webkit_script_message_reply_unref(r);
        };
        if (is_main_thread()) deliver();
        else post(std::move(deliver));
    }
};

// A call judged by who made it, waiting for its arguments to be read (on a worker when large).
struct PendingCall {
    std::string command, uri, page;
    std::shared_ptr<CallReply> reply;
    std::optional<std::variant<std::variant<nlohmann::ordered_json, std::string>, ArgsError>> payload;
};

struct PageBridge : std::enable_shared_from_this<PageBridge> {
    std::weak_ptr<WindowImpl> window;
    std::string label;

    std::mutex mutex;
    std::string page; // the page now shown (its random id)
    Outbox outbox;
    bool pull_waiting = false;    // the page has a pull outstanding (mirrors `pull`)
    bool flush_posted = false;
    bool report_scheduled = false; // a drop report is due on the main thread
    std::map<std::uint32_t, std::string> page_listeners; // listener id -> event
    static constexpr std::size_t max_retired = 64;
    std::deque<std::string> retired; // pages that were replaced, oldest first

    // Main thread only.
    WebKitScriptMessageReply* pull = nullptr;
    // Calls in the order the page sent them, once one of them is read on a worker.
    std::deque<std::shared_ptr<PendingCall>> calls;

    std::shared_ptr<AppCore> app() const {
        auto w = window.lock();
        return w ? w->app.lock() : nullptr;
    }

    ~PageBridge() {
        // The window went away: what its page lost since the last line is told now.
        qrt::guarded("page outbox report", [&] { log_drops(outbox.take_final_drop_reports(), page_listeners); });
        WebKitScriptMessageReply* r = pull;
        if (!r) return;
        auto drop = [r] { webkit_script_message_reply_unref(r); };
        if (is_main_thread()) drop();
        else post(drop);
    }

    // Makes `p` the page shown, unless it is one that was already replaced: a document that
    // was left (reloaded, navigated away, kept in the back/forward cache) can still post
    // messages, and taking those as a navigation would wipe the shown page's listeners and
    // queue. False for such a page. Main thread.
    bool set_page(const std::string& p) {
        {
            std::lock_guard lock(mutex);
            if (page == p) return true;
            if (std::find(retired.begin(), retired.end(), p) != retired.end()) return false;
            if (!page.empty()) {
                retired.push_back(std::move(page));
                if (retired.size() > max_retired) retired.pop_front();
            }
            page = p;
            outbox.clear();
            page_listeners.clear();
        }
        drop_pull();
        return true;
    }

    // Any thread.
    void push(const std::string& for_page, OutItem item) {
        bool schedule_flush = false;
        std::optional<Outbox::Clock::time_point> report_at;
        {
            std::lock_guard lock(mutex);
            if (for_page != page) return; // the page went away
            outbox.push(std::move(item));
            if (pull_waiting && !flush_posted) flush_posted = schedule_flush = true;
            if (!report_scheduled && (report_at = outbox.next_report_at())) report_scheduled = true;
        }
        if (schedule_flush) {
            post([weak = weak_from_this()] {
                if (auto b = weak.lock()) b->flush();
            });
        }
        if (report_at) schedule_report(*report_at);
    }

    // Any thread.
    void schedule_report(Outbox::Clock::time_point at) {
        auto now = Outbox::Clock::now();
        auto wait = at <= now ? std::chrono::milliseconds(0) : std::chrono::ceil<std::chrono::milliseconds>(at - now);
        post_after(wait, [weak = weak_from_this()] {
            if (auto b = weak.lock()) b->report_drops();
        });
    }

    void push_event(std::uint32_t listener, std::string json) {
        std::string current;
        {
            std::lock_guard lock(mutex);
            current = page;
        }
        push(current, OutItem{OutItem::Kind::event, listener, false, std::move(json)});
    }

    // Logs the drops counted since the last report, one line per stream. Main thread.
    void report_drops() {
        std::vector<DropReport> reports;
        std::map<std::uint32_t, std::string> listeners;
        std::optional<Outbox::Clock::time_point> again;
        {
            std::lock_guard lock(mutex);
            reports = outbox.take_drop_reports(Outbox::Clock::now());
            if (!reports.empty()) listeners = page_listeners;
            again = outbox.next_report_at(); // the timer came early
            report_scheduled = again.has_value();
        }
        log_drops(reports, listeners);
        if (again) schedule_report(*again);
    }

    void log_drops(const std::vector<DropReport>& reports, const std::map<std::uint32_t, std::string>& listeners) {
        std::uint64_t total = 0;
        if (!reports.empty()) {
            std::lock_guard lock(mutex);
            total = outbox.dropped_total();
        }
        for (const auto& r : reports) {
            if (r.kind == OutItem::Kind::channel) {
                qlog::warn(log_target, log_outbox_dropped,
                           {{"window", label}, {"channel", r.id}, {"dropped", r.count}, {"total", total}});
            } else {
                auto it = listeners.find(r.id);
                qlog::warn(log_target, log_outbox_dropped,
                           {{"window", label},
                            {"event", it == listeners.end() ? std::string() : it->second},
                            {"listener", r.id},
                            {"dropped", r.count},
                            {"total", total}});
            }
        }
    }

    // Hands every queued item to the page's outstanding pull. Main thread.
    void flush() {
        std::vector<OutItem> items;
        {
            std::lock_guard lock(mutex);
            flush_posted = false;
            if (!pull || outbox.empty()) return;
            items = outbox.take();
            pull_waiting = false;
        }
        JSCContext* ctx = answer_context();
        GPtrArray* array = g_ptr_array_new_with_free_func(g_object_unref);
        for (auto& item : items) {
            JSCValue* data;
            if (item.bytes) {
                // One encoding pass straight into the reply string.
                gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(item.data.data()), item.data.size());
                data = jsc_value_new_string(ctx, text);
                g_free(text);
            } else {
                GBytes* text = g_bytes_new(item.data.data(), item.data.size());
                data = jsc_value_new_string_from_bytes(ctx, text);
                g_bytes_unref(text);
            }
            // On the wire: 0 a channel's JSON, 2 a channel's bytes, 1 an event.
            int kind = item.kind == OutItem::Kind::event ? 1 : item.bytes ? 2 : 0;
            GPtrArray* triple = g_ptr_array_new_with_free_func(g_object_unref);
            g_ptr_array_add(triple, jsc_value_new_number(ctx, kind));
            g_ptr_array_add(triple, jsc_value_new_number(ctx, item.id));
            g_ptr_array_add(triple, data);
            g_ptr_array_add(array, jsc_value_new_array_from_garray(ctx, triple));
            g_ptr_array_unref(triple);
        }
        JSCValue* value = jsc_value_new_array_from_garray(ctx, array);
        g_ptr_array_unref(array);
        WebKitScriptMessageReply* r = pull;
        pull = nullptr;
        webkit_script_message_reply_return_value(r, value);
        webkit_script_message_reply_unref(r);
        g_object_unref(value);
    }

    // Takes the page's new pull and hands it what is queued. Main thread.
    void take_pull(WebKitScriptMessageReply* reply) {
        drop_pull();
        pull = webkit_script_message_reply_ref(reply);
        {
            std::lock_guard lock(mutex);
            pull_waiting = true;
        }
        flush();
    }

    // Ends the outstanding pull with `false`, which stops that pull loop: it belongs to a
    // page that was replaced (or to an older loop of the same page).
    void drop_pull() {
        if (!pull) return;
        {
            std::lock_guard lock(mutex);
            pull_waiting = false;
        }
        JSCValue* stop = jsc_value_new_boolean(answer_context(), FALSE);
        webkit_script_message_reply_return_value(pull, stop);
        g_object_unref(stop);
        webkit_script_message_reply_unref(pull);
        pull = nullptr;
    }
};

struct IpcCore {
    std::string key = random_key();
    CommandGrants grants;
    CommandHandler handler;
    bool check_app_commands = true;
    std::mutex mutex;
    std::vector<std::weak_ptr<PageBridge>> bridges;
    std::map<std::uint64_t, std::pair<std::string, EventHandler>> native_listeners;
    std::uint64_t next_listener = 1;

    std::vector<std::shared_ptr<PageBridge>> live_bridges() {
        std::vector<std::shared_ptr<PageBridge>> out;
        std::lock_guard lock(mutex);
        std::erase_if(bridges, [](const auto& w) { return w.expired(); });
        for (auto& w : bridges)
            if (auto b = w.lock()) out.push_back(b);
        return out;
    }
};

} // namespace detail

// ---- what pages receive ---------------------------------------------------------------

std::string page_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string page_text(std::string_view text) { return qtext::lossy_utf8(text); }

// ---- channels -------------------------------------------------------------------------

std::optional<std::uint32_t> parse_channel_ref(std::string_view text) {
    if (!text.starts_with(channel_prefix)) return std::nullopt;
    std::string_view digits = text.substr(channel_prefix.size());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

void Channel::send(const Json& message) const {
    using detail::OutItem;
    if (auto b = m_bridge.lock()) b->push(m_page, OutItem{OutItem::Kind::channel, m_id, false, page_json(message)});
}

void Channel::send_bytes(std::string bytes) const {
    using detail::OutItem;
    if (auto b = m_bridge.lock()) b->push(m_page, OutItem{OutItem::Kind::channel, m_id, true, std::move(bytes)});
}

bool Channel::connected() const {
    auto b = m_bridge.lock();
    if (!b) return false;
    std::lock_guard lock(b->mutex);
    return b->page == m_page && !b->window.expired();
}

// ---- calls ----------------------------------------------------------------------------

Call::Call(std::string command, std::variant<Json, std::string> payload, std::string window_label, std::string url,
           AppHandle app, std::shared_ptr<detail::CallReply> reply, std::weak_ptr<detail::PageBridge> bridge,
           std::string page)
    : m_command(std::move(command)), m_payload(std::move(payload)), m_label(std::move(window_label)),
      m_url(std::move(url)), m_app(std::move(app)), m_reply(std::move(reply)), m_bridge(std::move(bridge)),
      m_page(std::move(page)) {}

Call Call::native(std::string command, std::variant<Json, std::string> payload, std::string window_label,
                  std::string url, AppHandle app, std::function<void(bool ok, std::string text)> answer) {
    return Call(std::move(command), std::move(payload), std::move(window_label), std::move(url), std::move(app),
                std::make_shared<detail::CallReply>(std::move(answer)), {}, {});
}

const Json& Call::json() const {
    static const Json empty = Json::object();
    return has_bytes() ? empty : std::get<Json>(m_payload);
}

const std::string& Call::bytes() const {
    static const std::string empty;
    return has_bytes() ? std::get<std::string>(m_payload) : empty;
}

void Call::resolve(const Json& value) const {
    if (m_reply) m_reply->answer(true, page_json(value));
}

void Call::reject(std::string_view text) const {
    if (m_reply) m_reply->answer(false, page_text(text));
}

bool Call::answered() const { return !m_reply || m_reply->answered.load(); }

// ---- grants ---------------------------------------------------------------------------

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
    // The two forms in use: "https://HOST/*" and "https://*.HOST/*".
    if (!pattern.starts_with("https://") || !pattern.ends_with("/*")) return false;
    std::string_view host_pattern = pattern.substr(8, pattern.size() - 10);
    bool subdomains = host_pattern.starts_with("*.");
    if (subdomains) host_pattern.remove_prefix(2);

    GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    int port = g_uri_get_port(uri);
    bool has_userinfo = g_uri_get_userinfo(uri) != nullptr;
    g_uri_unref(uri);
    for (auto& c : host) c = static_cast<char>(g_ascii_tolower(c));
    if (scheme != "https" || has_userinfo || (port != -1 && port != 443)) return false;
    if (!subdomains) return host == host_pattern;
    return host.size() > host_pattern.size() + 1 && host.ends_with(host_pattern) &&
           host[host.size() - host_pattern.size() - 1] == '.';
}

bool CommandGrants::allows(std::string_view key, std::string_view window_label, std::string_view page_url) const {
    auto it = m_allowed.find(key);
    if (it == m_allowed.end()) return false;
    bool local = is_builtin_url(page_url) &&
                 page_url.substr(builtin_scheme.size()).starts_with("://" + std::string(builtin_host) + "/");
    for (const auto& entry : it->second) {
        if (entry.window != window_label) continue;
        if (entry.origin == GrantEntry::Origin::local ? local : url_pattern_matches(entry.url_pattern, page_url))
            return true;
    }
    return false;
}

// ---- events ---------------------------------------------------------------------------

namespace {
std::shared_ptr<detail::IpcCore> ipc_of(const AppHandle& app) { return app.try_state<detail::IpcCore>(); }

void deliver_to_pages(detail::IpcCore& core, const std::string* label, const std::string& event, const Json& payload) {
    for (auto& bridge : core.live_bridges()) {
        if (label && bridge->label != *label) continue;
        std::vector<std::uint32_t> ids;
        {
            std::lock_guard lock(bridge->mutex);
            for (const auto& [id, name] : bridge->page_listeners)
                if (name == event) ids.push_back(id);
        }
        for (auto id : ids) {
            Json message = Json::object();
            message["event"] = event;
            message["id"] = id;
            message["payload"] = payload;
            bridge->push_event(id, page_json(message));
        }
    }
}
} // namespace

std::uint64_t listen(const AppHandle& app, std::string event, EventHandler handler) {
    auto core = ipc_of(app);
    if (!core) return 0;
    std::lock_guard lock(core->mutex);
    auto id = core->next_listener++;
    core->native_listeners.emplace(id, std::make_pair(std::move(event), std::move(handler)));
    return id;
}

void unlisten(const AppHandle& app, std::uint64_t id) {
    if (auto core = ipc_of(app)) {
        std::lock_guard lock(core->mutex);
        core->native_listeners.erase(id);
    }
}

void emit(const AppHandle& app, const std::string& event, const Json& payload) {
    auto core = ipc_of(app);
    if (!core) return;
    std::vector<EventHandler> natives;
    {
        std::lock_guard lock(core->mutex);
        for (const auto& [_, l] : core->native_listeners)
            if (l.first == event) natives.push_back(l.second);
    }
    // One failing listener must not keep the event from the others or from the pages.
    for (auto& h : natives) qrt::guarded("event listener", [&] { h(event, payload); });
    deliver_to_pages(*core, nullptr, event, payload);
}

void emit_to(const AppHandle& app, const std::string& label, const std::string& event, const Json& payload) {
    if (auto core = ipc_of(app)) deliver_to_pages(*core, &label, event, payload);
}

// ---- the shell's own commands ---------------------------------------------------------

namespace {

bool is_shell_command(std::string_view name) { return name.starts_with("plugin:"); }

void run_shell_command(detail::PageBridge& bridge, const Call& call) {
    const auto& cmd = call.command();
    const Json& args = call.json();
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (cmd == cmd_listen) {
        auto event = text_arg("event");
        auto it = args.find("handler");
        if (!event || it == args.end() || !it->is_number_unsigned())
            return call.reject("invalid args for command " + cmd);
        auto id = it->get<std::uint32_t>();
        std::lock_guard lock(bridge.mutex);
        bridge.page_listeners[id] = *event;
        return call.resolve(id);
    }
    if (cmd == cmd_unlisten) {
        auto it = args.find("eventId");
        if (it == args.end() || !it->is_number_unsigned()) return call.reject("invalid args for command " + cmd);
        std::lock_guard lock(bridge.mutex);
        bridge.page_listeners.erase(it->get<std::uint32_t>());
        return call.resolve(nullptr);
    }
    if (cmd == cmd_emit) {
        auto event = text_arg("event");
        if (!event) return call.reject("invalid args for command " + cmd);
        emit(call.app(), *event, args.contains("payload") ? args["payload"] : Json());
        return call.resolve(nullptr);
    }
    if (cmd == cmd_emit_to) {
        auto event = text_arg("event");
        auto target = text_arg("target");
        if (!target && args.contains("target") && args["target"].is_object() && args["target"].contains("label") &&
            args["target"]["label"].is_string())
            target = args["target"]["label"].get<std::string>();
        if (!event || !target) return call.reject("invalid args for command " + cmd);
        emit_to(call.app(), *target, *event, args.contains("payload") ? args["payload"] : Json());
        return call.resolve(nullptr);
    }
    auto window = bridge.window.lock();
    if ((cmd == cmd_start_dragging || cmd == cmd_toggle_maximize) && window && window->window) {
        GtkWindow* gtk_window = GTK_WINDOW(window->window);
        if (cmd == cmd_toggle_maximize) {
            if (gtk_window_is_maximized(gtk_window)) gtk_window_unmaximize(gtk_window);
            else gtk_window_maximize(gtk_window);
        } else {
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window->window));
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            int x = 0, y = 0;
            if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(gtk_window, 1, x, y, GDK_CURRENT_TIME);
        }
        return call.resolve(nullptr);
    }
    if (cmd == cmd_notification_granted) return call.resolve(true);
    call.reject(std::string(acl_refusal_prefix) + cmd + std::string(acl_refusal_suffix));
}

using Payload = std::variant<Json, std::string>;

// A call's payload as the page sent it: JSON text, or bytes as Base64 text. Taken from the
// message on the main thread (a copy), read wherever its size allows.
struct RawPayload {
    bool over_limit = false; // the relay marked it too large
    bool bytes = false;
    std::string text;
};

RawPayload take_payload(RelayMessage& message) {
    if (message.kind == kind_over_limit) return {true, false, {}};
    return {false, message.kind == kind_bytes, std::move(message.payload)};
}

// The call's payload: JSON arguments, or bytes sent as Base64 text; refused when the relay
// marked it too large or its text is. Any thread.
std::variant<Payload, ArgsError> read_payload(const RawPayload& raw) {
    if (raw.over_limit) return ArgsError::too_large;
    if (raw.bytes) {
        if (raw.text.size() > max_payload_bytes) return ArgsError::too_large;
        gsize length = 0;
        guchar* decoded = g_base64_decode(raw.text.c_str(), &length);
        std::string bytes(reinterpret_cast<const char*>(decoded), length);
        g_free(decoded);
        return Payload(std::move(bytes));
    }
    auto parsed = parse_call_args(raw.text);
    if (auto* error = std::get_if<ArgsError>(&parsed)) return *error;
    return Payload(std::move(std::get<Json>(parsed)));
}

// Reading arguments this large would hold the window for milliseconds: it happens on a worker.
constexpr std::size_t inline_read_bytes = 64 * 1024;

// Runs a call whose caller was judged and whose payload was read. Main thread.
void dispatch(detail::PageBridge& bridge, detail::PendingCall& pending) {
    auto* error = std::get_if<ArgsError>(&*pending.payload);
    if (error) {
        pending.reply->answer(false, args_error_text(pending.command, *error));
        return;
    }
    auto core = bridge.app();
    auto ipc = core ? AppHandle(core).try_state<detail::IpcCore>() : nullptr;
    if (!ipc) return; // the reply's last owner answers that the command ended
    Call call(std::move(pending.command), std::get<Payload>(std::move(*pending.payload)), bridge.label,
              std::move(pending.uri), AppHandle(core), std::move(pending.reply), bridge.weak_from_this(),
              std::move(pending.page));

    if (is_shell_command(call.command())) {
        // A failing shell command still answers, so the page's promise settles.
        if (!qrt::guarded("shell command", [&] { run_shell_command(bridge, call); return true; }, false))
            call.reject(failed_call_text);
        return;
    }
    std::string name = call.command();
    bool taken = false;
    try {
        taken = ipc->handler && ipc->handler(call);
    } catch (const std::exception& e) {
        // The command is the job: its failure answers the page and goes no further.
        qlog::error(log_target, "command handler failed", {{"command", name}, {"error", e.what()}});
        call.reject(e.what());
        return;
    } catch (...) {
        qlog::error(log_target, "command handler failed", {{"command", name}, {"error", "unknown exception"}});
        call.reject(failed_call_text);
        return;
    }
    if (!taken) call.reject("command " + name + " not found");
}

// Runs the calls at the head of the window's queue whose payloads are read, in the order the
// page sent them. Main thread.
void run_ready_calls(detail::PageBridge& bridge) {
    while (!bridge.calls.empty() && bridge.calls.front()->payload) {
        auto pending = std::move(bridge.calls.front());
        bridge.calls.pop_front();
        dispatch(bridge, *pending);
    }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<detail::PageBridge*>(data);
    auto window = bridge->window.lock();
    auto core = window ? window->app.lock() : nullptr;
    auto ipc = core ? AppHandle(core).try_state<detail::IpcCore>() : nullptr;
    if (!ipc) return FALSE;
    auto message = read_message(value);
    // Only the bridge's own world can post here, and only its relay knows the key.
    if (!message || message->key != ipc->key) {
        qlog::debug(log_target, "message without the invoke key dropped", {{"window", bridge->label}});
        return FALSE;
    }
    note_message_context(jsc_value_get_context(value));
    std::string page = std::move(message->page);
    const bool pull = message->kind == kind_pull;
    if (!bridge->set_page(page)) {
        if (pull) {
            JSCValue* stop = jsc_value_new_boolean(answer_context(), FALSE);
            webkit_script_message_reply_return_value(reply, stop);
            g_object_unref(stop);
        } else {
            webkit_script_message_reply_return_error_message(reply, std::string(replaced_page_text).c_str());
        }
        return TRUE;
    }

    if (pull) {
        bridge->take_pull(reply);
        return TRUE;
    }

    // Who calls decides first; the arguments are parsed only for a call that may go on.
    auto pending = std::make_shared<detail::PendingCall>();
    pending->command = std::move(message->command);
    pending->reply = std::make_shared<detail::CallReply>(reply);
    // Judged by the page that is shown: once a new load has started, the view's URI is the
    // one requested, but until it commits the old page is still the one posting.
    pending->uri = window->committed_uri;
    pending->page = std::move(page);
    const std::string& command = pending->command;
    if ((is_shell_command(command) || ipc->check_app_commands) &&
        !ipc->grants.allows(command, bridge->label, pending->uri)) {
        pending->reply->answer(false, std::string(acl_refusal_prefix) + command + std::string(acl_refusal_suffix));
        return TRUE;
    }
    auto raw = std::make_shared<RawPayload>(take_payload(*message));
    if (raw->text.size() <= inline_read_bytes) {
        pending->payload = read_payload(*raw);
        if (bridge->calls.empty()) {
            dispatch(*bridge, *pending);
            return TRUE;
        }
        bridge->calls.push_back(std::move(pending)); // behind a call still being read
        return TRUE;
    }
    bridge->calls.push_back(pending);
    bool queued = core->tasks->spawn([raw, pending, weak = bridge->weak_from_this()] {
        auto payload = qrt::guarded("call arguments", [&] { return std::optional(read_payload(*raw)); },
                                    std::optional<std::variant<Payload, ArgsError>>());
        post([payload = std::move(payload), pending, weak]() mutable {
            auto bridge = weak.lock();
            if (!bridge) return;
            if (!payload) {
                // Reading failed: the call answers and leaves the queue.
                pending->reply->answer(false, std::string(failed_call_text));
                std::erase(bridge->calls, pending);
            } else {
                pending->payload = std::move(*payload);
            }
            run_ready_calls(*bridge);
        });
    });
    if (!queued) {
        // Shutting down: nothing reads it any more.
        pending->reply->answer(false, std::string(failed_call_text));
        std::erase(bridge->calls, pending);
    }
    return TRUE;
}

// Nothing may unwind into WebKit. A call already made is answered by its reply's last owner
// ("the command ended without an answer") when a failure ends this early.
gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    return qrt::guarded("page message", [&] { return on_message(manager, message, reply, data); }, FALSE);
}

} // namespace

std::string_view page_bridge_script_template() { return detail::bridge_script; }

void install_page_bridge(const AppHandle& app, CommandGrants grants, CommandHandler handler, bool check_app_commands) {
    auto ipc = std::make_shared<detail::IpcCore>();
    ipc->grants = std::move(grants);
    ipc->handler = std::move(handler);
    ipc->check_app_commands = check_app_commands;
    app.manage(ipc);
    std::string relay(detail::relay_script);
    relay.replace(relay.find(key_placeholder), key_placeholder.size(), ipc->key);
    relay.replace(relay.find(limit_placeholder), limit_placeholder.size(), std::to_string(max_payload_bytes));
    std::string script(detail::bridge_script);
    std::weak_ptr<detail::IpcCore> weak_ipc = ipc;
    detail::add_webview_initializer(*app.core(), [weak_ipc, script, relay](const std::shared_ptr<detail::WindowImpl>& w) {
        auto ipc = weak_ipc.lock();
        if (!ipc) return;
        auto bridge = std::make_shared<detail::PageBridge>();
        bridge->window = w;
        bridge->label = w->label;
        w->bridge = bridge;
        {
            std::lock_guard lock(ipc->mutex);
            ipc->bridges.push_back(bridge);
        }
        WebKitUserScript* s = webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                               bridge_world, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, s);
        webkit_user_script_unref(s);
        s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, s);
        webkit_user_script_unref(s);
        webkit_user_content_manager_register_script_message_handler_with_reply(w->content, handler_name, bridge_world);
        std::string signal = std::string("script-message-with-reply-received::") + handler_name;
        w->connections.emplace_back(
            w->content, g_signal_connect(w->content, signal.c_str(), G_CALLBACK(on_script_message), bridge.get()));
    });
}

} // namespace shell
