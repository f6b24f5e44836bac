/*
 * Drives run_debouncer on a real thread against a clock the test moves by hand, so one-second
 * delays are checked exactly without waiting for them. A test sends an event, waits until the
 * debouncer sleeps with the expected deadline, moves the clock and then reads the output. That
 * wait is what keeps the two threads in step: once the debouncer sleeps until its next deadline,
 * its deliveries are already in the output channel. The table at the end checks remember_default
 * on its own, without threads.
 */
#include "device_monitor/debounce.h"
#include "device_monitor/detail/monitor_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using namespace device_monitor;

namespace {

// Real time allowed for the debouncer thread to act on a loaded machine.
constexpr auto patience = 30s;

// Polls `ready` until it holds or `patience` has passed in real time.
template <class Ready>
bool eventually(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!ready()) {
        // Asks once more, so a condition that came true during the last sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) return ready();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The hand-moved clock, counting how often the debouncer went to sleep: after a send, a new
// sleep means the event was taken.
class CountingClock final : public qrt::Clock {
public:
    explicit CountingClock(qrt::ManualClock& inner) : m_inner(inner) {}
    qrt::Instant now() const override { return m_inner.now(); }
    void wait(std::span<qrt::Notifier* const> sources, qrt::Instant deadline) const override {
        // Counted before the wait begins. The counter is atomic because the test thread reads it,
        // and mutable because wait is const.
        ++m_sleeps;
        m_inner.wait(sources, deadline);
    }
    using qrt::Clock::wait;
    int sleeps() const { return m_sleeps.load(); }

private:
    qrt::ManualClock& m_inner;
    mutable std::atomic<int> m_sleeps{0};
};

// Runs the debouncer on a thread against a hand-moved clock. `t0` is the clock's start.
class DebounceFixture : public ::testing::Test {
protected:
    void start(bool bounded_output = false) {
        auto [out_tx, out_rx] = bounded_output ? qrt::channel<DeviceEvent>(1)
                                               : qrt::unbounded_channel<DeviceEvent>();
        auto [in_tx, in_rx] = qrt::channel<DeviceEvent>(3);
        m_output = std::move(out_rx);
        m_input = std::move(in_tx);
        auto sender = bounded_output ? DeviceEventSender::bounded(std::move(out_tx))
                                     : DeviceEventSender::unbounded(std::move(out_tx));
        m_thread = std::thread([this, sender = std::move(sender), in_rx = std::move(in_rx)]() mutable {
            run_debouncer(std::move(sender), std::move(in_rx), 1s, m_counting, m_stop);
            m_ended = true;
        });
        // With nothing pending the debouncer sleeps for the idle wait of 60 s. Seeing that
        // deadline shows the thread is up before the test sends anything.
        expect_sleeping_until(t0 + 60s);
    }

    void TearDown() override {
        // Closing the input is what ends run_debouncer, so it must come before the join, which
        // would otherwise wait for ever.
        m_input.reset();
        if (m_thread.joinable()) m_thread.join();
    }

    // Waits (in real time) until the debouncer sleeps with this deadline.
    void expect_sleeping_until(qrt::Instant deadline) {
        // Both conditions are needed: the deadline shows what the debouncer is waiting for, the
        // count that it is really asleep.
        if (!eventually([&] { return m_clock.next_deadline() == deadline && m_clock.sleepers() == 1; }))
            FAIL() << "debouncer not asleep until the expected deadline";
    }

    // Sends at a clock offset and waits until the debouncer has taken the event.
    void send_at(qrt::Duration offset, DeviceEvent event) {
        // The clock moves first, so the event's delay counts from `offset`.
        m_clock.advance_to(t0 + offset);
        const int before = m_counting.sleeps();
        ASSERT_FALSE(m_input.try_send(std::move(event)).has_value());
        ASSERT_TRUE(eventually([&] { return m_counting.sleeps() > before; })) << "event not taken";
    }

    // Does not wait: an empty channel gives nullopt at once, so a test must first know that the
    // debouncer has finished its step.
    std::optional<DeviceEvent> delivered() {
        auto r = m_output.try_recv();
        if (!r) return std::nullopt;
        return *r;
    }

    bool ends() {
        return eventually([&] { return m_ended.load(); });
    }

    qrt::ManualClock m_clock;
    CountingClock m_counting{m_clock};
    // Initialised from m_clock, as m_counting is bound to it, so both must stay declared after it.
    const qrt::Instant t0 = m_clock.now();
    qrt::Sender<DeviceEvent> m_input;
    qrt::Receiver<DeviceEvent> m_output;
    qrt::CancelToken m_stop;
    std::thread m_thread;
    std::atomic<bool> m_ended{false};
};

} // namespace

TEST_F(DebounceFixture, SingleEventAfterTheDelayNotBefore) {
    start();
    expect_sleeping_until(t0 + 60s);
    send_at(0s, DefaultInputChanged{});
    expect_sleeping_until(t0 + 1s);
    m_clock.advance_to(t0 + 999ms);
    // One millisecond short of the delay, the deadline has not moved and nothing is out.
    expect_sleeping_until(t0 + 1s);
    EXPECT_FALSE(delivered());
    m_clock.advance_to(t0 + 1s);
    // The idle wait counts from the moment of delivery: 1 s + 60 s.
    expect_sleeping_until(t0 + 1s + 60s);
    EXPECT_EQ(delivered(), DeviceEvent(DefaultInputChanged{}));
    EXPECT_FALSE(delivered());
}

// Each event replaces the pending one and restarts its delay: due at 1000 ms, then 1500 ms, then
// 2000 ms. Only the last value, false, comes out; an empty answer in between is replaced like any
// other.
TEST_F(DebounceFixture, RunOfOneKindDeliversTheLastValueOnceAfterTheLast) {
    start();
    send_at(0ms, DefaultOutputChanged{true});
    expect_sleeping_until(t0 + 1s);
    send_at(500ms, DefaultOutputChanged{std::nullopt});
    expect_sleeping_until(t0 + 1500ms);
    send_at(1000ms, DefaultOutputChanged{false});
    expect_sleeping_until(t0 + 2000ms);
    EXPECT_FALSE(delivered());
    m_clock.advance_to(t0 + 2000ms);
    expect_sleeping_until(t0 + 2000ms + 60s);
    EXPECT_EQ(delivered(), DeviceEvent(DefaultOutputChanged{false}));
    EXPECT_FALSE(delivered());
}

TEST_F(DebounceFixture, KindsAreDeliveredInTheOrderTheyLastChanged) {
    start();
    send_at(0ms, DeviceListChanged{});
    expect_sleeping_until(t0 + 1s);
    send_at(300ms, DefaultInputChanged{});
    // The list change from 0 ms is still the earliest due, so the new input change at 1300 ms does
    // not move the deadline.
    expect_sleeping_until(t0 + 1s);
    send_at(600ms, DeviceListChanged{});
    // The second list change moves that kind from 1000 ms to 1600 ms, which leaves the input
    // change first at 1300 ms.
    expect_sleeping_until(t0 + 1300ms);
    m_clock.advance_to(t0 + 1300ms);
    expect_sleeping_until(t0 + 1600ms);
    EXPECT_EQ(delivered(), DeviceEvent(DefaultInputChanged{}));
    EXPECT_FALSE(delivered());
    m_clock.advance_to(t0 + 1600ms);
    expect_sleeping_until(t0 + 1600ms + 60s);
    EXPECT_EQ(delivered(), DeviceEvent(DeviceListChanged{}));
}

TEST_F(DebounceFixture, ClosingDropsWhatIsNotYetDueAndEnds) {
    start();
    send_at(0ms, DefaultInputChanged{});
    expect_sleeping_until(t0 + 1s);
    m_clock.advance_to(t0 + 500ms);
    expect_sleeping_until(t0 + 1s);
    // Closed at 500 ms with an event due at 1 s: the run ends without waiting for it, although the
    // clock never gets there.
    m_input.reset();
    EXPECT_TRUE(ends());
    EXPECT_FALSE(delivered());
}

TEST_F(DebounceFixture, IdleWakesEveryMinuteAndDeliversNothing) {
    start();
    for (int minute = 1; minute <= 3; ++minute) {
        expect_sleeping_until(t0 + minute * 60s);
        m_clock.advance_to(t0 + minute * 60s);
    }
    expect_sleeping_until(t0 + 240s);
    EXPECT_FALSE(delivered());
}

TEST_F(DebounceFixture, GoneReceiverIsIgnoredUntilTheInputCloses) {
    start();
    m_output.close();
    send_at(0ms, DefaultInputChanged{});
    expect_sleeping_until(t0 + 1s);
    m_clock.advance_to(t0 + 1s);
    // The delivery at 1 s failed for lack of a receiver, yet the debouncer went back to its idle
    // sleep until 61 s.
    expect_sleeping_until(t0 + 61s);
    send_at(2s, DeviceListChanged{});
    expect_sleeping_until(t0 + 3s);
    EXPECT_FALSE(m_ended);
    m_input.reset();
    EXPECT_TRUE(ends());
}

// The monitor's owner stops it while holding a full bounded channel it does not read: the
// stop ends the delivery that waits for room, so the owner can join the debouncer.
TEST_F(DebounceFixture, StopEndsADeliveryWaitingOnAFullChannel) {
    start(/*bounded_output=*/true);
    send_at(0ms, DefaultInputChanged{});
    send_at(10ms, DeviceListChanged{});
    m_clock.advance_to(t0 + 1010ms); // both due: the first fills the channel, the second waits
    // Polls the output size, since the debouncer is now held in a send and not asleep on the
    // clock.
    ASSERT_TRUE(eventually([&] { return m_output.size() == 1; }));
    EXPECT_FALSE(m_ended);
    m_stop.cancel();
    EXPECT_TRUE(ends()) << "the debouncer kept waiting for room after the stop";
    // The event already in the channel survives the cancel; the one waiting for room is given up.
    EXPECT_EQ(delivered(), DeviceEvent(DefaultInputChanged{}));
    EXPECT_FALSE(delivered());
}

TEST_F(DebounceFixture, BoundedOutputWaitsForASlowReceiverAndKeepsOrder) {
    start(/*bounded_output=*/true);
    send_at(0ms, DeviceListChanged{});
    expect_sleeping_until(t0 + 1s);
    send_at(100ms, DefaultInputChanged{});
    expect_sleeping_until(t0 + 1s);
    send_at(200ms, DefaultOutputChanged{true});
    expect_sleeping_until(t0 + 1s);
    // The events fell due at 1000, 1100 and 1200 ms, the order expected below.
    m_clock.advance_to(t0 + 2s); // all three due: one fits, the debouncer then waits on the send
    std::vector<DeviceEvent> got;
    for (int i = 0; i < 3; ++i) {
        // The clock stays at 2 s from here on; each receive makes room for the next send, so the
        // wait is in real time.
        auto r = m_output.recv_until(std::chrono::steady_clock::now() + patience);
        ASSERT_TRUE(r) << i;
        got.push_back(*r);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(got, (std::vector<DeviceEvent>{DeviceListChanged{}, DefaultInputChanged{},
                                             DefaultOutputChanged{true}}));
}

struct RememberCase {
    std::optional<std::string> stored;
    const char* reported;
    bool changed;
    std::optional<std::string> stored_after;
};

class RememberTable : public ::testing::TestWithParam<RememberCase> {};

TEST_P(RememberTable, ReportsOnlyRealChanges) {
    // A copy, because remember_default writes to `stored` and the parameter itself is const.
    auto c = GetParam();
    EXPECT_EQ(detail::remember_default(c.stored, c.reported), c.changed);
    EXPECT_EQ(c.stored, c.stored_after);
}

// In order: no name at all, a missing report that keeps "mic", a first observation, a repeat, and
// the one real change from "mic" to "usb".
INSTANTIATE_TEST_SUITE_P(
    Monitor, RememberTable,
    ::testing::Values(RememberCase{std::nullopt, nullptr, false, std::nullopt},
                      RememberCase{"mic", nullptr, false, "mic"},
                      RememberCase{std::nullopt, "mic", false, "mic"},
                      RememberCase{"mic", "mic", false, "mic"},
                      RememberCase{"mic", "usb", true, "usb"}));
