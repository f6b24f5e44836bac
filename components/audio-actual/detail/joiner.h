// The joiner's state and steps, shared with its unit tests.
#pragma once

#include "audio_actual/detail/capture_task.h"

#include "log/log.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>

namespace audio_actual::detail {

struct PendingSilence {
    qrt::Instant since;
    std::uint64_t sent = 0;
};

// Where one lane's run sits in time, so that the lane opening second starts pairing at the same
// capture instant as the other. Whichever lane began later is padded with zeros at its front;
// no captured sample is dropped (samples from before the other lane's front, whose time has
// already gone out alone, follow it late rather than never). From then on both are re-cut into
// whole chunks, so that pairs taken by count stay lined up.
struct LaneTimeline {
    std::optional<qrt::Instant> origin; // capture time of the run's first sample
    std::int64_t front = 0;             // run index of the oldest queued sample (below 0: padding)
    bool recut = false;                 // samples go through `carry` into whole chunks
    std::vector<float> carry;           // less than a chunk, waiting for the rest
};

// Time stamps further apart than a full queue are not trusted: such a lane pairs by count.
inline constexpr std::uint64_t max_start_offset_chunks = max_queued_chunks;
// A first pair stamped longer ago than this (or in the future) starts the time base at the
// moment of pairing instead: such a stamp is not from this clock.
inline constexpr qrt::Duration max_capture_age = std::chrono::seconds(10);

class Joiner {
public:
    explicit Joiner(JoinerArgs args)
        : m_events(std::move(args.events)), m_output(std::move(args.output)), m_cancel(std::move(args.cancel)),
          m_echo_switch(std::move(args.echo_switch)), m_echo(std::move(args.echo)), m_chunk(args.chunk),
          m_sample_rate(args.sample_rate), m_clock(*args.clock), m_tick(tick_period(args.chunk, args.sample_rate),
                                                                        m_clock.now()) {
        m_events.set_notifier(&m_wake);
        m_cancel_sub = m_cancel.notify_on_cancel(m_wake);
        m_echo_on = m_echo_switch->load();
        if (m_echo_on) build_echo();
    }

    ~Joiner() { m_events.set_notifier(nullptr); }

    void run() {
        for (;;) {
            if (m_cancel.is_cancelled()) return;
            // One fill, then one event: with a consumer slower than the clock, the next tick is
            // always due by the end of a fill, and a lane's return would never be read.
            if (m_pending_silence && m_tick.poll(m_clock.now())) {
                if (!fill_silence(*m_pending_silence, m_clock.now())) return;
            }
            auto event = m_events.try_recv();
            if (event) {
                if (!handle(std::move(event).value())) return;
                if (!pair()) return;
                continue;
            }
            if (event.error() == qrt::RecvError::closed) return;
            m_clock.wait(m_wake, m_pending_silence ? m_tick.deadline() : qrt::never);
        }
    }

    // Steps, public for the unit tests.
    static qrt::Duration tick_period(std::uint64_t chunk, std::uint32_t rate) {
        if (chunk == 0 || rate == 0) qlog::panic("capture chunk and sample rate must be above zero");
        auto ns = static_cast<std::int64_t>(static_cast<long double>(chunk) * 1e9L / rate);
        return std::chrono::duration_cast<qrt::Duration>(std::chrono::nanoseconds(ns));
    }

    void build_echo() {
        m_canceller = m_echo ? m_echo->build_echo_canceller() : nullptr;
        m_probe = m_canceller ? m_echo->build_sync_probe(m_sample_rate) : nullptr;
    }

    std::size_t queued(CaptureSource s) const { return s == CaptureSource::Mic ? m_mic.size() : m_speaker.size(); }

    bool send(CaptureMessage message) { return m_output.send(std::move(message)); }

    std::deque<std::vector<float>>& queue(CaptureSource s) { return s == CaptureSource::Mic ? m_mic : m_speaker; }
    bool& live(CaptureSource s) { return s == CaptureSource::Mic ? m_mic_live : m_speaker_live; }
    bool& reported(CaptureSource s) { return s == CaptureSource::Mic ? m_mic_reported : m_speaker_reported; }
    LaneTimeline& timeline(CaptureSource s) { return s == CaptureSource::Mic ? m_mic_time : m_speaker_time; }
    static CaptureSource other(CaptureSource s) {
        return s == CaptureSource::Mic ? CaptureSource::Speaker : CaptureSource::Mic;
    }

    // One lane event: the echo switch, then Opened / Failed / Chunk. False: the consumer is gone.
    bool handle(LaneEvent event) {
        if (const bool now_on = m_echo_switch->load(); now_on != m_echo_on) {
            m_echo_on = now_on;
            m_probe.reset();
            m_canceller.reset();
            if (m_echo_on) build_echo();
        }
        if (auto* opened = std::get_if<LaneOpened>(&event)) {
            // The silence reaches up to where the lane's first chunk (which follows this event
            // and holds the last `chunk` samples it captured) begins.
            const auto new_audio_at = m_clock.now() - m_tick.period();
            if (m_pending_silence) {
                auto silence = *m_pending_silence;
                m_pending_silence.reset();
                if (!fill_silence(silence, new_audio_at)) return false;
            } else if (!live(opened->source) && m_covered_until && queue(other(opened->source)).empty() &&
                       m_clock.now() - *m_covered_until > resume_gap_limit && m_events.size() <= 1) {
                // The other lane is up but has not kept time (stalled, not yet declared down):
                // what this lane missed will never come, so the gap is silence. Not while events
                // other than this lane's first chunk wait: then the joiner itself is behind (it
                // was building its canceller, or waiting for the consumer) and the other lane's
                // chunks for that time are among them. Nor while the other lane holds chunks for
                // this lane's first start: they cover that time, and this lane lines up with them.
                PendingSilence gap{*m_covered_until, 0};
                if (!fill_silence(gap, new_audio_at)) return false;
            }
            live(opened->source) = true;
            reported(opened->source) = true;
            return send(std::move(*opened));
        }
        if (auto* failed = std::get_if<LaneFailed>(&event)) {
            live(failed->source) = false;
            reported(failed->source) = true;
            queue(failed->source).clear();
            timeline(failed->source) = LaneTimeline{};
            if (!m_mic_live && !m_speaker_live && !m_pending_silence && m_covered_until)
                m_pending_silence = PendingSilence{*m_covered_until, 0};
            if (m_canceller) m_canceller->reset();
            m_probe = m_canceller ? m_echo->build_sync_probe(m_sample_rate) : nullptr;
            return send(std::move(*failed));
        }
        auto& chunk = std::get<LaneChunk>(event);
        if (chunk.first_sample_at && !timeline(chunk.source).origin)
            start_timeline(chunk.source, *chunk.first_sample_at);
        enqueue(chunk.source, std::move(chunk.samples));
        return true;
    }

    // The first chunk of a lane's run: if the other lane is up and its time is known, the two
    // meet at the capture instant of the other lane's oldest queued sample. The lane that began
    // later there gets zeros in front.
    void start_timeline(CaptureSource source, qrt::Instant first_sample_at) {
        auto& mine = timeline(source);
        mine = LaneTimeline{};
        mine.origin = first_sample_at;
        auto& theirs = timeline(other(source));
        if (!live(other(source)) || !theirs.origin) return;
        const double their_front_s = std::chrono::duration<double>(*theirs.origin - first_sample_at).count() +
                                     static_cast<double>(theirs.front) / m_sample_rate;
        // Samples of this lane before the other lane's front (negative: this lane began after it).
        const auto early = static_cast<std::int64_t>(std::llround(their_front_s * m_sample_rate));
        if (static_cast<std::uint64_t>(early < 0 ? -early : early) > max_start_offset_chunks * m_chunk) return;
        mine.recut = true;
        if (early < 0) {
            mine.front = early;
            mine.carry.assign(static_cast<std::size_t>(-early), 0.0f);
        } else if (early > 0) {
            pad_front(other(source), early);
        }
    }

    // Puts `zeros` zeros in front of a lane's queued samples and re-cuts them into whole chunks.
    void pad_front(CaptureSource source, std::int64_t zeros) {
        auto& t = timeline(source);
        auto& q = queue(source);
        std::vector<float> samples(static_cast<std::size_t>(zeros), 0.0f);
        for (const auto& chunk : q) samples.insert(samples.end(), chunk.begin(), chunk.end());
        samples.insert(samples.end(), t.carry.begin(), t.carry.end());
        q.clear();
        t.carry.clear();
        t.front -= zeros;
        t.recut = true;
        enqueue(source, std::move(samples));
    }

    // Appends a lane's samples to its queue, as they came or, after a start at a common instant,
    // re-cut into whole chunks.
    void enqueue(CaptureSource source, std::vector<float> samples) {
        auto& t = timeline(source);
        if (!t.recut || (t.carry.empty() && samples.size() == m_chunk)) return push_chunk(source, std::move(samples));
        t.carry.insert(t.carry.end(), samples.begin(), samples.end());
        std::size_t used = 0;
        while (t.carry.size() - used >= m_chunk) {
            const auto from = t.carry.begin() + static_cast<std::ptrdiff_t>(used);
            push_chunk(source, std::vector<float>(from, from + static_cast<std::ptrdiff_t>(m_chunk)));
            used += static_cast<std::size_t>(m_chunk);
        }
        t.carry.erase(t.carry.begin(), t.carry.begin() + static_cast<std::ptrdiff_t>(used));
    }

    void push_chunk(CaptureSource source, std::vector<float> samples) {
        auto& q = queue(source);
        q.push_back(std::move(samples));
        if (q.size() > max_queued_chunks) {
            qlog::warn(joiner_target,
                       source == CaptureSource::Mic ? "mic_queue_overflow" : "speaker_queue_overflow");
            (void)take(source);
        }
    }

    // Sends every pair that is complete; false when the consumer is gone.
    bool pair() {
        for (;;) {
            std::vector<float> mic, speaker;
            bool from_mic = false, from_speaker = false;
            if (m_mic_live && m_speaker_live) {
                if (!m_mic.empty() && !m_speaker.empty()) {
                    mic = take(CaptureSource::Mic);
                    speaker = take(CaptureSource::Speaker);
                    from_mic = from_speaker = true;
                } else if (m_mic.size() >= release_after_chunks) {
                    mic = take(CaptureSource::Mic);
                    speaker.assign(mic.size(), 0.0f);
                    from_mic = true;
                } else if (m_speaker.size() >= release_after_chunks) {
                    speaker = take(CaptureSource::Speaker);
                    mic.assign(speaker.size(), 0.0f);
                    from_speaker = true;
                } else {
                    return true;
                }
            } else if (m_mic_live) {
                if (waits_for_first_start(CaptureSource::Speaker)) return true;
                m_speaker.clear();
                if (m_mic.empty()) return true;
                mic = take(CaptureSource::Mic);
                speaker.assign(mic.size(), 0.0f);
                from_mic = true;
            } else if (m_speaker_live) {
                if (waits_for_first_start(CaptureSource::Mic)) return true;
                m_mic.clear();
                if (m_speaker.empty()) return true;
                speaker = take(CaptureSource::Speaker);
                mic.assign(speaker.size(), 0.0f);
                from_speaker = true;
            } else {
                m_mic.clear();
                m_speaker.clear();
                return true;
            }
            advance_time_base(mic.size(), true, captured_end(from_mic, from_speaker));
            AudioFrame frame;
            frame.mic = make_slice(std::move(mic));
            frame.speaker = make_slice(std::move(speaker));
            if (m_mic_live && m_speaker_live) frame.extra = cancel_echo(*frame.mic, *frame.speaker);
            if (!send(std::move(frame))) return false;
        }
    }

    // Both lanes begin together, so the lane that opens first holds its chunks while the other's
    // first start is under way, as long as it would wait for a live lane. Released alone, they
    // would leave the other lane's first samples without their counterpart: a microphone start
    // without its echo reference, which the canceller takes seconds to recover from.
    bool waits_for_first_start(CaptureSource starting) const {
        const auto& waiting = starting == CaptureSource::Mic ? m_speaker : m_mic;
        const bool heard = starting == CaptureSource::Mic ? m_mic_reported : m_speaker_reported;
        return !heard && waiting.size() < release_after_chunks;
    }

    // The time base: the instant up to which the samples sent so far account, started by the
    // first pair at the capture time of its end when a lane stamped it (a pair taken late, as on
    // a loaded machine at the start, still starts the time base when its audio was captured),
    // else at the moment of pairing. A pair adds its length but never reaches past now: chunks
    // that waited in a queue (a lane one chunk ahead when the other stalled) belong to the past,
    // not to the moment they were paired.
    void advance_time_base(std::uint64_t samples, bool paired, std::optional<qrt::Instant> captured = std::nullopt) {
        const auto now = m_clock.now();
        if (!m_covered_until) {
            if (!paired) return;
            const bool trusted = captured && *captured <= now && now - *captured <= max_capture_age;
            m_covered_until = trusted ? *captured : now;
            return;
        }
        m_covered_until = std::min(*m_covered_until + samples_time(samples), now);
    }

    qrt::Duration samples_time(std::int64_t samples) const {
        return std::chrono::duration_cast<qrt::Duration>(
            std::chrono::nanoseconds(samples * 1'000'000'000ll / static_cast<std::int64_t>(m_sample_rate)));
    }

    // When the audio just taken from a lane's queue ended, by that lane's capture stamp.
    std::optional<qrt::Instant> captured_end(bool from_mic, bool from_speaker) {
        for (auto [used, source] : {std::pair{from_mic, CaptureSource::Mic}, std::pair{from_speaker, CaptureSource::Speaker}}) {
            const auto& t = timeline(source);
            if (used && t.origin) return *t.origin + samples_time(t.front);
        }
        return std::nullopt;
    }

    // The oldest queued chunk of a lane; its time moves on past it.
    std::vector<float> take(CaptureSource source) {
        auto& q = queue(source);
        auto v = std::move(q.front());
        q.pop_front();
        timeline(source).front += static_cast<std::int64_t>(v.size());
        return v;
    }

    SampleSlice cancel_echo(const std::vector<float>& mic, const std::vector<float>& speaker) {
        if (!m_canceller) return nullptr;
        std::optional<AlignedPair> aligned;
        if (m_probe) {
            try {
                aligned = m_probe->align(mic, speaker);
            } catch (...) {
                qlog::error(stream_target, "audio_sync_probe_panicked");
            }
            if (aligned && aligned->alignment_changed) m_canceller->reset();
        }
        auto result = aligned ? m_canceller->process(aligned->mic, aligned->speaker)
                              : m_canceller->process(mic, speaker);
        if (!result) {
            qlog::warn(stream_target, "aec_failed", {{"error.message", result.error()}});
            return nullptr;
        }
        return make_slice(std::move(result).value());
    }

    // Sends silence from `silence.since` up to `until`, less what was sent already.
    bool fill_silence(PendingSilence& silence, qrt::Instant until) {
        const double secs =
            until > silence.since ? std::chrono::duration<double>(until - silence.since).count() : 0.0;
        const double exact = std::floor(static_cast<double>(m_sample_rate) * secs);
        const std::uint64_t target = exact >= 18446744073709549568.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : static_cast<std::uint64_t>(exact);
        while (silence.sent < target) {
            const std::uint64_t n = std::min<std::uint64_t>(m_chunk, target - silence.sent);
            auto zeros = make_slice(std::vector<float>(static_cast<std::size_t>(n), 0.0f));
            AudioFrame frame{true, zeros, zeros, nullptr};
            if (m_output.send(CaptureMessage(std::move(frame)), m_cancel)) return false;
            silence.sent += n;
            advance_time_base(n, false);
        }
        return true;
    }

private:
    qrt::Receiver<LaneEvent> m_events;
    qrt::Sender<CaptureMessage> m_output;
    qrt::CancelToken m_cancel;
    std::shared_ptr<std::atomic<bool>> m_echo_switch;
    std::shared_ptr<EchoHooks> m_echo;
    std::uint64_t m_chunk;
    std::uint32_t m_sample_rate;
    const qrt::Clock& m_clock;
    qrt::SkipTimer m_tick;
    qrt::Notifier m_wake;
    qrt::CancelToken::Subscription m_cancel_sub;

    std::deque<std::vector<float>> m_mic;
    std::deque<std::vector<float>> m_speaker;
    LaneTimeline m_mic_time;
    LaneTimeline m_speaker_time;
    std::unique_ptr<EchoCanceller> m_canceller;
    std::unique_ptr<AlignmentProbe> m_probe;
    bool m_echo_on = false;
    bool m_mic_live = false;
    bool m_speaker_live = false;
    bool m_mic_reported = false; // the lane has sent Opened or Failed since the capture began
    bool m_speaker_reported = false;
    std::optional<qrt::Instant> m_covered_until;
    std::optional<PendingSilence> m_pending_silence;
};


} // namespace audio_actual::detail
