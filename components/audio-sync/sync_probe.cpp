/*
 * Estimates how far the microphone lags the speaker and turns that lag into a delay for one of the
 * lanes. Feeding fills two rings; when enough new samples have arrived, the window is checked for
 * level, correlated and searched for a peak. The peak then either feeds the lag tracker or counts
 * as a miss, and both paths share the state, the stable lag and the histories. The caller passes
 * each outcome to the alignment update and then sends the lanes through the delay lines. Analysis
 * sees the raw lanes, so the measured lag does not depend on the delay being applied.
 */
#include "audio_sync/sync_probe.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio_sync/detail/log_fields.h"
#include "log/log.h"

namespace audio_sync {

namespace {

constexpr float epsilon = 1.1920929e-7f; // f32 machine epsilon
constexpr float tiny = 1e-6f;
// Lags closer than this to the peak count as part of it and do not compete as a second peak.
constexpr std::int64_t second_peak_exclusion = 4;

// Gives the smallest power of two not below v: 16,000 becomes 16,384, an exact power stays as it
// is, and 0 gives 1.
std::size_t next_power_of_two(std::size_t v) {
    std::size_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

// Middle value; an even count averages the two middle ones, truncating toward zero.
std::int64_t median(std::vector<std::int64_t> values) {
    std::sort(values.begin(), values.end());
    // Needs at least one value, or the index n / 2 - 1 would wrap. Callers check for an empty list
    // or push a value first.
    const std::size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Sums in double so that thousands of small squares do not lose precision against a growing total.
float rms(const std::vector<float>& window) {
    double sum = 0.0;
    for (float v : window) sum += double(v) * double(v);
    return static_cast<float>(std::sqrt(sum / double(window.size())));
}

// A threshold of practically zero counts as just met, which avoids dividing by it.
float quotient(float value, float threshold) { return threshold <= epsilon ? 1.0f : value / threshold; }

} // namespace

std::string_view to_string(SyncState state) {
    switch (state) {
    case SyncState::Searching: return "Searching";
    case SyncState::Acquiring: return "Acquiring";
    case SyncState::Locked: return "Locked";
    case SyncState::Holdover: return "Holdover";
    case SyncState::Lost: return "Lost";
    }
    return "?";
}

std::string SyncRejection::debug_string() const {
    if (kind == Kind::WeakCorrelation) return "WeakCorrelation";
    return "LagOutlier { nearest_accepted_lag_samples: " + std::to_string(nearest_accepted_lag_samples) + " }";
}

std::string ReferenceAlignment::debug_string() const {
    switch (kind) {
    case Kind::None: return "None";
    case Kind::DelayMic: return "DelayMic(" + std::to_string(samples) + ")";
    case Kind::DelaySpeaker: return "DelaySpeaker(" + std::to_string(samples) + ")";
    }
    return "?";
}

// Example: with no alignment, lag 2,400 lies above the band and gives DelaySpeaker(2080), leaving
// a lead of 320. If the lag then drifts to 2,250, the lead left is 170, below 192, so the delay
// becomes 1,930 and the lead 320 again. The current alignment is tested first; testing the raw lag
// first would drop a working delay as soon as that lag entered the band.
ReferenceAlignment alignment_from_result(const SyncOutcome& outcome, const ReferenceAlignment& current) {
    if ((outcome.state != SyncState::Locked && outcome.state != SyncState::Holdover) || !outcome.stable_lag)
        return ReferenceAlignment::none();
    const auto in_band = [](std::int64_t lead) { return lead >= lead_band_low && lead <= lead_band_high; };
    const std::int64_t lag = *outcome.stable_lag;
    const std::int64_t left = lag - static_cast<std::int64_t>(current.speaker_delay()) +
                              static_cast<std::int64_t>(current.mic_delay());
    if (in_band(left)) return current;
    if (in_band(lag)) return ReferenceAlignment::none();
    if (lag > lead_band_high) return ReferenceAlignment::delay_speaker(static_cast<std::uint64_t>(lag - lead_target));
    // Only lags below 192 get here, so the difference is at least 129 and the unsigned cast cannot
    // wrap. Lag 100 gives DelayMic(220).
    return ReferenceAlignment::delay_mic(static_cast<std::uint64_t>(lead_target - lag));
}

// At 16 kHz the window is 16,384 samples, the largest lag 9,600, the transform 32,768 and each
// spectrum 16,385 bins. Doubling the window leaves room for zero padding, so the circular
// correlation does not wrap within the searched lags. Later sizes are computed from earlier
// members, so the declaration order in the class must stay as it is.
SyncProbe::SyncProbe(std::uint32_t sample_rate)
    : m_sample_rate(sample_rate),
      m_window_samples(std::max<std::size_t>(
          4096, next_power_of_two(std::size_t(sample_rate) * 600 / 1000 + std::size_t(sample_rate) * 400 / 1000))),
      m_max_lag_samples(std::min(m_window_samples - 1, std::max<std::size_t>(960, std::size_t(sample_rate) * 600 / 1000))),
      m_correlation_len(next_power_of_two(2 * m_window_samples)),
      m_forward(aec::RealFft::forward(m_correlation_len)),
      m_inverse(aec::RealFft::inverse(m_correlation_len)),
      m_far_ring(m_window_samples, 0.0f),
      m_mic_ring(m_window_samples, 0.0f),
      m_far_window(m_window_samples, 0.0f),
      m_mic_window(m_window_samples, 0.0f),
      m_far_padded(m_correlation_len),
      m_mic_padded(m_correlation_len),
      m_far_spectrum(m_correlation_len / 2 + 1),
      m_mic_spectrum(m_correlation_len / 2 + 1),
      m_cross_spectrum(m_correlation_len / 2 + 1),
      m_correlation(m_correlation_len),
      m_mic_line(m_max_lag_samples),
      m_far_line(m_max_lag_samples) {
    // Read once per probe; changing the variable later does not affect an existing one.
    const char* env = std::getenv(probe_events_env);
    m_events_enabled = env != nullptr && std::strcmp(env, "1") == 0;
}

SyncProbe build_sync_probe(std::uint32_t sample_rate) { return SyncProbe(sample_rate); }

std::optional<SyncOutcome> feed_sync_probe(SyncProbe& probe, std::span<const float> mic,
                                           std::span<const float> far) {
    return probe.feed(mic, far);
}

// Holdover counts as locked, so the looser thresholds and the outlier test stay in force through a
// few missed windows.
bool SyncProbe::locked() const {
    return (m_state == SyncState::Locked || m_state == SyncState::Holdover) && m_stable_lag.has_value();
}

std::optional<SyncOutcome> SyncProbe::feed(std::span<const float> mic, std::span<const float> far) {
    // Both rings share one write index, so only the common length is taken and the surplus of a
    // longer lane is dropped.
    const std::size_t n = std::min(mic.size(), far.size());
    if (n == 0) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
        m_far_ring[m_write] = far[i];
        m_mic_ring[m_write] = mic[i];
        m_write = (m_write + 1) % m_window_samples;
        m_filled = std::min(m_window_samples, m_filled + 1);
    }
    m_total += n;
    m_since += n;
    // The first analysis waits for a full ring, which at 16 kHz is 16,384 samples rather than
    // 16,000. A call runs at most one analysis, and the count restarts from zero, so any overshoot
    // is not carried over.
    if (m_filled == m_window_samples && m_since >= m_params.analysis_interval_samples) {
        m_since = 0;
        return analyse_window();
    }
    return std::nullopt;
}

std::optional<SyncOutcome> SyncProbe::analyse_window() {
    copy_windows();

    SyncOutcome outcome;
    outcome.capture_time_sec = double(m_total) / double(m_sample_rate);
    outcome.reference_rms = rms(m_far_window);
    outcome.observed_rms = rms(m_mic_window);

    const auto fill_from_report = [&outcome](const SyncReport& report) {
        outcome.state = report.state;
        outcome.stable_lag = report.stable_lag;
        outcome.candidate_lag = report.candidate_lag;
        outcome.confidence = report.confidence;
        outcome.accepted_window_count = report.accepted_window_count;
    };

    if (m_params.min_rms > outcome.reference_rms || m_params.min_rms > outcome.observed_rms) {
        ++m_quiet_count;
        outcome.kind = SyncOutcome::Kind::LowSignal;
        // A quiet window counts as a miss: it can move a lock to Holdover or end it.
        fill_from_report(record_lag_window(std::nullopt, std::nullopt));
        return outcome;
    }

    // A failed transform or a flat correlation gives no outcome and leaves the tracker untouched,
    // so it is not a miss.
    if (!correlate()) return std::nullopt;
    const auto peak = find_peak();
    if (!peak) return std::nullopt;
    const std::int64_t candidate = peak->lag;
    outcome.peak_ratio = peak->peak_ratio;
    outcome.distinctiveness = peak->distinctiveness;

    // Taken before the tracker runs, because the calls below can change the state.
    const bool was_locked = locked();
    const float ratio_min = was_locked ? m_params.locked_peak_ratio_min : m_params.peak_ratio_min;
    const float distinct_min = was_locked ? m_params.locked_distinctiveness_min : m_params.distinctiveness_min;
    // The weaker of the two measures decides. Unlocked, a peak ratio of 15 against 10 and a
    // distinctiveness of 1.38 against 1.15 give 1.5 and 1.2, so confidence is 1.2. It is not
    // capped at 1.
    const float confidence = std::fmin(quotient(outcome.peak_ratio, ratio_min),
                                       quotient(outcome.distinctiveness, distinct_min));

    // Written as a negation so that a NaN measure is rejected too.
    if (!(outcome.peak_ratio >= ratio_min && outcome.distinctiveness >= distinct_min)) {
        ++m_weak_count;
        outcome.kind = SyncOutcome::Kind::Rejected;
        outcome.reason = SyncRejection{SyncRejection::Kind::WeakCorrelation, 0};
        fill_from_report(record_lag_window(candidate, confidence));
        return outcome;
    }
    // With a stable lag of 1,600, a candidate of 1,648 still passes and 1,649 is an outlier.
    if (was_locked && std::abs(candidate - *m_stable_lag) > m_params.outlier_tolerance_samples) {
        ++m_outlier_count;
        outcome.kind = SyncOutcome::Kind::Rejected;
        // Copies the stable lag before the miss is recorded, since that call may clear it.
        outcome.reason = SyncRejection{SyncRejection::Kind::LagOutlier, *m_stable_lag};
        fill_from_report(record_lag_window(candidate, confidence));
        return outcome;
    }

    // Must run before the state and stable lag are read into the outcome below.
    const std::uint64_t accepted = accept_lag(candidate, was_locked);
    outcome.drift_ppm = track_drift(candidate, outcome.capture_time_sec);

    outcome.kind = SyncOutcome::Kind::Estimate;
    outcome.state = m_state;
    outcome.stable_lag = m_stable_lag;
    outcome.candidate_lag = candidate;
    outcome.confidence = confidence;
    outcome.accepted_window_count = accepted;
    return outcome;
}

void SyncProbe::copy_windows() {
    // Oldest sample first: from the write position to the end, then from the start.
    const std::size_t tail = m_window_samples - m_write;
    std::copy_n(m_far_ring.begin() + std::ptrdiff_t(m_write), tail, m_far_window.begin());
    std::copy_n(m_far_ring.begin(), m_write, m_far_window.begin() + std::ptrdiff_t(tail));
    std::copy_n(m_mic_ring.begin() + std::ptrdiff_t(m_write), tail, m_mic_window.begin());
    std::copy_n(m_mic_ring.begin(), m_write, m_mic_window.begin() + std::ptrdiff_t(tail));
}

bool SyncProbe::correlate() {
    // De-meaned windows, zero-padded to the correlation length (the padding stays zero).
    const auto demean_into = [this](const std::vector<float>& window, aec::AlignedBuffer<float>& padded) {
        double sum = 0.0;
        for (float v : window) sum += v;
        // Left in, a constant offset would become a block against the zero padding and pull the
        // correlation toward lag 0.
        const float mean = static_cast<float>(sum / double(window.size()));
        for (std::size_t i = 0; i < m_window_samples; ++i) padded[i] = window[i] - mean;
    };
    demean_into(m_far_window, m_far_padded);
    demean_into(m_mic_window, m_mic_padded);
    if (m_forward.forward(m_far_padded.span(), m_far_spectrum.span())) return false;
    if (m_forward.forward(m_mic_padded.span(), m_mic_spectrum.span())) return false;

    // Phase transform: keep only the phase of the cross spectrum.
    for (std::size_t k = 0; k < m_cross_spectrum.size(); ++k) {
        // Conjugating the speaker side makes the lag positive when the microphone hears the sound
        // later; conjugating the other side would flip the sign of each lag.
        const std::complex<float> c = std::conj(m_far_spectrum[k]) * m_mic_spectrum[k];
        const float magnitude = std::hypot(c.real(), c.imag());
        // Bins with almost no energy have no usable phase and are zeroed, which also avoids
        // dividing by zero.
        m_cross_spectrum[k] = magnitude > epsilon ? c / magnitude : std::complex<float>{};
    }
    return !m_inverse.inverse(m_cross_spectrum.span(), m_correlation.span());
}

std::optional<SyncProbe::Peak> SyncProbe::find_peak() const {
    const auto max_lag = static_cast<std::int64_t>(m_max_lag_samples);
    const auto corr_len = static_cast<std::int64_t>(m_correlation_len);
    const auto value_at = [&](std::int64_t lag) {
        // Negative lags sit at the end of the circular result: with length 32,768, lag -1 is index
        // 32,767. The absolute value lets an echo with inverted polarity count as a peak.
        return std::abs(m_correlation[std::size_t(lag >= 0 ? lag : lag + corr_len)]);
    };
    float peak = -1.0f;
    std::int64_t candidate = 0;
    double sum = 0.0;
    for (std::int64_t lag = -max_lag; lag <= max_lag; ++lag) {
        const float v = value_at(lag);
        sum += v;
        // On a tie the strict comparison keeps the lowest lag.
        if (v > peak) {
            peak = v;
            candidate = lag;
        }
    }
    if (!(peak > epsilon)) return std::nullopt;

    const std::int64_t count = 2 * max_lag + 1;
    // Averages the other lags, 19,200 of them at 16 kHz. The clamp catches a slightly negative
    // remainder from rounding.
    const float mean_others = std::max(static_cast<float>(sum) - peak, 0.0f) / float(std::max<std::int64_t>(count - 1, 1));
    float second = 0.0f;
    for (std::int64_t lag = -max_lag; lag <= max_lag; ++lag)
        if (std::abs(lag - candidate) >= second_peak_exclusion) second = std::max(second, value_at(lag));
    return Peak{candidate, peak / std::fmax(mean_others, tiny), peak / std::fmax(second, tiny)};
}

// Locks once three of the last four windows hold lags that agree: 1600, a miss, 1604, 1602 locks
// at the median 1602. While already locked, the candidate goes straight into the history, which
// also ends a Holdover.
std::uint64_t SyncProbe::accept_lag(std::int64_t candidate, bool was_locked) {
    m_miss_count = 0;
    if (was_locked) {
        m_state = SyncState::Locked;
        lag_history_median(candidate);
        return m_lag_history.size();
    }
    const auto listed = collect_accepted_lags();
    // A candidate too far from the listed lags starts the list over with itself. After 1600 and
    // 1604 the median is 1602, so 1630 is 28 away, over the limit of 24, and becomes the only
    // entry.
    if (!listed.empty() && std::abs(candidate - median(listed)) > m_params.acquire_tolerance_samples)
        m_lag_window_list.clear();
    if (m_lag_window_list.size() >= m_params.lag_window_len) m_lag_window_list.pop_front();
    m_lag_window_list.push_back(candidate);
    m_state = SyncState::Acquiring;
    const auto present = collect_accepted_lags();
    if (present.size() < m_params.windows_to_lock) return present.size();
    m_lag_history.clear();
    // Seeds the history with the agreeing lags; this also sets the stable lag, without which the
    // state would not count as locked.
    for (std::int64_t lag : present) lag_history_median(lag);
    m_lag_window_list.clear();
    m_state = SyncState::Locked;
    return m_lag_history.size();
}

std::optional<float> SyncProbe::track_drift(std::int64_t candidate, double capture_time_sec) {
    const float candidate_f = static_cast<float>(candidate);
    std::optional<float> drift_ppm;
    if (m_previous_time && m_previous_lag) {
        const auto dt = static_cast<float>(capture_time_sec - *m_previous_time);
        if (dt > 0.0f) {
            // Samples gained per second. A move from 1600 to 1602 in 1.08 s is about 1.85, or 116
            // ppm at 16 kHz when it is the first rate. Only accepted windows reach this, so the
            // interval can span several windows.
            const float rate = (candidate_f - *m_previous_lag) / dt;
            m_drift_rate = m_drift_rate ? 0.8f * *m_drift_rate + 0.2f * rate : rate;
            drift_ppm = *m_drift_rate * 1'000'000.0f / static_cast<float>(m_sample_rate);
        }
    }
    m_previous_time = capture_time_sec;
    m_previous_lag = candidate_f;
    return drift_ppm;
}

// Records a window without an accepted lag. What a miss does depends on the state: it ages a lock,
// ages the list while acquiring, and changes nothing while searching.
SyncReport SyncProbe::record_lag_window(std::optional<std::int64_t> candidate, std::optional<float> confidence) {
    SyncReport report;
    report.candidate_lag = candidate;
    report.confidence = confidence;
    if (locked()) {
        ++m_miss_count;
        report.stable_lag = m_stable_lag;
        report.accepted_window_count = m_lag_history.size();
        // With the defaults both terms are 3: two misses in a row give Holdover and the third
        // gives Lost.
        if (m_miss_count >= std::max(m_params.lost_after_windows, m_params.holdover_windows + 1)) {
            // Lost appears only in the report, which keeps the last stable lag and count. The
            // tracker itself goes back to Searching, so the next window starts afresh.
            report.state = SyncState::Lost;
            m_state = SyncState::Searching;
            m_stable_lag.reset();
            m_lag_history.clear();
            m_lag_window_list.clear();
            m_miss_count = 0;
        } else {
            m_state = SyncState::Holdover;
            report.state = SyncState::Holdover;
        }
        return report;
    }
    if (m_state == SyncState::Acquiring) {
        if (m_lag_window_list.size() >= m_params.lag_window_len) m_lag_window_list.pop_front();
        // The empty entry takes a place in the list, so old lags fall out. A single accepted lag
        // is pushed out by the fourth miss after it, and the search begins again.
        m_lag_window_list.push_back(std::nullopt);
        const std::size_t present = collect_accepted_lags().size();
        if (present == 0) {
            m_state = SyncState::Searching;
            m_lag_window_list.clear();
        }
        report.state = m_state;
        report.accepted_window_count = present;
        report.stable_lag = m_stable_lag;
        return report;
    }
    m_state = SyncState::Searching;
    report.state = m_state;
    report.stable_lag = m_stable_lag;
    return report;
}

std::vector<std::int64_t> SyncProbe::collect_accepted_lags() const {
    std::vector<std::int64_t> lags;
    for (const auto& entry : m_lag_window_list)
        if (entry) lags.push_back(*entry);
    return lags;
}

void SyncProbe::lag_history_median(std::int64_t lag) {
    if (m_lag_history.size() >= m_params.lag_history_len) m_lag_history.pop_front();
    m_lag_history.push_back(lag);
    // The median of up to five recent lags follows slow drift while one stray value barely moves
    // it.
    m_stable_lag = median({m_lag_history.begin(), m_lag_history.end()});
}

// Call it for each outcome, before the delay lines are applied. An outcome without a lock, such as
// Lost, takes the alignment back to None.
bool SyncProbe::update_alignment(const SyncOutcome& outcome) {
    const ReferenceAlignment wanted = alignment_from_result(outcome, m_alignment);
    const bool changed = !(wanted == m_alignment);
    if (changed) {
        const float rate = static_cast<float>(m_sample_rate);
        std::vector<qlog::Field> fields{
            {"previous_alignment", m_alignment.debug_string()},
            {"alignment", wanted.debug_string()},
            {"mic_delay_samples", wanted.mic_delay()},
            {"speaker_delay_samples", wanted.speaker_delay()},
            {"mic_delay_ms", static_cast<float>(wanted.mic_delay()) * 1000.0f / rate},
            {"speaker_delay_ms", static_cast<float>(wanted.speaker_delay()) * 1000.0f / rate},
        };
        if (outcome.stable_lag) fields.emplace_back("stable_lag_samples", *outcome.stable_lag);
        fields.emplace_back("state", to_string(outcome.state));
        detail::write_fields(qlog::Level::info, log_target, event_alignment_changed, fields);
        // Assigned after logging, because the event also names the previous alignment.
        m_alignment = wanted;
    }
    // Windows that repeat the last reported state and stable lag are skipped. The first one is
    // logged because no state has been reported yet.
    if (m_events_enabled && (outcome.state != m_reported_state || outcome.stable_lag != m_reported_lag)) {
        log_window(outcome);
        m_reported_state = outcome.state;
        m_reported_lag = outcome.stable_lag;
    }
    return changed;
}

// Builds at most nine fields, since a reason and a drift value never occur together.
void SyncProbe::log_window(const SyncOutcome& o) {
    std::vector<qlog::Field> fields{{"capture_time_sec", o.capture_time_sec}, {"state", to_string(o.state)}};
    if (o.stable_lag) fields.emplace_back("stable_lag_samples", *o.stable_lag);
    switch (o.kind) {
    case SyncOutcome::Kind::Estimate:
    case SyncOutcome::Kind::Rejected:
        if (o.candidate_lag) fields.emplace_back("candidate_lag_samples", *o.candidate_lag);
        fields.emplace_back("accepted_window_count", o.accepted_window_count);
        if (o.confidence) fields.emplace_back("confidence", *o.confidence);
        if (o.kind == SyncOutcome::Kind::Rejected && o.reason) fields.emplace_back("reason", o.reason->debug_string());
        fields.emplace_back("peak_ratio", o.peak_ratio);
        fields.emplace_back("distinctiveness", o.distinctiveness);
        if (o.kind == SyncOutcome::Kind::Estimate && o.drift_ppm) fields.emplace_back("drift_ppm", *o.drift_ppm);
        break;
    case SyncOutcome::Kind::LowSignal:
        fields.emplace_back("accepted_window_count", o.accepted_window_count);
        fields.emplace_back("reference_rms", o.reference_rms);
        fields.emplace_back("observed_rms", o.observed_rms);
        break;
    }
    detail::write_fields(qlog::Level::info, log_target, event_probe, fields);
}

std::pair<std::vector<float>, std::vector<float>> SyncProbe::apply_alignment(std::span<const float> mic,
                                                                             std::span<const float> far) {
    // Both lanes go through their lines even at delay 0, so the history is there when a delay
    // begins.
    return {m_mic_line.delay_samples(mic, m_alignment.mic_delay()),
            m_far_line.delay_samples(far, m_alignment.speaker_delay())};
}

} // namespace audio_sync
