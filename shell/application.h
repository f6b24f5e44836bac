// The application: one GtkApplication on the main thread with its windows, the built-in
// page scheme, managed state objects reached by type and the task runtime.
//
// Threads: `Application::run` runs the GTK loop on the calling thread, which becomes the
// main thread; it returns the exit code. `AppHandle` is a cheap copy that may be used
// from any thread while the application lives (and does nothing harmful afterwards).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "runtime/expected.h"
#include "shell/main_thread.h"
#include "shell/task_runtime.h"
#include "shell/window.h"

namespace shell {

// The scheme that serves built-in pages. Pages served from it form the "local" origin.
inline constexpr std::string_view builtin_scheme = "quelto-app";
inline constexpr std::string_view builtin_host = "localhost";

// "quelto-app://localhost/" + path
std::string builtin_url(std::string_view path);
// True for any URL on the built-in scheme.
bool is_builtin_url(std::string_view url);

// A built-in file: its bytes (owned) and MIME type.
struct Asset {
    std::string bytes;
    std::string mime;
};
// Looks a path up ("/index.html"); nothing when there is no such file.
using AssetProvider = std::function<std::optional<Asset>(std::string_view path)>;

// The monitors, or the text of why they cannot be listed.
using MonitorList = qrt::Expected<std::vector<Monitor>, std::string>;
inline constexpr std::string_view no_display_text = "no display";
inline constexpr std::string_view main_thread_silent_text = "the main thread did not answer";

class AppHandle;

struct AppOptions {
    std::string app_id;          // e.g. "app.quelto.desktop"
    bool unique = false;         // register as the single instance on the session bus
    AssetProvider assets;        // served on the built-in scheme
    const std::uint8_t* default_icon_rgba = nullptr; // 32 x 32 RGBA, may be null
    std::size_t workers = 4;
    std::size_t max_blocking = 32;
    std::function<void(AppHandle)> setup;   // once, on the main thread, when the loop starts
    std::function<void(AppHandle)> cleanup; // once, on the main thread, before run returns
    // With `unique`: a later launch of the program hands its command-line items (its path
    // first) and working directory over; the first instance gets them here, on the main
    // thread. The later launch then ends with status 0 and runs neither setup nor cleanup.
    std::function<void(AppHandle, std::vector<std::string> args, std::string cwd)> second_instance;
    // Each new window, on the main thread, before it is first shown (its GtkWindow*).
    std::function<void(void* gtk_window, const std::string& label)> prepare_window;
};

namespace detail {
struct AppCore;
}

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}

    void post(std::function<void()> fn) const { shell::post(std::move(fn)); }
    template <class F>
    auto ask(F&& fn, std::chrono::milliseconds deadline) const {
        return shell::ask(std::forward<F>(fn), deadline);
    }

    // Ends the event loop; `run` returns `code`. Any thread.
    void exit(int code) const;

    // Creates a window on the main thread (asked from other threads). Fails when the
    // label is taken or empty, or when called after the application ended.
    struct Created {
        std::shared_ptr<Window> window;
        std::string error;
    };
    Created create_window(WindowBuilder builder) const;
    std::shared_ptr<Window> window(std::string_view label) const;
    std::vector<std::string> window_labels() const;

    // Window events (close requested, destroyed, focus in/out), on the main thread.
    void on_window_event(std::function<void(const WindowEvent&)> handler) const;
    // The application-wide menu route: every activated menu item of the program, the tray's
    // included, reaches these handlers by its id. Main thread.
    using MenuHandler = std::function<void(const AppHandle&, std::string_view id)>;
    void on_menu_event(MenuHandler handler) const;
    // A menu item was activated (called by whoever shows the menu). Main thread.
    void menu_event(std::string_view id) const;

    // Any thread (asked of the main thread with a two-second deadline).
    MonitorList monitors() const;
    qrt::Expected<std::optional<Monitor>, std::string> primary_monitor() const;
    // Calls `changed` on the main thread whenever the display tells of monitors added, removed,
    // moved or resized, until the returned guard goes (from any thread). Without a display it
    // never calls.
    std::shared_ptr<void> watch_monitors(std::function<void()> changed) const;
    // Whether this process holds the application's name on the session bus (false without
    // a session bus, or before the loop started). Main thread.
    bool owns_bus_name() const;
    TaskRuntime& tasks() const;

    // Managed state, one object per type. Adding a type twice is a broken invariant.
    template <class T>
    void manage(std::shared_ptr<T> value) const {
        manage_erased(std::type_index(typeid(T)), typeid(T).name(), std::move(value));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(find_erased(std::type_index(typeid(T))));
    }

    bool valid() const { return static_cast<bool>(m_core); }
    detail::AppCore* core() const { return m_core.get(); }

private:
    void manage_erased(std::type_index type, const char* name, std::shared_ptr<void> value) const;
    std::shared_ptr<void> find_erased(std::type_index type) const;

    std::shared_ptr<detail::AppCore> m_core;
};

class Application {
public:
    explicit Application(AppOptions options);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    AppHandle handle() const;
    // Runs the GTK loop on this thread until `exit`; returns the exit code.
    int run(int argc = 0, char** argv = nullptr);

private:
    std::shared_ptr<detail::AppCore> m_core;
};

} // namespace shell
