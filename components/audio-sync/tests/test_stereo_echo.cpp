// Echo removal through the whole capture, from its first seconds: a far-end talker (espeak-ng
// speech) and its echo through a synthetic room, the reference leading the echo by 25 ms, play
// as one stereo stream on a private PulseAudio server (see stereo_echo_setup). The capture runs
// the program's own microphone and system-audio lanes and the built-in canceller; the ungated
// processed slice of its frames is measured against the raw microphone.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "aec/echo_canceller.h"
#include "aec/tests/echo_fixture.h"
#include "audio_actual/capture_stream.h"
#include "audio_mic/mic_start.h"
#include "audio_speaker/system_audio_start.h"
#include "audio_sync/dtln_echo_hooks.h"
#include "audio_sync/sync_probe.h"
#include "audio_testing/pactl.h"
#include "audio_testing/private_pulse.h"
#include "log/log.h"
#include "testing/rig.h"

namespace {

using namespace std::chrono_literals;
using namespace echo_fixture;

constexpr std::size_t model_delay = 384; // the canceller's own latency
constexpr std::size_t lead = 400;        // 25 ms: the reference leads its echo by this much
constexpr double file_seconds = 45.0;
constexpr double capture_seconds = 20.0;

void write_raw(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::string bytes(samples.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    testkit::write_file(path, bytes);
}

// Reference and microphone lanes as one 48 kHz stereo file: channel 1 the reference, channel
// 2 the microphone. Nothing when sox fails.
std::optional<std::filesystem::path> write_duo(const testkit::TempDir& dir, const std::vector<float>& reference,
                                               const std::vector<float>& mic) {
    write_raw(dir / "reference.raw", reference);
    write_raw(dir / "mic.raw", mic);
    const auto duo = dir / "duo.wav";
    const std::vector<std::string> raw = {"-t", "raw", "-e", "floating-point", "-b", "32", "-r", "16000", "-c", "1"};
    std::vector<std::string> argv = {"sox", "-M"};
    argv.insert(argv.end(), raw.begin(), raw.end());
    argv.push_back((dir / "reference.raw").string());
    argv.insert(argv.end(), raw.begin(), raw.end());
    argv.push_back((dir / "mic.raw").string());
    argv.insert(argv.end(), {"-e", "floating-point", "-b", "32", duo.string(), "rate", "48000"});
    if (testkit::run(argv).status != 0) return std::nullopt;
    return duo;
}

// The far end and its echo. Empty when espeak-ng or sox is missing.
std::optional<std::filesystem::path> make_far_end_pair(const testkit::TempDir& dir) {
    auto speech = speak(dir, "far", "en-us",
                        "When the weather turns cold, the river freezes over and the children skate from the mill "
                        "to the bridge. Their parents watch from the bank, drinking hot tea and talking about the "
                        "harvest, the price of wood, and the long winter that lies ahead of them all.");
    if (!speech) return std::nullopt;
    const auto reference = fill(*speech, file_seconds, 0.5f);
    // 25 ms of travel, then 300 ms of reflections; 6 dB down.
    auto echo = convolve(reference, room_response(lead, 4800, 0.1f, 0.02f, 7));
    for (float& v : echo) v *= 0.5f;
    return write_duo(dir, reference, echo);
}

// Near-end single talk: the user speaks; the loudspeaker lane carries only faint noise
// (-70 dBFS RMS). Empty when espeak-ng or sox is missing.
std::optional<std::filesystem::path> make_near_end_talk(const testkit::TempDir& dir) {
    auto speech = speak(dir, "near", "en-us",
                        "I think we should move the release to Thursday, because the tests on the new server are "
                        "still running and nobody has looked at the report from the customer yet. Let us meet "
                        "again tomorrow morning and decide then, after the numbers are in.");
    if (!speech) return std::nullopt;
    const auto mic = fill(*speech, file_seconds, 0.5f);
    std::vector<float> noise(mic.size());
    std::mt19937 rng(11);
    std::normal_distribution<float> gauss(0.0f, float(std::pow(10.0, -70.0 / 20.0)));
    for (float& v : noise) v = gauss(rng);
    return write_duo(dir, noise, mic);
}

struct Recorded {
    std::vector<float> mic;       // raw microphone of every joined frame
    std::vector<float> processed; // the processed slice, or the raw microphone where a frame has none
    std::size_t before_processing = 0; // samples before the first frame with a processed slice
    std::size_t lane_failures = 0;
};

// Plays `duo` on a private server and runs the program's capture on it with the built-in
// canceller for `seconds` of microphone audio.
void capture(const std::filesystem::path& duo, double seconds, Recorded& rec) {
    audio_testing::PrivatePulse server(audio_testing::stereo_echo_setup());
    ASSERT_TRUE(server.ready()) << server.log();
    audio_testing::pactl_out({"set-default-sink", audio_testing::echo_speaker_sink}, server.server());
    audio_testing::pactl_out({"set-default-source", audio_testing::echo_microphone}, server.server());
    audio_testing::ScopedPulseServer use_it(server.server());
    testkit::ScopedEnv probe_events(testkit::EnvChanges{{audio_sync::probe_events_env, std::string("1")}});

    auto player = audio_testing::play_reference_and_echo(server.server(), duo);
    ASSERT_TRUE(player);
    // The system-audio lane records the sink that is being played to: wait for the player.
    ASSERT_TRUE(testkit::wait_until(
        [&] { return !audio_testing::pactl_text({"list", "short", "sink-inputs"}, server.server()).empty(); }, 20s))
        << "the player never connected: " << player->err();

    const auto wanted = std::size_t(seconds * double(rate));
    {
        audio_actual::CaptureConfig config;
        auto handles = audio_actual::start_capture(
            config, std::nullopt, true,
            audio_actual::CaptureBackends{audio_actual::mic_lane_factory(config),
                                          audio_actual::speaker_lane_factory(config),
                                          audio_sync::make_dtln_echo_hooks()});
        // Generous: the whole capture runs in real time and the machine may be loaded.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(int(seconds) + 60);
        bool processing = false;
        while (rec.mic.size() < wanted && std::chrono::steady_clock::now() < deadline) {
            auto message = handles.stream->next_until(std::chrono::steady_clock::now() + 200ms);
            if (!message) continue;
            if (std::holds_alternative<audio_actual::LaneFailed>(*message)) ++rec.lane_failures;
            auto* frame = std::get_if<audio_actual::AudioFrame>(&*message);
            if (!frame || frame->filler) continue;
            if (frame->extra) processing = true;
            if (!processing) rec.before_processing += frame->mic->size();
            rec.mic.insert(rec.mic.end(), frame->mic->begin(), frame->mic->end());
            const auto& out = frame->extra ? *frame->extra : *frame->mic;
            rec.processed.insert(rec.processed.end(), out.begin(), out.end());
        }
    }
    player->kill(SIGTERM);
    player->wait(30s);
}

TEST(StereoEcho, EchoIsRemovedFromTheFirstSeconds) {
    if (!aec::echo_models_embedded()) GTEST_SKIP() << "this build has no echo-canceller models (QUELTO_AEC_MODEL_DIR)";
    testkit::TempDir dir;
    const auto duo = make_far_end_pair(dir);
    if (!duo) GTEST_SKIP() << "espeak-ng or sox is not available";

    qlog::Capture logs;
    Recorded rec;
    ASSERT_NO_FATAL_FAILURE(capture(*duo, capture_seconds, rec));
    ASSERT_GE(rec.mic.size(), std::size_t(capture_seconds * double(rate))) << "the capture delivered too little audio";
    rec.processed.resize(rec.mic.size() + model_delay, 0.0f);

    // Echo removal per second of the recording, and from second 5 and second 2 on.
    std::string per_second;
    double worst_from_2 = 1e9;
    const std::size_t seconds = (rec.mic.size() - model_delay) / rate;
    for (std::size_t s = 0; s < seconds; ++s) {
        const double r = erle_db(rec.mic, rec.processed, s * rate, (s + 1) * rate, model_delay);
        if (s < 6) {
            char text[32];
            std::snprintf(text, sizeof text, "%s%.1f", s ? ", " : "", r);
            per_second += text;
        }
        if (s >= 2) worst_from_2 = std::min(worst_from_2, r);
    }
    const std::size_t end = seconds * rate;
    const double after_5 = erle_db(rec.mic, rec.processed, 5 * rate, end, model_delay);
    const double from_2 = erle_db(rec.mic, rec.processed, 2 * rate, end, model_delay);

    // Probe lock (recording time) and canceller resets (every alignment change resets it).
    std::optional<double> lock_at;
    std::string locked_lag = "-";
    for (const auto& window : logs.with_message(audio_sync::event_probe)) {
        if (window.field("state") != "Locked" || lock_at) continue;
        lock_at = std::stod(window.field("capture_time_sec").value_or("0")) + double(rec.before_processing) / rate;
        locked_lag = window.field("stable_lag_samples").value_or("-");
    }
    const auto changes = logs.with_message(audio_sync::event_alignment_changed);
    const double minutes = double(rec.mic.size()) / rate / 60.0;
    const double resets_per_minute = double(changes.size() + rec.lane_failures) / minutes;
    std::string alignments;
    for (const auto& c : changes)
        alignments += " " + c.field("alignment").value_or("?") + " on lag " +
                      c.field("stable_lag_samples").value_or("-");

    std::printf("[ METRICS  ] echo removal per second (dB): %s; after 5 s %.1f dB; from 2 s %.1f dB (worst "
                "second %.1f dB); probe locked at %s s on lag %s; %zu resets in %.1f s (%.1f per minute); "
                "processed from %.2f s; alignment changes:%s\n",
                per_second.c_str(), after_5, from_2, worst_from_2, lock_at ? std::to_string(*lock_at).c_str() : "never",
                locked_lag.c_str(), changes.size() + rec.lane_failures, minutes * 60.0, resets_per_minute,
                double(rec.before_processing) / rate, alignments.empty() ? " none" : alignments.c_str());
    RecordProperty("erle_after_5s_db", std::to_string(after_5));
    RecordProperty("erle_from_2s_db", std::to_string(from_2));

    EXPECT_GE(after_5, 35.0);
    EXPECT_GE(worst_from_2, 20.0) << "every second from the second one on";
}

// Near-end single talk through the whole capture: with the loudspeaker silent but for faint
// noise, nothing of the user's voice may go, in any second (the canceller, its residual filter
// and the re-alignment when the delay probe locks all run here).
TEST(StereoEcho, NearEndVoiceKeepsItsLevelEverySecond) {
    if (!aec::echo_models_embedded()) GTEST_SKIP() << "this build has no echo-canceller models (QUELTO_AEC_MODEL_DIR)";
    testkit::TempDir dir;
    const auto duo = make_near_end_talk(dir);
    if (!duo) GTEST_SKIP() << "espeak-ng or sox is not available";

    constexpr double talk_seconds = 12.0;
    qlog::Capture logs;
    Recorded rec;
    ASSERT_NO_FATAL_FAILURE(capture(*duo, talk_seconds, rec));
    ASSERT_GE(rec.mic.size(), std::size_t(talk_seconds * double(rate))) << "the capture delivered too little audio";
    rec.processed.resize(rec.mic.size() + model_delay, 0.0f);

    // Level lost per second (raw microphone over processed); seconds without voice are skipped.
    constexpr double voice_floor = 1e-5; // mean square, -50 dBFS
    std::string table;
    double worst = 0.0;
    const std::size_t seconds = (rec.mic.size() - model_delay) / rate;
    for (std::size_t s = 0; s < seconds; ++s) {
        if (energy(rec.mic, s * rate, (s + 1) * rate) / double(rate) < voice_floor) {
            table += " -";
            continue;
        }
        const double loss = erle_db(rec.mic, rec.processed, s * rate, (s + 1) * rate, model_delay);
        char text[32];
        std::snprintf(text, sizeof text, " %+.1f", -loss);
        table += text;
        if (std::abs(loss) > std::abs(worst)) worst = loss;
    }
    std::string alignments;
    for (const auto& c : logs.with_message(audio_sync::event_alignment_changed))
        alignments += " " + c.field("alignment").value_or("?") + " at " + c.field("capture_time_sec").value_or("?") + " s";
    std::printf("[ METRICS  ] near-end level per second against the raw microphone (dB):%s; processed from %.2f s; "
                "alignment changes:%s\n",
                table.c_str(), double(rec.before_processing) / rate, alignments.empty() ? " none" : alignments.c_str());
    EXPECT_LE(std::abs(worst), 1.0) << "every second of the voice within 1 dB of the raw microphone";
}

} // namespace
