/*
 * Wraps a PulseAudio threaded main loop and its context so that other threads can connect, wait
 * and shut down in a safe order. A connection is created, connected and started, then polled until
 * the context or a stream settles. The loop thread advances the state, while callers read it in
 * short spells under the loop lock. Shutdown runs from any thread but the loop's own, and userdata
 * handed to callbacks is released last.
 */
#include "audio_utils/pulse.h"

#include "log/log.h"

#include <thread>
#include <utility>

namespace audio_utils {

std::string pa_err_text(int code) { return "PAErr(" + std::to_string(code) + ")"; }

LoopLock::LoopLock(pa_threaded_mainloop* loop) : m_loop(loop) {
    if (pa_threaded_mainloop_in_thread(m_loop))
        qlog::panic("PulseAudio main-loop lock taken on the loop's own thread");
    pa_threaded_mainloop_lock(m_loop);
}

LoopLock::~LoopLock() { unlock(); }

void LoopLock::unlock() {
    // The pointer is cleared as the lock is released, so an early unlock() followed by the
    // destructor, or a moved-from guard, unlocks nothing twice.
    if (m_loop) pa_threaded_mainloop_unlock(std::exchange(m_loop, nullptr));
}

std::optional<PulseConnection> PulseConnection::create(const std::string& name, CreateError* error,
                                                       const pa_proplist* props) {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (!loop) {
        if (error) *error = CreateError::mainloop;
        return std::nullopt;
    }
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    pa_context* context = props ? pa_context_new_with_proplist(api, name.c_str(), props)
                                : pa_context_new(api, name.c_str());
    if (!context) {
        // No PulseConnection owns the loop yet, so it has to be freed by hand here.
        pa_threaded_mainloop_free(loop);
        if (error) *error = CreateError::context;
        return std::nullopt;
    }
    return PulseConnection(loop, context);
}

// The emptied source has no loop, so its close() returns at once. Kept objects move along with the
// loop whose callbacks use them, and their addresses stay the same.
PulseConnection::PulseConnection(PulseConnection&& other) noexcept
    : m_loop(std::exchange(other.m_loop, nullptr)),
      m_context(std::exchange(other.m_context, nullptr)),
      m_started(std::exchange(other.m_started, false)),
      m_connected(std::exchange(other.m_connected, false)), m_kept(std::move(other.m_kept)) {}

PulseConnection& PulseConnection::operator=(PulseConnection&& other) noexcept {
    if (this != &other) {
        // The old loop must be stopped before its pointers and kept objects are overwritten, or
        // its thread would go on using them.
        close();
        m_loop = std::exchange(other.m_loop, nullptr);
        m_context = std::exchange(other.m_context, nullptr);
        m_started = std::exchange(other.m_started, false);
        m_connected = std::exchange(other.m_connected, false);
        m_kept = std::move(other.m_kept);
    }
    return *this;
}

PulseConnection::~PulseConnection() { close(); }

int PulseConnection::connect() {
    int result = pa_context_connect(m_context, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
    // Zero means only that the attempt has begun; wait_ready() tells how it ends. No lock is taken
    // here, so call this before start() or while holding lock().
    if (result == 0) m_connected = true;
    return result;
}

int PulseConnection::start() {
    int result = pa_threaded_mainloop_start(m_loop);
    if (result == 0) m_started = true;
    return result;
}

bool PulseConnection::in_loop_thread() const {
    return m_loop && pa_threaded_mainloop_in_thread(m_loop);
}

pa_context_state_t PulseConnection::state() {
    auto guard = lock();
    return pa_context_get_state(m_context);
}

namespace {

// One readiness loop for contexts and streams: the deadline is checked before each read,
// the first read happens at once.
template <class ReadState>
WaitOutcome poll_ready(pa_threaded_mainloop* loop, const WaitOptions& options, ReadState read) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (options.stop && options.stop()) return WaitOutcome::stopped;
        // The limit is tested once per round, so a wait can overrun by about one poll: with a 25
        // ms limit and 10 ms polls, reads come near 0, 10 and 20 ms and the wait gives up near 30.
        if (options.limit && std::chrono::steady_clock::now() - start > *options.limit)
            return WaitOutcome::timed_out;
        WaitOutcome outcome;
        bool settled;
        {
            // The lock is dropped before the sleep; held across it, it would keep the loop thread
            // from moving the state on.
            LoopLock guard(loop);
            settled = read(outcome);
        }
        if (settled) return outcome;
        std::this_thread::sleep_for(options.poll);
    }
}

} // namespace

WaitOutcome PulseConnection::wait_ready(const WaitOptions& options) {
    return poll_ready(m_loop, options, [this](WaitOutcome& out) {
        switch (pa_context_get_state(m_context)) {
        case PA_CONTEXT_READY: out = WaitOutcome::ready; return true;
        case PA_CONTEXT_FAILED: out = WaitOutcome::failed; return true;
        case PA_CONTEXT_TERMINATED: out = WaitOutcome::terminated; return true;
        // Every other state counts as still pending, including a context that was never connected,
        // so without a limit or stop such a wait does not end.
        default: return false;
        }
    });
}

WaitOutcome PulseConnection::wait_stream_ready(pa_stream* stream, const WaitOptions& options) {
    return poll_ready(m_loop, options, [stream](WaitOutcome& out) {
        switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY: out = WaitOutcome::ready; return true;
        case PA_STREAM_FAILED: out = WaitOutcome::failed; return true;
        case PA_STREAM_TERMINATED: out = WaitOutcome::terminated; return true;
        default: return false;
        }
    });
}

void PulseConnection::stop_loop() {
    if (!m_loop || !m_started) return;
    if (in_loop_thread()) qlog::panic("PulseAudio main loop stopped from its own thread");
    // This joins the loop thread, so the caller must not hold the loop lock: the thread may need
    // it to finish.
    pa_threaded_mainloop_stop(m_loop);
    m_started = false;
}

void PulseConnection::close() {
    if (!m_loop) return;
    if (in_loop_thread()) qlog::panic("PulseAudio connection closed on its own loop thread");
    if (m_context && m_connected) {
        // The guard's scope ends before stop_loop(), which must run unlocked.
        auto guard = lock();
        pa_context_disconnect(m_context);
    }
    stop_loop();
    // With the loop thread gone no lock is needed, but the context still refers to the loop's API
    // and so goes before the loop.
    if (m_context) pa_context_unref(std::exchange(m_context, nullptr));
    pa_threaded_mainloop_free(std::exchange(m_loop, nullptr));
    m_connected = false;
    // Only now can no callback reach the kept userdata any more.
    m_kept.clear();
}

std::string_view end_state_name(WaitOutcome outcome) {
    switch (outcome) {
    case WaitOutcome::failed: return "Failed";
    case WaitOutcome::terminated: return "Terminated";
    default: return "";
    }
}

std::optional<std::string> proplist_get(const pa_proplist* props, const char* key) {
    if (!props) return std::nullopt;
    const char* value = pa_proplist_gets(props, key);
    if (!value) return std::nullopt;
    // The library's pointer belongs to the property list, so the text is copied to outlive it.
    return std::string(value);
}

} // namespace audio_utils
