#include "device_monitor/device_monitor.h"

#include "log/log.h"
#include "audio_testing/pactl.h"
#include "audio_testing/private_pulse.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace device_monitor;
using audio_testing::DefaultsGuard;
using audio_testing::LoadedModule;
using audio_testing::pactl_out;
using Clock = std::chrono::steady_clock;

namespace {

inline constexpr auto kStartedLimit = 30s;
// Long enough for any event on a loaded machine; events come a one-second debounce after
// their change.
inline constexpr auto kEventLimit = 30s;
// An event cannot come before its debounce is over; the clock that stamps the change is read
// before the change is made.
inline constexpr auto kDebounceFloor = 900ms;

long long ms_of(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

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

    // Stops the monitor and gives how long that took (printed, not bounded: a stop that never
    // returns ends the test at its deadline).
    Clock::duration stop_monitor() {
        const auto start_stop = Clock::now();
        m_handle.reset();
        const auto took = Clock::now() - start_stop;
        std::cout << "stop took " << ms_of(took) << " ms\n";
        return took;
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
        m_modules.clear();
    }

    // Makes `change` and gives every event received up to that change's own `expected` event,
    // which is the last one. Events come in the order they fall due, and the change's own falls
    // due a debounce after it was made: anything due before it shows up in front of it. A change
    // of another kind than the one under test never merges with it.
    std::vector<DeviceEvent> events_through(const DeviceEvent& expected, const std::function<void()>& change) {
        std::vector<DeviceEvent> got;
        const auto made = Clock::now();
        change();
        while (auto r = next(kEventLimit)) {
            got.push_back(r->event);
            if (r->event == expected && r->at - made >= kDebounceFloor) break;
        }
        return got;
    }
    std::vector<DeviceEvent> events_through_list_change() {
        return events_through(DeviceListChanged{}, [this] {
            const std::string name = "qt_barrier_" + std::to_string(m_modules.size());
            m_modules.push_back(
                std::make_unique<LoadedModule>(audio_testing::null_sink(name, "device.description=QtBarrier")));
            ASSERT_TRUE(m_modules.back()->loaded());
        });
    }
    std::vector<DeviceEvent> events_through_input_change() {
        return events_through(DefaultInputChanged{}, [] {
            const bool on_spk = pactl_out({"get-default-source"}) == "spk.monitor";
            pactl_out({"set-default-source", on_spk ? "micsink.monitor" : "spk.monitor"});
        });
    }

    std::optional<DefaultsGuard> m_defaults;
    std::vector<std::unique_ptr<LoadedModule>> m_modules; // unloaded once the monitor has stopped
};

using Events = std::vector<DeviceEvent>;

} // namespace

TEST_F(RigMonitor, StartingProducesNoEvent) {
    start_on_rig();
    const auto started = Clock::now();
    EXPECT_TRUE(m_logs.has("PulseAudio context ready"));
    // Anything the start itself set off falls due a debounce after it, well before a change
    // made two seconds later.
    std::this_thread::sleep_until(started + 2s);
    EXPECT_EQ(events_through_list_change(), Events{DeviceListChanged{}});
    m_handle.reset();
    EXPECT_TRUE(m_logs.has("monitor_device_change_stopped"));
    EXPECT_TRUE(closed_within(kEventLimit));
}

TEST_F(RigMonitor, DefaultSourceChangeGivesOneEventAfterTheDebounce) {
    start_on_rig();
    const auto changed = Clock::now();
    pactl_out({"set-default-source", "spk.monitor"});
    auto got = next(kEventLimit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event, DeviceEvent(DefaultInputChanged{}));
    std::cout << "event " << ms_of(got->at - changed) << " ms after the change\n";
    EXPECT_GE(got->at - changed, kDebounceFloor);
    EXPECT_EQ(events_through_list_change(), Events{DeviceListChanged{}});
    auto log = m_logs.first("default_source_changed");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->target, "device_monitor::linux");
    EXPECT_EQ(log->field("dovrane.audio.default_source"), "spk.monitor");
}

TEST_F(RigMonitor, ChangesHalfASecondApartGiveOneEventAfterTheLast) {
    start_on_rig();
    // Three changes about 500 ms apart. On a loaded machine pactl itself can take that long,
    // so a round whose changes may have landed a debounce apart proves nothing: its events are
    // drained and the round is made again.
    for (int round = 1;; ++round) {
        const bool on_spk = pactl_out({"get-default-source"}) == "spk.monitor";
        const char* a = on_spk ? "micsink.monitor" : "spk.monitor";
        const char* b = on_spk ? "spk.monitor" : "micsink.monitor";
        const std::size_t logged = m_logs.count("default_source_changed");
        std::vector<Clock::time_point> before, after;
        const auto paced = Clock::now();
        for (const char* source : {a, b, a}) {
            std::this_thread::sleep_until(paced + before.size() * 500ms);
            before.push_back(Clock::now());
            pactl_out({"set-default-source", source});
            after.push_back(Clock::now());
        }
        const auto widest = std::max(after[1] - before[0], after[2] - before[1]);
        std::cout << "round " << round << ": changes at most " << ms_of(widest) << " ms apart\n";
        if (widest < 750ms) {
            auto got = next(kEventLimit);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->event, DeviceEvent(DefaultInputChanged{}));
            std::cout << "event " << ms_of(got->at - before[2]) << " ms after the last change\n";
            EXPECT_GE(got->at - before[2], kDebounceFloor);
            EXPECT_EQ(events_through_list_change(), Events{DeviceListChanged{}});
            EXPECT_EQ(m_logs.count("default_source_changed") - logged, 3u);
            break;
        }
        events_through_list_change();
        ASSERT_LT(round, 10) << "the machine never made three changes within a debounce";
    }
}

TEST_F(RigMonitor, LoadingANullSinkGivesDeviceListChanged) {
    start_on_rig();
    EXPECT_EQ(events_through_list_change(), Events{DeviceListChanged{}});
    EXPECT_EQ(events_through_input_change(), Events{DefaultInputChanged{}});
}

TEST_F(RigMonitor, DefaultSinkChangeCarriesTheHeadphoneAnswer) {
    start_on_rig();
    pactl_out({"set-default-sink", "micsink"});
    auto got = next(kEventLimit);
    ASSERT_TRUE(got);
    // Null sinks have no ports: the headphone check gives no answer.
    EXPECT_EQ(got->event, DeviceEvent(DefaultOutputChanged{std::nullopt}));
    EXPECT_EQ(events_through_input_change(), Events{DefaultInputChanged{}});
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

    // A slow receiver: it takes nothing until all three are due (only one fits), then one at
    // a time.
    std::this_thread::sleep_for(2500ms);
    Events got;
    while (got.size() < 3) {
        auto r = next(kEventLimit);
        if (!r) break;
        got.push_back(r->event);
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_EQ(got, (Events{DeviceListChanged{}, DefaultInputChanged{}, DefaultOutputChanged{std::nullopt}}));
    EXPECT_EQ(events_through_input_change(), Events{DefaultInputChanged{}});
    m_handle.reset();
}

TEST_F(MonitorFixture, NoServerWarnsAndStopsPromptly) {
    testkit::TempDir dir;
    audio_testing::ScopedPulseServer server("unix:" + (dir / "missing").string());
    start();
    std::optional<qlog::Record> warning;
    testkit::wait_until(
        [&] {
            for (auto& r : m_logs.records())
                if (r.message.starts_with("Failed to connect to PulseAudio: PAErr(")) warning = r;
            return warning.has_value();
        },
        kEventLimit);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, qlog::Level::warn);
    EXPECT_EQ(warning->target, "device_monitor::linux");
    // It idles until stopped: the channel is still open.
    EXPECT_EQ(m_events.recv_until(Clock::now() + 300ms).error(), qrt::RecvError::timeout);
    stop_monitor();
    EXPECT_FALSE(m_logs.has("monitor_device_change_stopped"));
    EXPECT_TRUE(closed_within(kEventLimit));
}

TEST_F(MonitorFixture, HungServerStopReturnsPromptly) {
    audio_testing::PrivatePulse daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    daemon.hang();
    audio_testing::ScopedPulseServer server(daemon.server());
    start();
    std::this_thread::sleep_for(1s); // the monitor waits for the handshake
    stop_monitor();
    // The stop ended the wait: it did not run into the five-second limit.
    EXPECT_FALSE(m_logs.has("Timeout waiting for PulseAudio context"));
    EXPECT_TRUE(closed_within(kEventLimit));
}

TEST_F(MonitorFixture, HungServerIsGivenUpAfterFiveSeconds) {
    audio_testing::PrivatePulse daemon;
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    daemon.hang();
    audio_testing::ScopedPulseServer server(daemon.server());
    const auto started = Clock::now();
    start();
    auto timeout = m_logs.wait_for("Timeout waiting for PulseAudio context", kEventLimit);
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->level, qlog::Level::warn);
    std::cout << "given up " << ms_of(Clock::now() - started) << " ms after the start\n";
    EXPECT_GE(Clock::now() - started, 5s);
    // The monitor ended by itself: its debouncer closes the caller's channel.
    EXPECT_TRUE(closed_within(kEventLimit));
    stop_monitor();
}

TEST_F(MonitorFixture, ContextFailingDuringSetupEndsTheMonitor) {
    auto daemon = std::make_unique<audio_testing::PrivatePulse>();
    ASSERT_TRUE(daemon->ready()) << daemon->log();
    daemon->hang();
    audio_testing::ScopedPulseServer server(daemon->server());
    start();
    std::this_thread::sleep_for(300ms);
    daemon.reset(); // the server dies under the handshake
    ASSERT_TRUE(m_logs.wait_for("PulseAudio context failed", kEventLimit));
    EXPECT_TRUE(closed_within(kEventLimit));
    stop_monitor();
}
