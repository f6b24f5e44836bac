// Internals shared by the application, its windows and the page bridge.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/application.h"
#include "shell/detail/gobject_ptr.h"

namespace shell::detail {

struct WindowImpl {
    std::string label;
    std::weak_ptr<AppCore> app;
    WindowBuilder builder; // hooks and the initial description
    GtkWidget* window = nullptr;        // owned by GTK (a toplevel); null once destroyed
    WebKitWebView* view = nullptr;      // child of `window`
    WebKitUserContentManager* content = nullptr; // referenced by the view
    std::atomic<bool> alive{true};
    std::atomic<bool> focused{false};
    std::atomic<bool> visible{false};
    std::vector<SignalConnection> connections;
    // The URI of the page shown: set when a load commits and on same-document navigations
    // after that. The view's own URI is the requested one as soon as a load starts. Main thread.
    std::string committed_uri;
    bool provisional = false; // a load has started and not yet committed
    // Per-view data added by layers above the window (the page bridge); main thread.
    std::shared_ptr<void> bridge;
};

// Called for each new web view before its first load (main thread). The page bridge
// uses this to add its script and message handler.
using WebViewInitializer = std::function<void(const std::shared_ptr<WindowImpl>&)>;

struct AppCore {
    AppOptions options;
    GtkApplication* gtk_app = nullptr;
    std::atomic<int> exit_code{0};
    std::atomic<bool> running{false};
    std::atomic<bool> ended{false};
    bool setup_done = false;
    bool held = false; // the loop is held from startup on (first instance only)

    std::unique_ptr<TaskRuntime> tasks;

    std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows;

    std::mutex handlers_mutex;
    std::vector<std::shared_ptr<std::function<void(const WindowEvent&)>>> event_handlers;
    std::vector<WebViewInitializer> webview_initializers;
    std::vector<std::shared_ptr<std::function<void(const AppHandle&, std::string_view)>>> menu_handlers;

    std::mutex state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;

    void emit(const WindowEvent& event);
    AppHandle handle();
    std::weak_ptr<AppCore> self;
};

// Creates the window and its web view; main thread only.
AppHandle::Created create_window_on_main(const std::shared_ptr<AppCore>& core, WindowBuilder builder);
// Points the default web context's scheme and download handlers at `core` (registering them
// on the first call). Main thread.
void register_builtin_scheme(const std::shared_ptr<AppCore>& core);
void add_webview_initializer(AppCore& core, WebViewInitializer init);
// A GDK monitor in physical pixels; main thread.
Monitor physical_monitor(GdkMonitor* monitor);

} // namespace shell::detail
