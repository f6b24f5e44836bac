// The speaker-to-microphone delay probe: GCC-PHAT over about one second of both lanes,
// repeated every 16,000 new samples, with a small estimator (Searching, Acquiring, Locked,
// Holdover, Lost) and the reference alignment it derives, applied through two delay lines.
// A probe belongs to one capture task and is used from one thread at a time; its FFT plans
// are shared and immutable.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_sync/delay_line.h"
#include "aec/real_fft.h"

namespace audio_sync {

inline constexpr std::string_view log_target = "audio_actual::capture::stream";
inline constexpr std::string_view event_probe = "audio_sync_probe";
inline constexpr std::string_view event_alignment_changed = "aec_reference_alignment_changed";
inline constexpr std::string_view event_probe_panicked = "audio_sync_probe_panicked";
// Exactly "1" turns on the per-window "audio_sync_probe" events.
inline constexpr const char* probe_events_env = "AUDIO_SYNC_PROBE";

enum class SyncState { Searching, Acquiring, Locked, Holdover, Lost };
std::string_view to_string(SyncState state);

struct SyncRejection {
    enum class Kind { WeakCorrelation, LagOutlier };
    Kind kind = Kind::WeakCorrelation;
    std::int64_t nearest_accepted_lag_samples = 0; // LagOutlier: the stable lag
    // WeakCorrelation, or LagOutlier { nearest_accepted_lag_samples: 100 }
    std::string debug_string() const;
    bool operator==(const SyncRejection&) const = default;
};

struct ReferenceAlignment {
    enum class Kind { None, DelayMic, DelaySpeaker };
    Kind kind = Kind::None;
    std::uint64_t samples = 0;

    static ReferenceAlignment none() { return {}; }
    static ReferenceAlignment delay_mic(std::uint64_t n) { return {Kind::DelayMic, n}; }
    static ReferenceAlignment delay_speaker(std::uint64_t n) { return {Kind::DelaySpeaker, n}; }
    std::uint64_t mic_delay() const { return kind == Kind::DelayMic ? samples : 0; }
    std::uint64_t speaker_delay() const { return kind == Kind::DelaySpeaker ? samples : 0; }
    // None, DelayMic(200), DelaySpeaker(1600)
    std::string debug_string() const;
    bool operator==(const ReferenceAlignment& other) const {
        return kind == other.kind && (kind == Kind::None || samples == other.samples);
    }
};

// The result of one analysed window.
struct SyncOutcome {
    enum class Kind { Estimate, Rejected, LowSignal };
    Kind kind = Kind::LowSignal;
    SyncState state = SyncState::Searching;
    std::optional<std::int64_t> stable_lag;
    std::optional<std::int64_t> candidate_lag; // Estimate, Rejected
    std::optional<float> confidence;           // Estimate, Rejected
    std::uint64_t accepted_window_count = 0;
    double capture_time_sec = 0.0;
    float peak_ratio = 0.0f;        // Estimate, Rejected
    float distinctiveness = 0.0f;   // Estimate, Rejected
    std::optional<float> drift_ppm; // Estimate, when computed in this window
    std::optional<SyncRejection> reason; // Rejected
    float reference_rms = 0.0f;
    float observed_rms = 0.0f;
};

// The estimator's report for a window without an accepted lag.
struct SyncReport {
    SyncState state = SyncState::Searching;
    std::optional<std::int64_t> stable_lag;
    std::optional<std::int64_t> candidate_lag;
    std::optional<float> confidence;
    std::uint64_t accepted_window_count = 0;
};

// How far the speaker reference should lead its echo in the microphone (samples at 16 kHz).
// Measured with the built-in canceller on a far-end recording, echo removal by lead: -128: 15 dB,
// -64: 23, -16: 37, 0: 40, +8..+96: 35-44 (erratic), +128: 46, +192..+1,766: 48.5-50.6, +2,400:
// 47, +3,200: 46, +4,800: 5. An echo that comes before its reference passes through, and lead 0
// sits next to that cliff, where clock drift pushes it over. So a lead inside the band is left
// alone, and one outside it is moved to the target, well clear of both edges.
inline constexpr std::int64_t lead_band_low = 192;
inline constexpr std::int64_t lead_band_high = 2000;
inline constexpr std::int64_t lead_target = 320;

// The alignment a window calls for, given the current one. A lock (Locked or Holdover with a
// stable lag L, the raw lead) keeps the current alignment while the lead it leaves
// (L - speaker delay + microphone delay) stays inside the band; otherwise L inside the band
// needs None, L above it DelaySpeaker(L - 320) and L below it DelayMic(320 - L). Anything but a
// lock is None. Re-targeting only at the band's edges keeps drift inside it from resetting the
// canceller.
ReferenceAlignment alignment_from_result(const SyncOutcome& outcome, const ReferenceAlignment& current);

class SyncProbe {
public:
    struct Params {
        std::size_t analysis_interval_samples = 16000;
        float peak_ratio_min = 10.0f;
        float distinctiveness_min = 1.15f;
        float locked_peak_ratio_min = 8.0f;
        float locked_distinctiveness_min = 1.05f;
        std::size_t windows_to_lock = 3;
        std::size_t lag_window_len = 4;
        std::int64_t acquire_tolerance_samples = 24;
        std::size_t holdover_windows = 2;
        std::size_t lost_after_windows = 3;
        std::int64_t outlier_tolerance_samples = 48;
        std::size_t lag_history_len = 5;
        float min_rms = 0.003f;
    };

    // Sizes from the rate, every buffer allocated, plans made; events from AUDIO_SYNC_PROBE.
    explicit SyncProbe(std::uint32_t sample_rate);

    // Appends both lanes; runs an analysis when the rings are full and 16,000 samples came
    // since the last one.
    std::optional<SyncOutcome> feed(std::span<const float> mic, std::span<const float> far);
    // Derives the alignment from the outcome, logs its change and (when enabled) the window
    // event; true when the alignment changed (the caller then resets the canceller).
    bool update_alignment(const SyncOutcome& outcome);
    // Both lanes through their delay lines with the current alignment.
    std::pair<std::vector<float>, std::vector<float>> apply_alignment(std::span<const float> mic,
                                                                      std::span<const float> far);

    SyncReport record_lag_window(std::optional<std::int64_t> candidate, std::optional<float> confidence);
    std::vector<std::int64_t> collect_accepted_lags() const;
    void lag_history_median(std::int64_t lag);

    SyncState state() const { return m_state; }
    std::optional<std::int64_t> stable_lag() const { return m_stable_lag; }
    const ReferenceAlignment& alignment() const { return m_alignment; }
    bool events_enabled() const { return m_events_enabled; }
    std::size_t window_samples() const { return m_window_samples; }
    std::size_t max_lag_samples() const { return m_max_lag_samples; }
    std::size_t correlation_fft_len() const { return m_correlation_len; }
    std::uint64_t quiet_windows() const { return m_quiet_count; }
    std::uint64_t weak_windows() const { return m_weak_count; }
    std::uint64_t outlier_windows() const { return m_outlier_count; }
    const Params& params() const { return m_params; }

private:
    // The peak of one window's correlation: its lag and how far it stands out from the mean
    // of the others and from the strongest one outside the peak.
    struct Peak {
        std::int64_t lag = 0;
        float peak_ratio = 0.0f;
        float distinctiveness = 0.0f;
    };

    bool locked() const;
    std::optional<SyncOutcome> analyse_window();
    // Both rings, oldest sample first, into the windows.
    void copy_windows();
    // GCC-PHAT of the two windows into m_correlation; false when an FFT failed.
    bool correlate();
    // Nothing when the correlation is flat.
    std::optional<Peak> find_peak() const;
    // The lag tracker for an accepted window: the stable lag's history while locked, else the
    // window list that locks after enough agreeing windows. Gives the accepted window count.
    std::uint64_t accept_lag(std::int64_t candidate, bool was_locked);
    // The smoothed drift of accepted lags, in ppm of the sample rate; nothing for the first.
    std::optional<float> track_drift(std::int64_t candidate, double capture_time_sec);
    void log_window(const SyncOutcome& outcome);

    std::uint32_t m_sample_rate;
    std::size_t m_window_samples;
    std::size_t m_max_lag_samples;
    std::size_t m_correlation_len;
    Params m_params;

    aec::RealFft m_forward;
    aec::RealFft m_inverse;
    std::vector<float> m_far_ring;
    std::vector<float> m_mic_ring;
    std::size_t m_write = 0;
    std::size_t m_filled = 0;
    std::uint64_t m_total = 0;
    std::uint64_t m_since = 0;
    std::vector<float> m_far_window;
    std::vector<float> m_mic_window;
    aec::AlignedBuffer<float> m_far_padded;
    aec::AlignedBuffer<float> m_mic_padded;
    aec::AlignedBuffer<std::complex<float>> m_far_spectrum;
    aec::AlignedBuffer<std::complex<float>> m_mic_spectrum;
    aec::AlignedBuffer<std::complex<float>> m_cross_spectrum;
    aec::AlignedBuffer<float> m_correlation;

    SyncState m_state = SyncState::Searching;
    std::optional<std::int64_t> m_stable_lag;
    std::deque<std::optional<std::int64_t>> m_lag_window_list;
    std::deque<std::int64_t> m_lag_history;
    std::size_t m_miss_count = 0;
    std::uint64_t m_quiet_count = 0;
    std::uint64_t m_weak_count = 0;
    std::uint64_t m_outlier_count = 0;

    std::optional<double> m_previous_time;
    std::optional<float> m_previous_lag;
    std::optional<float> m_drift_rate;

    ReferenceAlignment m_alignment;
    DelayLine m_mic_line;
    DelayLine m_far_line;

    bool m_events_enabled = false;
    std::optional<SyncState> m_reported_state; // nothing reported yet
    std::optional<std::int64_t> m_reported_lag;
};

// The names the capture task calls.
SyncProbe build_sync_probe(std::uint32_t sample_rate);
std::optional<SyncOutcome> feed_sync_probe(SyncProbe& probe, std::span<const float> mic,
                                           std::span<const float> far);

} // namespace audio_sync
