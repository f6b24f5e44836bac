// The probe on real captured audio: noise played into the rig's speaker sink reaches the test
// microphone through PulseAudio's module-loopback (speaker monitor -> microphone feed sink),
// and the probe has to lock on that path's delay.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rig.h"
#include "sync_probe.h"

namespace {

// Loads a module for the test's lifetime and unloads exactly that one (by index).
class PulseModule {
public:
    explicit PulseModule(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"pactl", "load-module"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = testkit::run(argv);
        if (r.status == 0) m_index = r.out.substr(0, r.out.find_first_not_of("0123456789"));
        m_error = r.err;
    }
    ~PulseModule() {
        if (!m_index.empty()) testkit::run({"pactl", "unload-module", m_index});
    }
    bool loaded() const { return !m_index.empty(); }
    const std::string& error() const { return m_error; }

private:
    std::string m_index;
    std::string m_error;
};

std::vector<float> read_raw(const std::filesystem::path& path) {
    const std::string bytes = testkit::read_file(path);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

TEST(PulseLoopback, ProbeLocksOnTheSpeakerToMicrophonePath) {
    QUELTO_REQUIRE_PULSE();
    testkit::TempDir dir;
    const auto noise = dir / "noise.wav";
    ASSERT_EQ(testkit::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", noise.string(), "synth", "13",
                            "pinknoise", "vol", "0.5"})
                  .status,
              0);

    PulseModule loopback({"module-loopback", "source=spk.monitor", "sink=micsink", "latency_msec=60"});
    ASSERT_TRUE(loopback.loaded()) << loopback.error();

    const auto far = dir / "far.raw";
    const auto mic = dir / "mic.raw";
    // Playback starts first (an idle monitor starts late); both recordings run side by side.
    const std::string script =
        "paplay -d spk '" + noise.string() + "' & play=$!; sleep 0.7; "
        "timeout 10 parec -d spk.monitor --raw --format=float32le --rate=16000 --channels=1 > '" + far.string() + "' & a=$!; "
        "timeout 10 parec -d mic --raw --format=float32le --rate=16000 --channels=1 > '" + mic.string() + "' & b=$!; "
        "wait $a; wait $b; wait $play";
    auto recorded = testkit::run({"sh", "-c", script});
    ASSERT_EQ(recorded.status, 0) << recorded.err;

    const auto far_samples = read_raw(far);
    const auto mic_samples = read_raw(mic);
    ASSERT_GT(far_samples.size(), 6u * 16000u) << "speaker monitor delivered too little";
    ASSERT_GT(mic_samples.size(), 6u * 16000u) << "microphone delivered too little";

    auto probe = audio_sync::build_sync_probe(16000);
    const std::size_t n = std::min(far_samples.size(), mic_samples.size());
    bool locked = false;
    for (std::size_t start = 0; start + 1920 <= n; start += 1920) {
        auto outcome = audio_sync::feed_sync_probe(probe, std::span(mic_samples).subspan(start, 1920),
                                                   std::span(far_samples).subspan(start, 1920));
        if (!outcome) continue;
        probe.update_alignment(*outcome);
        locked = locked || outcome->state == audio_sync::SyncState::Locked;
    }
    ASSERT_TRUE(locked) << "no lock; quiet " << probe.quiet_windows() << ", weak " << probe.weak_windows()
                        << ", outliers " << probe.outlier_windows();
    ASSERT_TRUE(probe.stable_lag());
    std::printf("[ METRICS  ] loopback lag %lld samples (%.1f ms), alignment %s\n",
                static_cast<long long>(*probe.stable_lag()), double(*probe.stable_lag()) / 16.0,
                probe.alignment().debug_string().c_str());
    // The two recorders are separate processes whose start times differ by an unknown amount
    // on a loaded machine, so the sign and size of the lag are not checked here; the synthetic
    // tests pin those down.
}

} // namespace
