/*
 * Records mono f32 audio from a PulseAudio source into the sample ring on the calling thread.
 * run_pulse_record() goes through connection, context, stream and read loop; a failing step sends
 * its text to the starter, and common_end() closes the link on every path. keep_running is polled
 * in the waits and in the read loop, so clearing it stops the worker during setup as well as while
 * recording. Stream calls are made under the connection's lock, which is released before sleeping
 * and before setup_failure().
 */
#include "audio_mic/pulse_capture.h"

#include "log/log.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace audio_actual {

using namespace std::chrono_literals;
using audio_utils::PulseConnection;
using audio_utils::WaitOutcome;

namespace pulse_texts {
std::string context_entered(std::string_view state) {
    return "PulseAudio context entered " + std::string(state) + " state";
}
std::string stream_entered(std::string_view state) {
    return "PulseAudio stream entered " + std::string(state) + " state";
}
} // namespace pulse_texts

namespace {

constexpr auto kReadyLimit = 5s;
constexpr auto kReadyPoll = 10ms;
constexpr auto kIdleSleep = 5ms;
constexpr auto kErrorSleep = 10ms;
constexpr std::size_t kScratchSamples = writer_scratch_samples;
// A marker, not a message: setup_failure() compares against it to tell a requested stop from a
// real failure.
const std::string kStopped = "stopped";

// nullopt means ready. Otherwise the text is the fixed timeout text, the stop marker, or the end
// state's name put into the wording that `entered` supplies for a context or a stream.
std::optional<std::string> wait_text(WaitOutcome outcome, std::string_view timeout_text,
                                     std::string (*entered)(std::string_view)) {
    switch (outcome) {
    case WaitOutcome::ready: return std::nullopt;
    case WaitOutcome::timed_out: return std::string(timeout_text);
    case WaitOutcome::stopped: return kStopped;
    default: return entered(audio_utils::end_state_name(outcome));
    }
}

// The end of every run: the starter sees the channel close if nothing was reported, the
// reader drains what is left and ends.
void common_end(PulseRecordLink& link) {
    link.report.reset();
    if (link.signals) {
        link.signals->alive.store(false);
        link.signals->reader_waker.notify();
    }
    link.producer = RingProducer();
    link.signals.reset();
    link.keep_running.reset();
    link.device_rate.reset();
}

// Only the first report counts: the channel is reset after it, so a later call does nothing.
void send_report(PulseRecordLink& link, StartupReport report) {
    if (link.report.valid()) (void)link.report.try_send(std::move(report));
    link.report.reset();
}

// The connection could not even be made. The text also goes to the starter so that it can
// say why, instead of only seeing the channel close.
void early_failure(const PulseRecordRole& role, PulseRecordLink& link, std::string_view text) {
    qlog::error(role.failure_target, role.failure_event, {{"error", text}});
    send_report(link, StartupReport::failed(std::string(text)));
    common_end(link);
}

// A requested stop is neither logged nor reported; the starter, if still listening, just sees the
// channel close. Callers release the connection's lock first, because this closes the connection.
void setup_failure(PulseRecordLink& link, PulseConnection& conn, const std::string& text) {
    if (text != kStopped) {
        qlog::warn(pulse_record_target, ev_pulse_setup_failed, {{"error", text}});
        send_report(link, StartupReport::failed(text));
    }
    conn.close();
    common_end(link);
}

// Disconnecting and releasing happen under the lock because the mainloop thread may be working
// with the same stream.
void release_stream(PulseConnection& conn, audio_utils::StreamPtr& stream) {
    if (!stream) return;
    auto guard = conn.lock();
    pa_stream_disconnect(stream.get());
    stream.reset();
}

void read_loop(PulseConnection& conn, pa_stream* stream, PulseRecordLink& link) {
    std::vector<float> scratch(kScratchSamples, 0.0f);
    std::vector<std::byte> copy;
    // Room for four fragments, so that ordinary reads do not allocate while the lock is held. A
    // longer one makes the resize below grow the buffer.
    copy.reserve(pulse_record_fragment_bytes * 4);
    RingSignals& signals = *link.signals;
    while (link.keep_running->load()) {
        // Taken anew on each pass and held from the size query to the drop, since the pointer from
        // the peek is valid only until then.
        auto guard = conn.lock();
        // Used below for the first-write stamp as well. It counts everything waiting, which can be
        // more than the one fragment the peek returns: 7680 bytes are 1920 mono f32 samples, or 40
        // ms at a rate of 48000.
        const std::size_t readable = pa_stream_readable_size(stream);
        // Nothing to read and the call's error value, -1 as a size_t, are both waited out. The
        // lock is released for the sleep, or the mainloop thread could not deliver new data.
        if (readable == 0 || readable == static_cast<std::size_t>(-1)) {
            guard.unlock();
            std::this_thread::sleep_for(kIdleSleep);
            continue;
        }
        const void* data = nullptr;
        std::size_t length = 0;
        if (pa_stream_peek(stream, &data, &length) != 0) {
            guard.unlock();
            std::this_thread::sleep_for(kErrorSleep);
            continue;
        }
        // Null data has two meanings. With a length it is a gap in the recording, which must be
        // dropped to move on; with length 0 the buffer is empty, and dropping is not allowed.
        if (!data) {
            if (length > 0) { // a hole: skip it
                pa_stream_drop(stream);
                continue;
            }
            guard.unlock();
            std::this_thread::sleep_for(kIdleSleep);
            continue;
        }
        // Hand the server's memory back before touching the ring.
        copy.resize(length);
        std::memcpy(copy.data(), data, length);
        pa_stream_drop(stream);
        guard.unlock();
        // Everything readable was captured before now: the first of it is the ring's first sample.
        signals.stamp_first_write(readable / sizeof(float), link.device_rate->load());
        const auto r = rt_ring_write(copy, 1, scratch, link.producer);
        // Dropped samples are counted and the loop goes on; it does not wait for the reader to
        // make room.
        signals.add_dropped(r.dropped);
        if (r.written > 0) signals.wake_reader();
    }
}

} // namespace

pa_buffer_attr pulse_record_buffer_attr() {
    // The value -1, as an unsigned 32-bit number, leaves a field to the server's default. tlength,
    // prebuf and minreq matter only for playback, so fragsize is the one real request here.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = pulse_record_fragment_bytes;
    return attr;
}

std::optional<std::string> wait_context_ready(PulseConnection& conn, const std::function<bool()>& stop) {
    return wait_text(conn.wait_ready({.limit = kReadyLimit, .poll = kReadyPoll, .stop = stop}),
                     pulse_texts::context_timeout, pulse_texts::context_entered);
}

std::optional<std::string> wait_stream_ready(PulseConnection& conn, pa_stream* stream,
                                             const std::function<bool()>& stop) {
    return wait_text(conn.wait_stream_ready(stream, {.limit = kReadyLimit, .poll = kReadyPoll, .stop = stop}),
                     pulse_texts::stream_timeout, pulse_texts::stream_entered);
}

void run_pulse_record(const PulseRecordRole& role, PulseRecordLink link) {
    PulseConnection::CreateError create_error{};
    auto created = PulseConnection::create(role.client_name, &create_error);
    if (!created) {
        early_failure(role, link,
                      create_error == PulseConnection::CreateError::mainloop ? pulse_texts::mainloop_new
                                                                             : pulse_texts::context_new);
        return;
    }
    PulseConnection conn = std::move(*created);
    if (conn.connect() != 0) {
        // Closed before the failure is reported, so the connection is already gone when the
        // starter hears of it.
        conn.close();
        early_failure(role, link, pulse_texts::connect);
        return;
    }
    if (conn.start() != 0) {
        conn.close();
        early_failure(role, link, pulse_texts::mainloop_start);
        return;
    }

    // A starter that has given up clears keep_running: no need to sit out the 5 s then.
    auto keep_running = link.keep_running;
    // Holds its own reference to the flag, because common_end() resets the one in the link.
    const auto stopped = [keep_running] { return !keep_running->load(); };

    if (auto failed = wait_context_ready(conn, stopped)) return setup_failure(link, conn, *failed);

    // The read loop relies on this format when it divides bytes by sizeof(float) and passes mono
    // data on.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, pulse_record_rate, 1};
    if (!pa_sample_spec_valid(&spec)) return setup_failure(link, conn, std::string(pulse_texts::invalid_spec));

    // A missing resolver and one that finds nothing both fail here, so the stream is never
    // connected without a named source.
    std::optional<std::string> source = role.resolve_source ? role.resolve_source(conn) : std::nullopt;
    if (!source) return setup_failure(link, conn, std::string(pulse_texts::no_source));

    qlog::info(pulse_record_target, ev_connecting_to_source,
               {{"dovrane.audio.device", *source}, {"client", role.client_name}});

    audio_utils::StreamPtr stream;
    {
        auto guard = conn.lock();
        stream.reset(pa_stream_new(conn.context(), std::string(pulse_record_stream_name).c_str(), &spec, nullptr));
        if (!stream) {
            // Released by hand, since setup_failure() runs inside the return statement, before the
            // guard's scope ends.
            guard.unlock();
            return setup_failure(link, conn, std::string(pulse_texts::stream_new));
        }
        const pa_buffer_attr attr = pulse_record_buffer_attr();
        // ADJUST_LATENCY lets the server fit the source's latency to fragsize; AUTO_TIMING_UPDATE
        // keeps the stream's timing data refreshed.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_record(stream.get(), source->c_str(), &attr, flags) != 0) {
            pa_stream_disconnect(stream.get());
            stream.reset();
            guard.unlock();
            return setup_failure(link, conn, std::string(pulse_texts::stream_connect));
        }
    }

    if (auto failed = wait_stream_ready(conn, stream.get(), stopped)) {
        release_stream(conn, stream);
        return setup_failure(link, conn, *failed);
    }

    // The requested rate stays in place if the stream has no sample spec or a rate of 0.
    std::uint32_t rate = pulse_record_rate;
    {
        auto guard = conn.lock();
        if (const pa_sample_spec* actual = pa_stream_get_sample_spec(stream.get()); actual && actual->rate)
            rate = actual->rate;
    }
    // Stored before the success report and the read loop, which loads it for the first-write
    // stamp.
    link.device_rate->store(rate);
    qlog::info(pulse_record_target, ev_pulse_capture_initialized, {{"dovrane.audio.sample_rate_hz", rate}});
    send_report(link, StartupReport::success());

    read_loop(conn, stream.get(), link);

    // Stop sequence.
    release_stream(conn, stream);
    // The mainloop stops only after the stream is released, and the connection closes after that.
    // common_end() then wakes the reader, which finds `alive` already cleared.
    conn.stop_loop();
    link.signals->alive.store(false);
    conn.close();
    common_end(link);
}

// The source was picked when the input was resolved, so the resolver ignores the connection and
// returns the fixed name. Without a name the run ends in the no-source failure.
void pulse_capture_thread(PulseRecordLink link, std::optional<std::string> source_name) {
    PulseRecordRole role{std::string(mic_pulse_client_name),
                         [name = std::move(source_name)](PulseConnection&) { return name; },
                         ev_mic_thread_failed, mic_pulse_target};
    run_pulse_record(role, std::move(link));
}

} // namespace audio_actual
