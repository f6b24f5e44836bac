#include "recording_slot/recording_slot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace qrec {
namespace {

TEST(RecordingSlot, IsRecordingFollowsTheSlot) {
    RecordingSlot slot;
    EXPECT_FALSE(is_recording(slot));
    // The recording type belongs to the recording pipeline; any non-empty slot counts.
    int stand_in = 0;
    slot.recording.set(std::shared_ptr<quelto_audio::Recording>(reinterpret_cast<quelto_audio::Recording*>(&stand_in), [](quelto_audio::Recording*) {}));
    EXPECT_TRUE(is_recording(slot));
    EXPECT_TRUE(slot.recording.take());
    EXPECT_FALSE(is_recording(slot));
}

// The recording line: turns come in the order of joining; a place that leaves before its turn
// (a command that never ran) is skipped; a start counts as recording until it leaves.
TEST(RecordingSlot, RecordingLineKeepsTheOrderOfJoining) {
    RecordingSlot slot;
    auto first = slot.turns.join(true);
    auto dropped = slot.turns.join(false);
    auto last = slot.turns.join(false);
    EXPECT_TRUE(is_recording(slot)) << "a start on its way";

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
        changed.notify_all();
    };
    std::thread waiter([&, place = std::move(last)]() mutable {
        place.wait_turn();
        note("last");
    });
    dropped.leave(); // never ran
    note("first");
    first.wait_turn(); // at once: nobody joined before it
    first.leave();
    EXPECT_FALSE(is_recording(slot));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return order.size() == 2; }));
    }
    waiter.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "last"}));

    RecordingTurns::Place none;
    none.wait_turn(); // in no line: returns at once
    EXPECT_FALSE(none.in_line());
}
} // namespace
} // namespace qrec
