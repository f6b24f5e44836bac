/*
 * Hands closures to the default GLib context as one-shot sources. Each closure moves to the heap,
 * is run by run_once on the thread that iterates the context, and is deleted by free_fn when GLib
 * destroys the source.
 */
#include "runtime/main_loop.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "runtime/callback.h"

namespace qrt {
namespace {
static_assert(main_loop_priority == G_PRIORITY_DEFAULT && main_loop_idle_priority == G_PRIORITY_DEFAULT_IDLE);

// The default id matches no running thread, so is_main_thread() is false everywhere until a thread
// is marked.
std::atomic<std::thread::id> g_main_thread{};

gboolean run_once(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    guarded("main-thread closure", [fn] { (*fn)(); });
    return G_SOURCE_REMOVE;
}

void free_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void attach(GSource* source, int priority, std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_source_set_priority(source, priority);
    g_source_set_callback(source, run_once, heap, free_fn);
    g_source_attach(source, nullptr);
    // The context took its own reference on attach, so the source outlives this one.
    g_source_unref(source);
}
} // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post(std::function<void()> fn, int priority) { attach(g_idle_source_new(), priority, std::move(fn)); }

void post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    // Negative delays become zero, and the cast below is capped so that huge ones do not wrap.
    auto ms = delay.count() < 0 ? 0 : delay.count();
    attach(g_timeout_source_new(static_cast<guint>(std::min<long long>(ms, G_MAXUINT))), G_PRIORITY_DEFAULT,
           std::move(fn));
}

} // namespace qrt
