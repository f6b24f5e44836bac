// Events between native code and pages, and the shell's own page commands ("plugin:…").
#include "shell/ipc.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "shell/detail/app_core.h"
#include "shell/detail/page_bridge.h"
#include "runtime/callback.h"

namespace shell {

namespace {
// The page script spells out these same names, so a change has to be made on both sides; a name
// unknown here ends in the refusal of run_shell_command().
constexpr std::string_view cmd_listen = "plugin:event|listen";
constexpr std::string_view cmd_unlisten = "plugin:event|unlisten";
constexpr std::string_view cmd_emit = "plugin:event|emit";
constexpr std::string_view cmd_emit_to = "plugin:event|emit_to";
constexpr std::string_view cmd_start_dragging = "plugin:window|start_dragging";
constexpr std::string_view cmd_toggle_maximize = "plugin:window|internal_toggle_maximize";
constexpr std::string_view cmd_notification_granted = "plugin:notification|is_permission_granted";

std::shared_ptr<detail::IpcCore> ipc_of(const AppHandle& app) { return app.try_state<detail::IpcCore>(); }

// A null label means every live bridge. The listener ids are copied under the bridge's lock and
// pushed after it is released, because the outbox is guarded by the same non-recursive mutex. A
// listener that goes away in between does no harm: the page ignores an id it no longer knows.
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
            // Built anew for each listener, since the message carries that listener's id.
            Json message = Json::object();
            message["event"] = event;
            message["id"] = id;
            message["payload"] = payload;
            bridge->push_event(id, page_json(message));
        }
    }
}
} // namespace

// ---- events ---------------------------------------------------------------------------

std::uint64_t listen(const AppHandle& app, std::string event, EventHandler handler) {
    auto core = ipc_of(app);
    // Ids start at 1, so 0 tells the caller that nothing was registered.
    if (!core) return 0;
    std::lock_guard lock(core->mutex);
    auto id = core->next_listener++;
    core->native_listeners.emplace(id, std::make_pair(std::move(event), std::move(handler)));
    return id;
}

// An unknown id is ignored. An emit() that has already copied the handler can still run it after
// this returns.
void unlisten(const AppHandle& app, std::uint64_t id) {
    if (auto core = ipc_of(app)) {
        std::lock_guard lock(core->mutex);
        core->native_listeners.erase(id);
    }
}

void emit(const AppHandle& app, const std::string& event, const Json& payload) {
    auto core = ipc_of(app);
    if (!core) return;
    // Handlers are copied under the lock and run after it is released, so one may call listen(),
    // unlisten() or emit() itself without deadlocking on the core's mutex.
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

// Reaches pages only: native listeners are not told of an event sent to one label.
void emit_to(const AppHandle& app, const std::string& label, const std::string& event, const Json& payload) {
    if (auto core = ipc_of(app)) deliver_to_pages(*core, &label, event, payload);
}

// ---- the shell's own commands ---------------------------------------------------------

namespace detail {

bool is_shell_command(std::string_view name) { return name.starts_with("plugin:"); }

// Works as a chain of cases, each of which answers the call and returns. What no case takes,
// including a window command whose window is gone, reaches the refusal at the end.
void run_shell_command(PageBridge& bridge, const Call& call) {
    const auto& cmd = call.command();
    const Json& args = call.json();
    // Also copes with arguments that are not a JSON object: find() then returns end(), and the
    // text counts as missing.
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
        // The page picks the id and later sends it back as eventId. Assigning rather than
        // inserting lets a page register the same id again, as it does when it returns from the
        // back/forward cache.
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
        // The contains() check has to come first, because operator[] on const JSON must not be
        // given a missing key. A missing payload goes out as null.
        emit(call.app(), *event, args.contains("payload") ? args["payload"] : Json());
        return call.resolve(nullptr);
    }
    if (cmd == cmd_emit_to) {
        auto event = text_arg("event");
        auto target = text_arg("target");
        // The target may be a plain label or an object such as {"label": "main"}.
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
            // The page sends no coordinates, so the pointer's current root position is read here,
            // as the drag call expects. Button 1 is the left button, which the page script
            // requires before it sends the command.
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

} // namespace detail

} // namespace shell
