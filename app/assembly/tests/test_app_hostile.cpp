// The real program against hostile pages and audio-server outages, on the service's https
// origin in a private mount namespace (as the services test) and on a plain-http page.
//
// Hostile payloads: the page sends argument objects of 100,000 and 1,000,000 keys, text that
// is not valid Unicode and values nested too deep, and a cross-origin frame tries to reach the
// bridge. While it does, a probe in the test asks the program's main thread over D-Bus every
// 50 ms (org.gtk.Actions.List on the program's bus name is answered by the GTK main loop), so
// the figures say how long the main thread was held; the page also keeps a 50 ms timer.
//
// Outages: the program records from a PulseAudio daemon of the test's own, which is killed
// during the recording and started again after 2 or 8 s, or never.
#include "audio_testing/private_pulse.h"
#include "testing/http_server.h"
#include "testing/program_env.h"
#include "testing/program_run.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string exe = QUELTO_DESKTOP_EXE;
testkit::ServiceNamespace g_namespace{"not set up", {}, {}, {}, {}};
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// One run of the program: its folders and a private session bus.
class Session {
public:
    bool bus_up() const { return m_bus.up(); }
    const std::string& bus_address() const { return m_bus.address(); }

    std::unique_ptr<testkit::Child> start(const std::string& base_url, testkit::EnvChanges extra = {}) {
        testkit::EnvChanges env = testkit::program_env(m_dir, m_bus, base_url);
        env["QUELTO_LOG"] = "info";
        for (auto& [k, v] : extra) env[k] = v;
        return testkit::Child::spawn({exe}, env);
    }

    std::string log() const { return testkit::program_log(m_dir); }
    std::size_t log_count(const std::string& message) const {
        const std::string text = log();
        std::size_t n = 0;
        for (auto at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) ++n;
        return n;
    }

private:
    testkit::TempDir m_dir_owner;
    std::filesystem::path m_dir = m_dir_owner.path();
    testkit::SessionBus m_bus{m_dir / "run/bus"};
};

// Asks the program's main loop a question every 50 ms and keeps how long each answer took.
class MainThreadProbe {
public:
    struct Sample {
        Clock::time_point asked, answered;
    };

    explicit MainThreadProbe(const std::string& bus_address) {
        GError* error = nullptr;
        m_bus = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error) g_error_free(error);
        if (!m_bus) return;
        m_thread = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const auto asked = Clock::now();
                GVariant* reply = g_dbus_connection_call_sync(m_bus, "app.quelto.desktop", "/app/quelto/desktop",
                                                              "org.gtk.Actions", "List", nullptr, nullptr,
                                                              G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
                const auto answered = Clock::now();
                if (reply) {
                    g_variant_unref(reply);
                    std::lock_guard lock(m_mutex);
                    m_samples.push_back({asked, answered});
                }
                std::this_thread::sleep_until(asked + 50ms);
            }
        });
    }
    ~MainThreadProbe() {
        m_thread = {};
        if (m_bus) g_object_unref(m_bus);
    }

    bool answering() const {
        std::lock_guard lock(m_mutex);
        return !m_samples.empty();
    }
    // The longest wait for an answer among questions that were open during [from, to].
    std::chrono::milliseconds longest_wait(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock(m_mutex);
        Clock::duration longest{};
        for (const auto& s : m_samples)
            if (s.asked <= to && s.answered >= from) longest = std::max(longest, s.answered - s.asked);
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
    }

private:
    GDBusConnection* m_bus = nullptr;
    mutable std::mutex m_mutex;
    std::vector<Sample> m_samples;
    std::jthread m_thread; // last: stopped and joined before the rest goes
};

// The hostile page: calls with huge and broken arguments, each between two marks, then a
// cross-origin frame's attempts. `FRAME` is the frame's address.
const std::string hostile_page = R"(<!doctype html><title>hostile</title><body><script>
const I = window.__QUELTO_IPC__;
let gaps = [], lastTick = 0;
setInterval(() => { const n = performance.now(); if (lastTick) gaps.push(n - lastTick); lastTick = n; }, 50);
const pause = ms => new Promise(r => setTimeout(r, ms));
function big(n) { const o = {}; for (let i = 0; i < n; i++) o['k' + i] = i; return o; }
async function call(name, command, args) {
  const s0 = performance.now(); JSON.stringify(args); const stringify = performance.now() - s0;
  await pause(200);
  await fetch('/mark/begin-' + name, {cache: 'no-store'});
  gaps = []; lastTick = performance.now();
  const t0 = performance.now(); let answer;
  try { answer = 'ok:' + JSON.stringify(await I.invoke(command, args)); } catch (e) { answer = 'err:' + String(e); }
  const took = performance.now() - t0;
  await pause(300);
  await fetch('/mark/end-' + name, {cache: 'no-store'});
  return {answer: answer, took: took, stringify: stringify, timerGap: Math.max(0, ...gaps)};
}
addEventListener('load', async () => {
  const r = {};
  for (const n of [100000, 1000000]) {
    const o = big(n);
    r['nope_cmd_' + n] = await call('nope_cmd_' + n, 'nope_cmd', o);
    r['audio_room_available_' + n] = await call('audio_room_available_' + n, 'audio_room_available', o);
  }
  r.surrogate = await call('surrogate', 'app_copy_text', {text: 'a\udc00b'});
  let deep = 0; for (let i = 0; i < 200; i++) deep = [deep];
  r.deep = await call('deep', 'desktop_settings_set', {key: 'lang', value: deep});
  r.frame = await new Promise(resolve => {
    addEventListener('message', e => { if (e.data && e.data.handler !== undefined) resolve(e.data); });
    const f = document.createElement('iframe'); f.src = FRAME; document.body.appendChild(f);
  });
  await fetch('/result', {method: 'POST', body: JSON.stringify(r)});
});
</script>)";

// The frame: every way it might reach the bridge, with both object sizes.
const std::string frame_page = R"(<!doctype html><body><script>
function big(n) { const o = {}; for (let i = 0; i < n; i++) o['k' + i] = i; return o; }
addEventListener('load', async () => {
  const h = window.webkit && window.webkit.messageHandlers;
  const r = {handler: typeof (h && h.__quelto_ipc), ipc: typeof window.__QUELTO_IPC__};
  for (const n of [100000, 1000000]) {
    const o = big(n);
    await fetch('/mark/begin-frame_' + n, {cache: 'no-store'});
    const t0 = performance.now(); const tried = [];
    try { h.__quelto_ipc.postMessage(o); tried.push('posted'); } catch (e) { tried.push('no handler'); }
    try { top.document.dispatchEvent(new CustomEvent('__quelto_ipc_request', {detail: {id: 1, m: {p: 'x', c: 'audio_room_available', a: '{}'}}})); tried.push('reached the top document'); }
    catch (e) { tried.push('top document blocked'); }
    const took = performance.now() - t0;
    await new Promise(res => setTimeout(res, 300));
    await fetch('/mark/end-frame_' + n, {cache: 'no-store'});
    r['frame_' + n] = {tried: tried.join(', '), took: took};
  }
  parent.postMessage(r, '*');
});
</script>)";

struct PageKind {
    const char* name;
    bool granted; // on the service's https origin
};
void PrintTo(const PageKind& k, std::ostream* os) { *os << k.name; }

class HostilePage : public ::testing::TestWithParam<PageKind> {};

TEST_P(HostilePage, IsAnsweredWithoutHoldingTheMainThread) {
    QUELTO_REQUIRE_DISPLAY();
    const bool granted = GetParam().granted;
    if (granted && !g_namespace.error.empty()) GTEST_SKIP() << "no private namespace: " << g_namespace.error;
    Session session;
    ASSERT_TRUE(session.bus_up());

    auto o = granted ? testkit::service_https_options(g_namespace) : testkit::HttpServer::Options{};
    testkit::HttpServer server(o);
    // The frame is on another origin: the service's "app." host, or the loopback address by
    // name for the plain-http page.
    const std::string frame_url = granted ? "https://app." + std::string(SERVICE_HOST) + "/frame.html"
                                          : "http://localhost:" + std::to_string(server.port()) + "/frame.html";
    std::string page = hostile_page;
    page.replace(page.find("FRAME"), 5, json(frame_url).dump());
    server.serve("/desktop/welcome/", page);
    server.serve("/frame.html", frame_page);
    std::mutex marks_mutex;
    std::map<std::string, Clock::time_point> marks;
    server.handle("/mark/*", [&](const testkit::HttpRequest& r) {
        std::lock_guard lock(marks_mutex);
        marks[r.path.substr(6)] = r.time;
        return testkit::HttpResponse{200, "text/plain", "ok", {}};
    });
    server.serve("/result", "ok", "text/plain");

    const std::string base = granted ? "https://" + std::string(SERVICE_HOST) + "/" : server.url("/");
    auto child = session.start(base);
    MainThreadProbe probe(session.bus_address());
    auto result = server.wait_for("/result", 120s);
    ASSERT_TRUE(result) << child->err() << session.log();
    const json r = json::parse(result->body);

    const auto figures = [&](const std::string& name) {
        std::lock_guard lock(marks_mutex);
        auto begin = marks.find("begin-" + name), end = marks.find("end-" + name);
        if (begin == marks.end() || end == marks.end()) return std::chrono::milliseconds(-1);
        return probe.longest_wait(begin->second, end->second);
    };
    const std::string refused = "err:Command nope_cmd not allowed by ACL";
    struct Expect {
        std::string name, answer;
    };
    std::vector<Expect> expected = {
        {"nope_cmd_100000", refused},
        {"nope_cmd_1000000", refused},
        {"audio_room_available_100000", granted ? "ok:false" : "err:Command audio_room_available not allowed by ACL"},
        {"audio_room_available_1000000",
         granted ? "err:invalid args for command audio_room_available: the message is larger than 16 MiB"
                 : "err:Command audio_room_available not allowed by ACL"},
        {"surrogate", granted ? "err:invalid args for command app_copy_text: text is not valid Unicode"
                              : "err:Command app_copy_text not allowed by ACL"},
        {"deep", granted ? "err:invalid args for command desktop_settings_set: nested deeper than 128 levels"
                         : "err:Command desktop_settings_set not allowed by ACL"},
    };
    for (const auto& e : expected) {
        const json& c = r[e.name];
        EXPECT_EQ(c["answer"], e.answer) << e.name;
        const auto held = figures(e.name);
        std::printf("%s page, %s: answered in %.0f ms (the page's own JSON.stringify of it: %.0f ms); main "
                    "thread's longest answer %lld ms; page timer's largest gap %.0f ms\n",
                    GetParam().name, e.name.c_str(), c["took"].get<double>(), c["stringify"].get<double>(),
                    static_cast<long long>(held.count()), c["timerGap"].get<double>());
        EXPECT_GE(held.count(), 0) << e.name << ": the probe answered during the call";
        EXPECT_LT(held, 2000ms) << e.name << ": the main thread was held";
    }

    const json& frame = r["frame"];
    EXPECT_EQ(frame["handler"], "undefined");
    EXPECT_EQ(frame["ipc"], "undefined");
    for (const char* n : {"frame_100000", "frame_1000000"}) {
        EXPECT_EQ(frame[n]["tried"], "no handler, top document blocked") << n;
        const auto held = figures(n);
        std::printf("%s page, cross-origin %s: dropped in %.0f ms; main thread's longest answer %lld ms\n",
                    GetParam().name, n, frame[n]["took"].get<double>(), static_cast<long long>(held.count()));
        EXPECT_LT(held, 2000ms) << n;
    }
    EXPECT_TRUE(probe.answering()) << "the probe reached the program's main loop";
    testkit::stop_program(*child);
}

INSTANTIATE_TEST_SUITE_P(Pages, HostilePage,
                         ::testing::Values(PageKind{"granted", true}, PageKind{"plain_http", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Records until the test says stop, telling it how many frames came; then reports the stop's
// answer and when the first and the last frame arrived.
const std::string recording_page = R"(<!doctype html><title>recording</title><script>
const I = window.__QUELTO_IPC__;
let frames = 0, samples = 0, first = 0, last = 0;
addEventListener('load', async () => {
  const ch = new I.Channel(f => { const now = performance.now(); if (!frames) first = now; last = now; frames++; samples += f.length / 4; });
  let answer;
  try { answer = 'ok:' + JSON.stringify(await I.invoke('audio_start', {onFrame: ch, echoControl: false})); }
  catch (e) { answer = 'err:' + String(e); }
  await fetch('/started?' + encodeURIComponent(answer));
  for (;;) {
    const r = await fetch('/progress?' + frames, {cache: 'no-store'});
    if ((await r.text()) === 'stop') break;
    await new Promise(res => setTimeout(res, 200));
  }
  let stopped;
  try { stopped = await I.invoke('audio_stop'); } catch (e) { stopped = {error: String(e)}; }
  await fetch('/report', {method: 'POST', body: JSON.stringify({stopped: stopped, frames: frames, samples: samples, first: first, last: last})});
});
</script>)";

struct Outage {
    const char* name;
    std::optional<std::chrono::seconds> back_after; // none: never
};
void PrintTo(const Outage& o, std::ostream* os) { *os << o.name; }

class ServerOutage : public ::testing::TestWithParam<Outage> {};

// The recording holds wall time through the outage (the page's frames and the stop's seconds),
// the log shows the tray's flag going up and, once the lanes are back, down again.
TEST_P(ServerOutage, RecordingKeepsWallTime) {
    QUELTO_REQUIRE_DISPLAY();
    if (!g_namespace.error.empty()) GTEST_SKIP() << "no private namespace: " << g_namespace.error;
    audio_testing::PrivatePulse pulse(audio_testing::rig_devices());
    if (!pulse.ready()) GTEST_SKIP() << "no private PulseAudio daemon: " << pulse.log();
    pulse.set_defaults("spk", "mic");
    Session session;
    ASSERT_TRUE(session.bus_up());

    auto o = testkit::service_https_options(g_namespace);
    testkit::HttpServer server(o);
    std::atomic<int> frames{0};
    std::atomic<bool> stop_now{false};
    server.serve("/desktop/welcome/", recording_page);
    server.serve("/started", "ok", "text/plain");
    server.serve("/report", "ok", "text/plain");
    server.handle("/progress", [&](const testkit::HttpRequest& r) {
        frames = std::atoi(r.query.c_str());
        return testkit::HttpResponse{200, "text/plain", stop_now ? "stop" : "go", {}};
    });
    auto child = session.start("https://" + std::string(SERVICE_HOST) + "/", {{"PULSE_SERVER", pulse.server()}});
    auto started = server.wait_for("/started", 60s);
    ASSERT_TRUE(started) << child->err() << session.log();
    ASSERT_EQ(started->query.rfind("ok", 0), 0u) << started->query;
    ASSERT_TRUE(testkit::wait_until([&] { return frames >= 30; }, 30s)) << "about 3.6 s of frames first";

    const auto killed_at = Clock::now();
    pulse.kill();
    std::optional<Clock::time_point> back_at;
    if (GetParam().back_after) {
        ASSERT_TRUE(testkit::wait_until([&] { return Clock::now() - killed_at >= *GetParam().back_after; }, 30s));
        ASSERT_TRUE(pulse.restart()) << pulse.log();
        back_at = Clock::now();
    }
    const std::string failed = "capture channel failed";
    ASSERT_TRUE(testkit::wait_until([&] { return session.log_count(failed) >= 2; }, 30s)) << session.log();
    const auto down_at = Clock::now();
    ASSERT_TRUE(testkit::wait_until([&] { return session.log_count("recording trouble: the tray shows it") >= 1; }, 30s));
    double recovered = 0;
    if (back_at) {
        ASSERT_TRUE(testkit::wait_until([&] { return session.log_count("capture channel reopened") >= 2; }, 40s))
            << session.log();
        recovered = std::chrono::duration<double>(Clock::now() - *back_at).count();
        EXPECT_TRUE(testkit::wait_until([&] { return session.log_count("recording trouble over") >= 1; }, 30s));
    }
    // Two more seconds of recorded audio (17 frames of 120 ms) before the stop.
    const int more_from = frames;
    ASSERT_TRUE(testkit::wait_until([&] { return frames >= more_from + 17; }, 30s));
    stop_now = true;
    auto report = server.wait_for("/report", 60s);
    ASSERT_TRUE(report) << session.log();
    const json r = json::parse(report->body);
    ASSERT_TRUE(r["stopped"].is_object()) << report->body;
    const double seconds = r["stopped"]["seconds"].get<double>();
    const double wall = (r["last"].get<double>() - r["first"].get<double>()) / 1000.0 + 0.12;
    std::printf("outage %s: %d frames (%.3f s) at the page, seconds %.3f against %.3f of wall time (%+.3f); lanes "
                "down %.1f s after the kill; %s\n",
                GetParam().name, r["frames"].get<int>(), r["samples"].get<double>() / 16000.0, seconds, wall,
                seconds - wall, std::chrono::duration<double>(down_at - killed_at).count(),
                back_at ? ("lanes back " + std::to_string(recovered).substr(0, 4) + " s after the server").c_str()
                        : "server never back");
    EXPECT_TRUE(r["stopped"]["error"].is_null()) << report->body;
    // A dropped outage would be seconds short (the shortest is over 2 s); the page's arrival
    // times at both ends may lag on a loaded machine.
    EXPECT_NEAR(seconds, wall, 1.0) << "the outage is in the recording as silence";
    testkit::stop_program(*child);
}

INSTANTIATE_TEST_SUITE_P(Server, ServerOutage,
                         ::testing::Values(Outage{"back_after_2s", std::chrono::seconds(2)},
                                           Outage{"back_after_8s", std::chrono::seconds(8)},
                                           Outage{"never_back", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char** argv) { return testkit::run_tests_in_service_namespace(argc, argv, SERVICE_HOST, g_namespace); }
