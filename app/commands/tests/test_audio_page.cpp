// The audio commands from a page on the service's https origin (private mount namespace, as
// in the page-bridge tests), recording the rig's test microphone and speaker sink.
#include "audio_testing/private_pulse.h"
#include "testing/http_server.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#ifndef AUDIO_PAGE_DEMO
#error "AUDIO_PAGE_DEMO must name the demo executable"
#endif

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

testkit::ServiceNamespace g_namespace{"not set up", {}, {}, {}, {}};

const std::string harness = R"(<!doctype html><meta charset="utf-8"><script>
const I = window.__QUELTO_IPC__;
function t(p) { return p.then(v => ({ok: v}), e => ({err: String(e)})); }
function report(name, data) { return fetch('/result/' + name, {method: 'POST', body: JSON.stringify(data)}); }
function sleep(ms) { return new Promise(r => setTimeout(r, ms)); }
function power(samples, hz) {
  const w = 2 * Math.PI * hz / 16000, c = 2 * Math.cos(w);
  let s1 = 0, s2 = 0;
  for (const x of samples) { const s = x + c * s1 - s2; s2 = s1; s1 = s; }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / (samples.length * samples.length);
}
function meanSquare(samples) {
  let sum = 0;
  for (const x of samples) sum += x * x;
  return samples.length ? sum / samples.length : 0;
}
</script>)";

// Records about five seconds and reports what the page saw.
const std::string recording_page = R"(addEventListener('load', async () => {
  const r = {};
  r.permissions = await t(I.invoke('audio_permissions'));
  r.unheard = await t(I.invoke('audio_room_unheard'));
  r.devices = await t(I.invoke('audio_devices'));
  r.widenIdle = await t(I.invoke('audio_room_widen'));
  r.stopIdle = await t(I.invoke('audio_stop'));
  r.badKind = await t(I.invoke('audio_request_permission', {kind: 'accessibility'}));
  const times = [], left = [], right = [];
  let bad = 0, short = 0, bytes = 0, maxLeadMs = -Infinity, t0 = 0;
  const ch = new I.Channel(frame => {
    times.push(performance.now());
    // Whole stereo samples, at most 120 ms; a lane that ends (a restart, the stop) hands over
    // its last partial chunk, so a frame may be shorter.
    if (!(frame instanceof Uint8Array) || frame.length === 0 || frame.length > 7680 || frame.length % 4) { bad++; return; }
    if (frame.length < 7680) short++;
    bytes += frame.length;
    maxLeadMs = Math.max(maxLeadMs, bytes / 64 - (performance.now() - t0));
    if (times.length > 20 && frame.length === 7680) {
      const v = new DataView(frame.buffer, frame.byteOffset, frame.byteLength);
      for (let i = 0; i < frame.length; i += 4) { left.push(v.getInt16(i, true) / 32767); right.push(v.getInt16(i + 2, true) / 32767); }
    }
  });
  t0 = performance.now();
  r.start = await t(I.invoke('audio_start', {onFrame: ch}));
  r.startMs = performance.now() - t0;
  while (times.length < 45 && performance.now() - t0 < 30000) await sleep(50);
  r.firstFrameMs = times.length ? times[0] - t0 : null;
  r.widen = await t(I.invoke('audio_room_widen'));
  const paced = times.slice();
  const s0 = performance.now();
  r.stop = await t(I.invoke('audio_stop'));
  r.stopMs = performance.now() - s0;
  // Frames sent before the stop may still be on their way: wait for every sample it counted.
  const counted = r.stop.ok ? Math.round(r.stop.ok.seconds * 16000) : 0;
  while (bytes / 4 < counted && performance.now() - s0 < 30000) await sleep(50);
  r.frames = times.length; r.bad = bad; r.short = short; r.samples = bytes / 4; r.maxLeadMs = maxLeadMs;
  r.meanIntervalMs = (paced[paced.length - 1] - paced[10]) / (paced.length - 11);
  r.leftMeanSquare = meanSquare(left); r.left1k = power(left, 1000);
  r.right440 = power(right, 440); r.right1k = power(right, 1000);
  r.stopAgain = await t(I.invoke('audio_stop'));
  await report('rec', r);
  await I.invoke('demo_done', {code: 0});
});)";

// Starts a recording while the sound server hangs. Every 50 ms a page timer makes a round trip
// through the main loop (an inline command); the ticks that complete while audio_start is on
// its way show whether the main window stayed responsive.
const std::string hung_server_page = R"(addEventListener('load', async () => {
  const r = {};
  const ticks = [];
  const timer = setInterval(() => {
    const sent = performance.now();
    I.invoke('audio_room_available').then(() => ticks.push([sent, performance.now()]));
  }, 50);
  const ch = new I.Channel(() => {});
  const t0 = performance.now();
  r.start = await t(I.invoke('audio_start', {onFrame: ch}));
  const t1 = performance.now();
  clearInterval(timer);
  r.startMs = t1 - t0;
  const during = ticks.filter(([sent, back]) => sent >= t0 && back <= t1).map(([sent, back]) => back);
  r.ticksDuring = during.length;
  let gap = during.length ? during[0] - t0 : t1 - t0;
  for (let i = 1; i < during.length; i++) gap = Math.max(gap, during[i] - during[i - 1]);
  r.longestGapMs = gap;
  await report('hung', r);
  await I.invoke('demo_done', {code: 0});
});)";

class Service {
public:
    Service() {
        auto o = testkit::service_https_options(g_namespace);
        m_server = std::make_unique<testkit::HttpServer>(o);
        m_server->handle("/result/*", [this](const testkit::HttpRequest& r) {
            std::lock_guard lock(m_mutex);
            m_results[r.path.substr(8)] = r.body;
            return testkit::HttpResponse{200, "text/plain", "ok", {}};
        });
    }
    void page(const std::string& path, const std::string& script) {
        m_server->serve(path, harness + "<body><script>" + script + "</script>");
    }
    json result(const std::string& name) {
        std::lock_guard lock(m_mutex);
        auto it = m_results.find(name);
        return it == m_results.end() ? json() : json::parse(it->second);
    }

private:
    std::unique_ptr<testkit::HttpServer> m_server;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_results;
};

// Waits until every named sink has a stream playing to it: the recording's speaker lane records
// the sink that programs play to at its start, so a player not yet connected would leave it
// on another sink.
bool wait_for_players(const std::vector<std::string>& sinks, std::chrono::milliseconds timeout) {
    auto rows = [](const std::vector<std::string>& args) {
        std::vector<std::vector<std::string>> out;
        std::istringstream text(testkit::run(args).out);
        for (std::string line; std::getline(text, line);) {
            std::vector<std::string> cells;
            std::istringstream fields(line);
            for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
            if (cells.size() >= 2) out.push_back(cells);
        }
        return out;
    };
    return testkit::wait_until(
        [&] {
            std::set<std::string> playing; // sink indexes with a stream
            for (const auto& row : rows({"pactl", "list", "short", "sink-inputs"})) playing.insert(row[1]);
            std::size_t found = 0;
            for (const auto& row : rows({"pactl", "list", "short", "sinks"}))
                if (std::find(sinks.begin(), sinks.end(), row[1]) != sinks.end() && playing.count(row[0])) ++found;
            return found == sinks.size();
        },
        timeout);
}

TEST(AudioPage, RecordsSpeechAndToneIntoFramesAndBackups) {
    QUELTO_REQUIRE_DISPLAY();
    QUELTO_REQUIRE_PULSE();
    if (!g_namespace.error.empty()) GTEST_SKIP() << "no private namespace: " << g_namespace.error;
    testkit::TempDir dir;
    // The recording runs with echo control on (the default), so the microphone gets speech:
    // the canceller and the echo gate take a steady pure tone for no talk and mute it.
    const auto spoken = dir / "spoken.wav", mic_speech = dir / "mic.wav", speaker_tone = dir / "spk.wav";
    if (testkit::run({"espeak-ng", "-v", "en-us", "-s", "165", "-w", spoken.string(),
                      "Could you share the slide with the forecast again? I think the second column is missing "
                      "the December orders from the west coast."})
            .status != 0)
        GTEST_SKIP() << "espeak-ng could not speak";
    ASSERT_EQ(testkit::run({"sox", spoken.string(), "-r", "48000", "-c", "1", "-b", "16", mic_speech.string(), "norm",
                            "-6", "repeat", "6"})
                  .status,
              0);
    ASSERT_EQ(testkit::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", speaker_tone.string(), "synth", "40",
                            "sine", "1000", "vol", "0.3"})
                  .status,
              0);
    // The server first: it may queue for the shared port longer than the players last.
    Service s;
    s.page("/rec.html", recording_page);
    // Both play far longer than the recording needs, whenever it starts; a small latency keeps
    // the null sinks from rendering in 2 s blocks.
    auto mic = testkit::Child::spawn({"paplay", "--latency-msec=20", "-d", "micsink", mic_speech.string()});
    auto speaker = testkit::Child::spawn({"paplay", "--latency-msec=20", "-d", "spk", speaker_tone.string()});
    ASSERT_TRUE(wait_for_players({"micsink", "spk"}, 30s));

    const auto data_home = dir / "data";
    auto result = testkit::run({AUDIO_PAGE_DEMO, "main=https://" + std::string(SERVICE_HOST) + "/rec.html"},
                               {{"XDG_DATA_HOME", data_home.string()}});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    const json r = s.result("rec");
    ASSERT_FALSE(r.is_null());

    EXPECT_EQ(r["permissions"], json::parse(R"({"ok":{"system_audio":"granted"}})"));
    EXPECT_EQ(r["unheard"], json::parse(R"({"ok":[]})"));
    EXPECT_EQ(r["devices"]["ok"]["default"], "TestMic");
    EXPECT_EQ(r["widenIdle"], json::parse(R"({"ok":false})"));
    EXPECT_EQ(r["stopIdle"], json::parse(R"({"ok":null})"));
    EXPECT_EQ(r["badKind"], json::parse(R"({"err":"unknown permission accessibility"})"));

    EXPECT_EQ(r["start"], json::parse(R"({"ok":{"sample_rate":16000,"channels":2,"mic_name":"TestMic"}})"));
    EXPECT_EQ(r["widen"], json::parse(R"({"ok":true})"));
    EXPECT_EQ(r["bad"], 0);
    // Pacing is only printed: a loaded machine delays frames and then delivers the backlog at
    // once, and the rig's null sinks render ahead of the clock by what their latency allows.
    const double mean = r["meanIntervalMs"].get<double>();
    // Left: the processed speech, kept while spoken (about -20 dBFS at the source) and free of
    // the far end's tone; right: the speaker sink's tone.
    EXPECT_GT(r["leftMeanSquare"].get<double>(), 1e-4);
    EXPECT_LT(r["left1k"].get<double>(), 0.01 * r["leftMeanSquare"].get<double>());
    EXPECT_GT(r["right1k"].get<double>(), 20 * r["right440"].get<double>());

    const json& stop = r["stop"]["ok"];
    ASSERT_TRUE(stop.is_object()) << r["stop"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : stop.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"seconds", "gated_share", "backup_dir", "error"}));
    EXPECT_DOUBLE_EQ(stop["seconds"].get<double>(), r["samples"].get<double>() / 16000);
    EXPECT_TRUE(stop["error"].is_null());
    // The gate worked on the speech: muted some pauses while the far end played, not the talk.
    EXPECT_GT(stop["gated_share"].get<double>(), 0.0);
    EXPECT_LT(stop["gated_share"].get<double>(), 1.0);
    const std::filesystem::path folder = stop["backup_dir"].get<std::string>();
    EXPECT_EQ(folder.parent_path().parent_path().parent_path(), data_home);
    EXPECT_TRUE(std::filesystem::exists(folder / "mic.wav"));
    EXPECT_TRUE(std::filesystem::exists(folder / "room.wav"));
    EXPECT_EQ(r["stopAgain"], json::parse(R"({"ok":null})"));
    std::cout << "page: start answered in " << r["startMs"] << " ms, first frame after " << r["firstFrameMs"]
              << " ms, mean frame interval " << mean << " ms over " << r["frames"] << " frames (" << r["short"]
              << " short), audio at most " << r["maxLeadMs"] << " ms ahead of the clock, stop answered in "
              << r["stopMs"] << " ms; left mean square " << r["leftMeanSquare"]
              << ", gated share " << stop["gated_share"] << "\n";
}

// The sound server stops answering (SIGSTOP on a private daemon, so the rig's is untouched):
// audio_start waits for its queries off the main thread, the page's timer keeps its round trips
// going meanwhile, and the command answers its failure (the recordings folder cannot be made,
// here because a file stands in its place).
TEST(AudioPage, StartWithAHungSoundServerLeavesTheWindowResponsive) {
    QUELTO_REQUIRE_DISPLAY();
    if (!g_namespace.error.empty()) GTEST_SKIP() << "no private namespace: " << g_namespace.error;
    audio_testing::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    pulse.hang();

    testkit::TempDir dir;
    const auto data_home = dir / "data";
    const auto recordings = data_home / "app.quelto.desktop" / "recordings";
    std::filesystem::create_directories(recordings.parent_path());
    testkit::write_file(recordings, "not a folder");

    Service s;
    s.page("/hung.html", hung_server_page);
    auto result = testkit::run({AUDIO_PAGE_DEMO, "main=https://" + std::string(SERVICE_HOST) + "/hung.html"},
                               {{"XDG_DATA_HOME", data_home.string()}, {"PULSE_SERVER", pulse.server()}});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    const json r = s.result("hung");
    ASSERT_FALSE(r.is_null());
    ASSERT_TRUE(r["start"].contains("err")) << r["start"];
    EXPECT_EQ(r["start"]["err"].get<std::string>().rfind("creating " + recordings.string() + "/", 0), 0u)
        << r["start"];
    // Blocked, the main loop would finish no round trip until the answer (the queued ones then
    // all come back at once): the longest gap would be the whole wait. Responsive, round trips
    // complete all through it.
    EXPECT_GE(r["ticksDuring"].get<int>(), 3) << r;
    EXPECT_LT(r["longestGapMs"].get<double>(), r["startMs"].get<double>() / 2) << r;
    std::cout << "hung server: audio_start answered its failure after " << r["startMs"] << " ms; "
              << r["ticksDuring"] << " timer round trips meanwhile, longest gap " << r["longestGapMs"] << " ms\n";
}

} // namespace

int main(int argc, char** argv) {
    g_namespace = testkit::enter_service_namespace(SERVICE_HOST);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
