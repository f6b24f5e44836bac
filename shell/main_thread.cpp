/*
 * Queues closures from any thread onto GLib's default main context, where each one runs once. post
 * and post_after differ only in the source they build; attach gives that source a heap copy of the
 * closure, which is deleted along with the source. is_main_thread is false on every thread until
 * set_main_thread has run.
 */
#include "shell/main_thread.h"

#include <glib.h>

#include "runtime/callback.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace shell {
namespace {
std::atomic<std::thread::id> g_main_thread{};

gboolean run_once(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    qrt::guarded("main-thread closure", [fn] { (*fn)(); });
    return G_SOURCE_REMOVE;
}

void free_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void attach(GSource* source, std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_once, heap, free_fn);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}
} // namespace

void set_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post(std::function<void()> fn) { attach(g_idle_source_new(), std::move(fn)); }

void post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    // A negative delay becomes 0. The cap matters because the cast would wrap: 4294967296 ms would
    // turn into 0.
    auto ms = delay.count() < 0 ? 0 : delay.count();
    attach(g_timeout_source_new(static_cast<guint>(std::min<long long>(ms, G_MAXUINT))), std::move(fn));
}

} // namespace shell
