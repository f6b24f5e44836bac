// Message intake: the relay's messages, judged by who sent them, their arguments read (on a
// worker when large) and run in the order sent; and the bridge's installation on web views.
#include "shell/ipc.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/detail/app_core.h"
#include "shell/detail/page_bridge.h"
#include "log/log.h"
#include "runtime/callback.h"
#include "runtime/main_loop.h"

namespace shell {

namespace detail {
extern const std::string_view bridge_script;
extern const std::string_view relay_script;

// A call judged by who made it, waiting for its arguments to be read (on a worker when large).
struct PendingCall {
    std::string command, uri, page;
    std::shared_ptr<CallReply> reply;
    std::optional<std::variant<std::variant<nlohmann::ordered_json, std::string>, ArgsError>> payload;
};
} // namespace detail

namespace {
using detail::answer_context;
using detail::is_shell_command;
using detail::note_message_context;
using detail::run_shell_command;

constexpr const char* handler_name = "__quelto_ipc";
constexpr std::string_view key_placeholder = "@KEY@";
constexpr std::string_view limit_placeholder = "@LIMIT@";
// The script world of the bridge's relay: the only one where the message handler exists.
constexpr const char* bridge_world = "quelto-bridge";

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
    auto head = detail::parse_text_list(std::string_view(text).substr(0, cut));
    if (!head || head->size() < 3 || head->size() > 4) return std::nullopt;
    auto& h = *head;
    RelayMessage m{std::move(h[0]), std::move(h[1]), std::move(h[2]), h.size() > 3 ? std::move(h[3]) : std::string(), {}};
    text.erase(0, cut + 1);
    m.payload = std::move(text);
    return m;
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
        qlog::error(detail::ipc_log_target, "command handler failed", {{"command", name}, {"error", e.what()}});
        call.reject(e.what());
        return;
    } catch (...) {
        qlog::error(detail::ipc_log_target, "command handler failed", {{"command", name}, {"error", "unknown exception"}});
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
        qlog::debug(detail::ipc_log_target, "message without the invoke key dropped", {{"window", bridge->label}});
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
        qrt::post([payload = std::move(payload), pending, weak]() mutable {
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