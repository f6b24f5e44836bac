/*
 * Captures what a sink plays through a PipeWire stream and writes it, averaged to one channel,
 * into a sample ring. One thread builds a session, runs its main loop until a quit or a stream
 * error, and tears it down. On that loop the format handler learns rate and channel count, the
 * state handler reports the start and the quit handler ends the loop. The process handler runs on
 * PipeWire's data thread and gets the channel count and device rate through atomics.
 */
#include "audio_actual/pipewire_capture.h"

#include "log/log.h"
#include "audio_utils/pulse.h"
#include "audio_actual/pulse_capture.h"
#include "audio_actual/sink_choice.h"
#include "runtime/callback.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>
#include <mutex>
#include <optional>

namespace audio_actual {

namespace {

// Names of stream states in the state log event.
std::string state_name(pw_stream_state state, const char* error) {
    switch (state) {
    // The error text may be null, and building a std::string from a null pointer is undefined.
    case PW_STREAM_STATE_ERROR: return "Error(" + std::string(error ? error : "") + ")";
    case PW_STREAM_STATE_UNCONNECTED: return "Unconnected";
    case PW_STREAM_STATE_CONNECTING: return "Connecting";
    case PW_STREAM_STATE_PAUSED: return "Paused";
    case PW_STREAM_STATE_STREAMING: return "Streaming";
    }
    return "Unknown";
}

// Shared by the stream's handlers. The main-loop handlers own `report` and `rate`; the process
// handler (real-time thread) touches only the writer side and `channels`.
struct CaptureState {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    // Holds a sender while the starter still waits for an answer. The state handler uses its
    // presence to tell a failed start from an error in a running capture.
    std::optional<qrt::Sender<StartupReport>> report;
    std::uint32_t rate = 0;

    // Written by the format handler on the loop thread and read by the process handler on the data
    // thread, hence atomic. It is 0 until a format is known.
    std::atomic<std::uint32_t> channels{0};
    std::unique_ptr<float[]> scratch;
    std::size_t scratch_len = writer_scratch_samples;
    RingProducer producer;
    std::shared_ptr<RingSignals> signals;
    std::shared_ptr<std::atomic<std::uint32_t>> device_rate;

    void send_report(StartupReport r) {
        if (report && report->valid()) (void)report->try_send(std::move(r));
        // Dropping the sender after the first report turns later calls into no-ops.
        report.reset();
    }
};
// The process handler loads such atomics on the real-time thread, where a hidden lock inside the
// atomic could block it.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    // The body builds strings and logs, so it can throw, and an exception must not unwind into
    // PipeWire's C code.
    qrt::guarded("pipewire capture: state", [&] {
        auto* s = static_cast<CaptureState*>(data);
        qlog::debug(speaker_log_target, ev_pipewire_state_changed,
                    {{"old", state_name(old, nullptr)}, {"new", state_name(state, error)}});
        if (state == PW_STREAM_STATE_ERROR) {
            const std::string text = error ? error : "";
            if (s->report) {
                qlog::error(speaker_log_target, ev_pipewire_init_failed, {{"error", text}});
                s->send_report(StartupReport::failed(std::string(pipewire_texts::stream_error_prefix) + text));
            } else {
                qlog::warn(speaker_log_target, ev_pipewire_stream_error, {{"error", text}});
            }
            // Leaving the loop lets the thread clear alive and wake the reader, so an error after
            // the start ends the lane too.
            pw_main_loop_quit(s->loop);
        } else if (state == PW_STREAM_STATE_STREAMING && s->rate != 0 && s->report) {
            // A stream can pause and stream again; the spent report keeps this branch to the first
            // time.
            qlog::info(speaker_log_target, ev_pipewire_initialized, {{"dovrane.audio.sample_rate_hz", s->rate}});
            s->send_report(StartupReport::success());
        }
    });
}

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* s = static_cast<CaptureState*>(data);
    // A null param means the format was cleared. The last known rate and channel count then stay
    // in place.
    if (!param || id != SPA_PARAM_Format) return;
    std::uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
    if (media_type != SPA_MEDIA_TYPE_audio || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0) return;
    s->rate = info.rate;
    s->channels.store(info.channels);
    // A zero rate leaves the cell at its previous value, since the lane stream divides by what it
    // reads there.
    if (info.rate != 0) s->device_rate->store(info.rate);
}

// Real-time thread: no allocation, no lock, no logging.
void on_process(void* data) {
    auto* s = static_cast<CaptureState*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
    // No buffer is ready, so there is nothing to give back. Past this point every path must reach
    // the queue call at the end, or the stream would run out of buffers.
    if (!b) return;
    const spa_buffer* buf = b->buffer;
    if (buf && buf->n_datas > 0) {
        const spa_data& d = buf->datas[0];
        if (d.data && d.chunk) {
            const auto bytes = chunk_bytes(d.data, d.maxsize, d.chunk->offset, d.chunk->size);
            if (!bytes.empty()) {
                const std::uint32_t ch = s->channels.load(std::memory_order_relaxed);
                // The first argument is the frame count: 4096 bytes of stereo floats are 4096 / (4
                // * 2) = 512 frames. An unknown channel count is treated as 1, which also avoids a
                // division by zero. The stamp comes before the write because the lane stream looks
                // it up with its first chunk.
                s->signals->stamp_first_write(bytes.size() / (sizeof(float) * (ch ? ch : 1)),
                                              s->device_rate->load(std::memory_order_relaxed));
                const auto r = rt_ring_write_mean(bytes, ch ? ch : 1, {s->scratch.get(), s->scratch_len}, s->producer);
                s->signals->add_dropped(r.dropped);
                if (r.written) s->signals->wake_reader();
            }
        }
    }
    pw_stream_queue_buffer(s->stream, b);
}

void on_quit(void* data, int, std::uint32_t) {
    auto* s = static_cast<std::pair<LoopQuit*, pw_main_loop*>*>(data);
    // Drained first, or the readable descriptor would keep waking the loop. post() sets the flag
    // before it notifies, so the flag is already visible when the wake-up arrives.
    s->first->drain();
    if (s->first->requested()) pw_main_loop_quit(s->second);
}

// The sink to aim at, asked on a short-lived PulseAudio connection. Any failure: none.
std::optional<std::string> choose_sink(const LoopQuit& quit, qrt::Instant deadline) {
    auto created = audio_utils::PulseConnection::create(std::string(sink_list_client_name));
    if (!created) return std::nullopt;
    audio_utils::PulseConnection conn = std::move(*created);
    if (conn.connect() != 0 || conn.start() != 0) return std::nullopt;
    SinkQueryBounds bounds{deadline, [&quit] { return quit.requested(); }};
    // The main loop is not running yet, so its quit handler cannot interrupt this wait; the
    // callback checks the quit flag and the deadline instead.
    if (wait_context_ready(conn, [&] { return quit.requested() || std::chrono::steady_clock::now() >= deadline; }))
        return std::nullopt;
    auto chosen = follow_active_sink(conn, bounds);
    conn.close();
    if (!chosen) return std::nullopt;
    return chosen->name;
}

// Everything the thread builds, released in reverse order of creation.
class PipeWireSession {
public:
    explicit PipeWireSession(PipeWireLink& link) : m_link(link) {}
    ~PipeWireSession() { teardown(); }

    // Steps up to the connected stream; a failure text, or nothing.
    std::optional<std::string_view> setup();
    void run() {
        // A quit posted during setup skips the loop. One posted just after this check is not lost,
        // because the descriptor stays readable and on_quit fires once the loop runs.
        if (!m_link.quit->requested()) pw_main_loop_run(m_loop);
    }

private:
    void teardown();

    // The link must outlive the session, which keeps this reference until teardown.
    PipeWireLink& m_link;
    pw_main_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    pw_stream* m_stream = nullptr;
    spa_source* m_quit_source = nullptr;
    spa_hook m_listener{};
    bool m_listening = false;
    // PipeWire keeps the addresses of this pair, the hook, the events table and the state, so they
    // are members and the session must not move.
    std::pair<LoopQuit*, pw_main_loop*> m_quit_data{};
    pw_stream_events m_events{};
    CaptureState m_state;
};

std::optional<std::string_view> PipeWireSession::setup() {
    m_loop = pw_main_loop_new(nullptr);
    if (!m_loop) return pipewire_texts::main_loop;
    m_context = pw_context_new(pw_main_loop_get_loop(m_loop), nullptr, 0);
    if (!m_context) return pipewire_texts::context;
    m_core = pw_context_connect(m_context, nullptr, 0);
    if (!m_core) return pipewire_texts::core;

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Music", PW_KEY_STREAM_CAPTURE_SINK, "true",
                                             nullptr);
    if (!props) return pipewire_texts::stream;
    // Without a sink the target property stays unset and PipeWire chooses what to link to; the
    // capture still starts.
    if (const auto sink = choose_sink(*m_link.quit, m_link.setup_deadline)) {
        qlog::info(speaker_log_target, ev_pipewire_targeting_sink, {{"dovrane.audio.device", *sink}});
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, sink->c_str());
    }
    // The stream takes the properties, also when it fails.
    m_stream = pw_stream_new(m_core, std::string(pipewire_stream_name).c_str(), props);
    if (!m_stream) return pipewire_texts::stream;

    m_quit_data = {m_link.quit.get(), m_loop};
    // The false argument tells the loop not to close the descriptor, which belongs to LoopQuit.
    m_quit_source = pw_loop_add_io(pw_main_loop_get_loop(m_loop), m_link.quit->fd(), SPA_IO_IN, false, on_quit,
                                   &m_quit_data);
    if (!m_quit_source) return pipewire_texts::quit_source;

    // The state is complete before the listener is added, since handlers may run as early as the
    // connect call.
    m_state.loop = m_loop;
    m_state.stream = m_stream;
    // A copy: the thread keeps its own sender to report a setup failure after the session is gone.
    m_state.report = m_link.report;
    // Allocated here so that the process handler needs no allocation.
    m_state.scratch = std::make_unique<float[]>(m_state.scratch_len);
    m_state.producer = std::move(m_link.producer);
    m_state.signals = m_link.signals;
    m_state.device_rate = m_link.device_rate;
    m_events.version = PW_VERSION_STREAM_EVENTS;
    m_events.state_changed = on_state_changed;
    m_events.param_changed = on_param_changed;
    m_events.process = on_process;
    pw_stream_add_listener(m_stream, &m_listener, &m_events, &m_state);
    m_listening = true;

    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    // Rate and channel count are left open, so the stream takes what the graph offers and
    // on_param_changed learns the result. The pod lives in the stack buffer, which must last until
    // the connect call.
    const auto* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_audio), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_AUDIO_format, SPA_POD_Id(SPA_AUDIO_FORMAT_F32_LE)));
    if (!format) return pipewire_texts::pod_serialize;
    const std::size_t written = builder.state.offset;
    // Checks that the whole pod lies within the written bytes, counting padding to 8: a pod of 84
    // bytes needs 88. The first test comes first so that the size is read from a header that was
    // really written.
    if (written < sizeof(spa_pod) || SPA_ROUND_UP_N(SPA_POD_SIZE(format), 8) > written)
        return pipewire_texts::pod_build;

    // Mapped buffers give on_process a readable data pointer, and the last flag moves that handler
    // to the real-time thread.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    const spa_pod* params[] = {format};
    if (pw_stream_connect(m_stream, SPA_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0)
        return pipewire_texts::stream_connect;
    return std::nullopt;
}

void PipeWireSession::teardown() {
    // Removed first, so that state changes caused by the teardown no longer reach
    // on_state_changed. The rest goes in dependency order: the quit source and the stream need the
    // loop, which is destroyed last. Null checks let this run after a setup that stopped halfway.
    if (m_listening) spa_hook_remove(&m_listener);
    m_listening = false;
    if (m_quit_source) pw_loop_destroy_source(pw_main_loop_get_loop(m_loop), m_quit_source);
    m_quit_source = nullptr;
    // Destroying the stream also stops its process callback on the data thread.
    if (m_stream) pw_stream_destroy(m_stream);
    m_stream = nullptr;
    if (m_core) pw_core_disconnect(m_core);
    m_core = nullptr;
    if (m_context) pw_context_destroy(m_context);
    m_context = nullptr;
    if (m_loop) pw_main_loop_destroy(m_loop);
    m_loop = nullptr;
    m_state.report.reset();
}

} // namespace

std::span<const std::byte> chunk_bytes(const void* data, std::uint32_t maxsize, std::uint32_t offset,
                                       std::uint32_t size) noexcept {
    if (!data || maxsize == 0) return {};
    // With maxsize 4096, offset 5000 and size 4000, start is 904 and n is 3192, the room up to the
    // block's end. start is below maxsize, so the subtraction cannot wrap.
    const std::uint32_t start = offset % maxsize;
    const std::uint32_t n = size < maxsize - start ? size : maxsize - start;
    return {static_cast<const std::byte*>(data) + start, n};
}

RingWriteResult rt_ring_write_mean(std::span<const std::byte> bytes, std::uint32_t channels,
                                   std::span<float> scratch, RingProducer& producer) noexcept {
    RingWriteResult r;
    // Neither case can produce a sample; the result then counts nothing as written or dropped.
    if (channels == 0 || scratch.empty()) return r;
    const std::size_t frame_bytes = sizeof(float) * channels;
    const std::size_t frames = bytes.size() / frame_bytes;
    const float scale = 1.0f / static_cast<float>(channels);
    std::size_t done = 0;
    // In each round written plus dropped grows by the frames handled. With 1000 frames, a scratch
    // of 512 and 300 free slots that nobody frees, round one writes 300 and drops 212, and round
    // two finds no space and drops 488.
    while (done < frames) {
        const std::size_t remaining = frames - done;
        const std::size_t chunk = remaining < scratch.size() ? remaining : scratch.size();
        const std::size_t vacant = producer.free_space();
        if (vacant == 0) {
            r.dropped += remaining;
            break;
        }
        const std::size_t n = vacant < chunk ? vacant : chunk;
        for (std::size_t i = 0; i < n; ++i) {
            const std::byte* frame = bytes.data() + (done + i) * frame_bytes;
            float sum = 0.0f;
            for (std::uint32_t c = 0; c < channels; ++c) {
                float v;
                // Copied bytewise because the block's offset need not leave the floats aligned.
                std::memcpy(&v, frame + c * sizeof(float), sizeof v);
                sum += v;
            }
            scratch[i] = sum * scale;
        }
        const std::size_t pushed = producer.push(scratch.data(), n);
        r.written += pushed;
        r.dropped += chunk - pushed;
        // Advances by the whole chunk, not by what was pushed: frames that did not fit are given
        // up, since the real-time thread cannot wait for the reader.
        done += chunk;
    }
    return r;
}

void pipewire_capture_thread(PipeWireLink link) {
    static std::once_flag initialised;
    // pw_init is process-wide, while this function may run on several capture threads.
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    // Constructed in place, and optional so that it can be torn down before the report or the
    // final wake-up goes out.
    std::optional<PipeWireSession> session(std::in_place, link);
    if (const auto failed = session->setup()) {
        // Undo what exists before the report goes out.
        session.reset();
        if (link.report.valid()) (void)link.report.try_send(StartupReport::failed(std::string(*failed)));
    } else {
        session->run();
        link.signals->alive.store(false);
        session.reset();
    }
    link.report.reset();
    // Cleared before the notification: a reader woken earlier could still find the capture alive
    // and go back to waiting. This also covers the failed setup, which has not cleared it yet.
    link.signals->alive.store(false);
    link.signals->reader_waker.notify();
}

} // namespace audio_actual
