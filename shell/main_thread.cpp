#include "shell/main_thread.h"

#include <glib.h>

#include "log/log.h"

#include <atomic>
#include <thread>

namespace shell {
namespace {
std::atomic<std::thread::id> g_main_thread{};

gboolean run_once(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    // Nothing may unwind into GLib.
    try {
        (*fn)();
    } catch (const std::exception& e) {
        qlog::error("shell", "main-thread closure failed", {{"error", e.what()}});
    } catch (...) {
        qlog::error("shell", "main-thread closure failed", {{"error", "unknown exception"}});
    }
    return G_SOURCE_REMOVE;
}

void free_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }
} // namespace

void set_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_once, heap, free_fn);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

} // namespace shell
