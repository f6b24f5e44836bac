#include "device_monitor/device_monitor.h"

#include "log/log.h"
#include "audio_testing/pactl.h"
#include "audio_testing/private_pulse.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using namespace device_monitor;
using audio_testing::DefaultsGuard;
using audio_testing::LoadedModule;
using audio_testing::pactl_out;
using Clock = std::chrono::steady_clock;

namespace {

inline constexpr auto kStartedLimit = 10s;

struct Received {
    DeviceEvent event;
    Clock::time_point at;
};

class MonitorFixture : public ::testing::Test {
protected:
    void start(bool bounded = false) {
        auto [tx, rx] = bounded ? qrt::channel<DeviceEvent>(1) : qrt::unbounded_channel<DeviceEvent>();
        m_events = std::move(rx);
        m_handle.emplace(start_device_monitor(bounded ? DeviceEventSender::bounded(std::move(tx))
                                                      : DeviceEventSender::unbounded(std::move(tx))));
    }
    void start_on_rig(bool bounded = false) {
        start(bounded);
        ASSERT_TRUE(m_logs.wait_for("monitor_device_change_started", kStartedLimit));
    }

    std::optional<Received> next(std::chrono::milliseconds within) {
        auto r = m_events.recv_until(Clock::now() + within);
        if (!r) return std::nullopt;
        return Received{*r, Clock::now()};
    }

    bool closed_within(std::chrono::milliseconds within) {
        auto r = m_events.recv_until(Clock::now() + within);
        return !r && r.error() == qrt::RecvError::closed;
    }

    // The monitor stops before the guards put the defaults back and unload modules.
    void TearDown() override { m_handle.reset(); }

    qlog::Capture m_logs;
    qrt::Receiver<DeviceEvent> m_events;
    std::optional<DeviceMonitorHandle> m_handle;
};

class RigMonitor : public MonitorFixture {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_PULSE();
        m_defaults.emplace();
    }
    void TearDown() override {
        MonitorFixture::TearDown();
        m_defaults.reset();
    }
    std::optional<DefaultsGuard> m_defaults;
};

} // namespace

TEST_F(RigMonitor, StartingProducesNoEvent) {
    start_on_rig();
    EXPECT_TRUE(m_logs.has("PulseAudio context ready"));
    EXPECT_FALSE(next(2500ms));
    m_handle.reset();
    EXPECT_TRUE(m_logs.has("monitor_device_change_stopped"));
    EXPECT_TRUE(closed_within(5000ms));
}

TEST_F(RigMonitor, DefaultSourceChangeGivesOneEventAfterTheDebounce) {
    start_on_rig();
    const auto changed = Clock::now();
    pactl_out({"set-default-source", "spk.monitor"});
    auto got = next(5000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event, DeviceEvent(DefaultInputChanged{}));
    EXPECT_GE(got->at - changed, 900ms);
    EXPECT_FALSE(next(1500ms));
    auto log = m_logs.first("default_source_changed");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->target, "device_monitor::linux");
    EXPECT_EQ(log->field("dovrane.audio.default_source"), "spk.monitor");
}

TEST_F(RigMonitor, ChangesHalfASecondApartGiveOneEventAfterTheLast) {
    start_on_rig();
    Clock::time_point last;
    for (const char* source : {"spk.monitor", "micsink.monitor", "spk.monitor"}) {
        last = Clock::now();
        pactl_out({"set-default-source", source});
        std::this_thread::sleep_for(500ms);
    }
    auto got = next(5000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event, DeviceEvent(DefaultInputChanged{}));
    EXPECT_GE(got->at - last, 900ms);
    EXPECT_FALSE(next(1500ms));
    EXPECT_EQ(m_logs.count("default_source_changed"), 3u);
}

TEST_F(RigMonitor, LoadingANullSinkGivesDeviceListChanged) {
    start_on_rig();
    LoadedModule sink(audio_testing::null_sink("qt_monitor_new", "device.description=QtMonitorNew"));
    ASSERT_TRUE(sink.loaded());
    auto got = next(5000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event, DeviceEvent(DeviceListChanged{}));
    EXPECT_FALSE(next(1500ms));
    m_handle.reset(); // before the module goes
}

TEST_F(RigMonitor, DefaultSinkChangeCarriesTheHeadphoneAnswer) {
    start_on_rig();
    pactl_out({"set-default-sink", "micsink"});
    auto got = next(8000ms);
    ASSERT_TRUE(got);
    // Null sinks have no ports: the headphone check gives no answer.
    EXPECT_EQ(got->event, DeviceEvent(DefaultOutputChanged{std::nullopt}));
    EXPECT_FALSE(next(1500ms));
    auto log = m_logs.first("default_sink_changed");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->field("dovrane.audio.default_sink"), "micsink");
    EXPECT_FALSE(m_logs.has("default_sink_port_changed"));
}

TEST_F(RigMonitor, BoundedSenderWithASlowReceiverDeliversInOrder) {
    start_on_rig(/*bounded=*/true);
    LoadedModule sink(audio_testing::null_sink("qt_monitor_slow", "device.description=QtMonitorSlow"));
    ASSERT_TRUE(sink.loaded());
    std::this_thread::sleep_for(100ms);
    pactl_out({"set-default-source", "spk.monitor"});
    std::this_thread::sleep_for(100ms);
    pactl_out({"set-default-sink", "micsink"});

    std::this_thread::sleep_for(2500ms); // all three are due; only one fits
    std::vector<DeviceEvent> got;
    while (auto r = next(3000ms)) {
        got.push_back(r->event);
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_EQ(got, (std::vector<DeviceEvent>{DeviceListChanged{}, DefaultInputChanged{},
                                             DefaultOutputChanged{std::nullopt}}));
    m_handle.reset();
}

TEST_F(MonitorFixture, NoServerWarnsAndStopsPromptly) {
    testkit::TempDir dir;
    audio_testing::ScopedPulseServer server("unix:" + (dir / "missing").string());
    start();
    std::optional<qlog::Record> warning;
    for (int i = 0; i < 200 && !warning; ++i) {
        for (auto& r : m_logs.records())
            if (r.message.starts_with("Failed to connect to PulseAudio: PAErr(")) warning = r;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, qlog::Level::warn);
    EXPECT_EQ(warning->target, "device_monitor::linux");
    EXPECT_FALSE(next(300ms)); // idles until stopped, channel still open
    const auto start_stop = Clock::now();
    m_handle.reset();
    EXPECT_LT(Clock::now() - start_stop, 1s);
    EXPECT_FALSE(m_logs.has("monitor_device_change_stopped"));
    EXPECT_TRUE(closed_within(5000ms));
}

TEST_F(MonitorFixture, HungServerStopReturnsPromptly) {
    audio_testing::PrivatePulse daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    daemon.hang();
    audio_testing::ScopedPulseServer server(daemon.server());
    start();
    std::this_thread::sleep_for(1s);
    const auto start_stop = Clock::now();
    m_handle.reset();
    EXPECT_LT(Clock::now() - start_stop, 6s);
    EXPECT_TRUE(closed_within(5000ms));
}

TEST_F(MonitorFixture, HungServerIsGivenUpAfterFiveSeconds) {
    audio_testing::PrivatePulse daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    daemon.hang();
    audio_testing::ScopedPulseServer server(daemon.server());
    const auto started = Clock::now();
    start();
    auto timeout = m_logs.wait_for("Timeout waiting for PulseAudio context", 10s);
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->level, qlog::Level::warn);
    EXPECT_GE(Clock::now() - started, 5s);
    // The monitor ended by itself: its debouncer closes the caller's channel.
    EXPECT_TRUE(closed_within(5000ms));
    const auto start_stop = Clock::now();
    m_handle.reset();
    EXPECT_LT(Clock::now() - start_stop, 1s);
}

TEST_F(MonitorFixture, ContextFailingDuringSetupEndsTheMonitor) {
    auto daemon = std::make_unique<audio_testing::PrivatePulse>();
    ASSERT_TRUE(daemon->ready()) << daemon->log();
    daemon->hang();
    audio_testing::ScopedPulseServer server(daemon->server());
    start();
    std::this_thread::sleep_for(300ms);
    daemon.reset(); // the server dies under the handshake
    ASSERT_TRUE(m_logs.wait_for("PulseAudio context failed", 5s));
    EXPECT_TRUE(closed_within(5000ms));
    const auto start_stop = Clock::now();
    m_handle.reset();
    EXPECT_LT(Clock::now() - start_stop, 1s);
}
