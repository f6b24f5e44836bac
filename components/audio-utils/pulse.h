// Small shared layer over the PulseAudio client library: owning wrappers for the threaded
// main loop, the context, operations, streams and property lists, and a bounded readiness
// wait.
//
// Contract:
// - A PulseConnection owns one threaded main loop and one context on it. Its owner (any
//   normal thread) creates, connects, starts and closes it; close() runs on destruction.
// - PulseAudio callbacks run on the loop's own thread. They must only push into rings,
//   channels or atomics (or cells guarded by a short mutex) and must never take the loop
//   lock: LoopLock panics when asked for on the loop's own thread.
// - Userdata handed to callbacks must outlive the loop. keep() ties such objects to the
//   connection; they are freed only after the loop has stopped and the context is gone,
//   so a late callback never writes into freed memory.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audio_utils {

// The rendering of a PulseAudio error code inside error texts: "PAErr(-1)".
std::string pa_err_text(int code);

struct ProplistDeleter {
    void operator()(pa_proplist* p) const noexcept { pa_proplist_free(p); }
};
using ProplistPtr = std::unique_ptr<pa_proplist, ProplistDeleter>;

struct OperationDeleter {
    void operator()(pa_operation* op) const noexcept { pa_operation_unref(op); }
};
// Holding an operation keeps nothing running; releasing it at once is the usual pattern.
using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;

struct StreamDeleter {
    void operator()(pa_stream* s) const noexcept { pa_stream_unref(s); }
};
using StreamPtr = std::unique_ptr<pa_stream, StreamDeleter>;

// Scoped main-loop lock. Taking it on the loop's own thread would deadlock, so that is a
// broken invariant (panic).
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop);
    ~LoopLock();
    LoopLock(LoopLock&& other) noexcept : m_loop(other.m_loop) { other.m_loop = nullptr; }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;
    LoopLock& operator=(LoopLock&&) = delete;

    void unlock();

private:
    pa_threaded_mainloop* m_loop;
};

// Outcome of waiting for a context (or stream) to become ready.
enum class WaitOutcome { ready, failed, terminated, timed_out, stopped };

struct WaitOptions {
    // Give up once more than this has passed (exactly the limit still waits); none waits
    // without limit.
    std::optional<std::chrono::nanoseconds> limit = std::nullopt;
    std::chrono::milliseconds poll{10};
    // Asked before every state read; true ends the wait with `stopped`.
    std::function<bool()> stop = {};
};

class PulseConnection {
public:
    enum class CreateError { mainloop, context };

    // Creates the threaded main loop and a context named `name` on its API (with the
    // property list when given). Nothing is connected yet.
    static std::optional<PulseConnection> create(const std::string& name,
                                                 CreateError* error = nullptr,
                                                 const pa_proplist* props = nullptr);

    PulseConnection(PulseConnection&& other) noexcept;
    PulseConnection& operator=(PulseConnection&& other) noexcept;
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;
    ~PulseConnection();

    // pa_context_connect to the default server (PULSE_SERVER and client.conf apply), no
    // flags, no spawn API. Returns 0 or the library's error code.
    int connect();
    // pa_threaded_mainloop_start; returns 0 or the library's error code.
    int start();

    // Polls the context state under the loop lock: the first read happens at once, then
    // every `poll`.
    WaitOutcome wait_ready(const WaitOptions& options);
    // Same for a stream of this connection.
    WaitOutcome wait_stream_ready(pa_stream* stream, const WaitOptions& options);

    // The context state, read under the loop lock.
    pa_context_state_t state();

    LoopLock lock() const { return LoopLock(m_loop); }
    pa_context* context() const { return m_context; }
    pa_threaded_mainloop* mainloop() const { return m_loop; }
    bool in_loop_thread() const;

    // Keeps `object` alive until close(): for userdata that callbacks may still touch.
    template <class T> T* keep(std::shared_ptr<T> object) {
        T* raw = object.get();
        m_kept.push_back(std::move(object));
        return raw;
    }

    // Stops the loop thread (when started) without touching the context.
    void stop_loop();

    // Lock, disconnect, unlock, stop the loop, release the context and the loop, then the
    // kept objects. Safe to call more than once; must not run on the loop's own thread.
    void close();

private:
    PulseConnection(pa_threaded_mainloop* loop, pa_context* context)
        : m_loop(loop), m_context(context) {}

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    bool m_started = false;
    bool m_connected = false;
    std::vector<std::shared_ptr<void>> m_kept;
};

// Name of a context or stream end state inside error texts: "Failed", "Terminated".
std::string_view end_state_name(WaitOutcome outcome);

// A property of a list entry, or nothing when absent.
std::optional<std::string> proplist_get(const pa_proplist* props, const char* key);

} // namespace audio_utils
