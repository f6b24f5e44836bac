#include "recording_turns/recording_turns.h"

#include <gtest/gtest.h>

namespace qrec {
namespace {

// A listener hears each start that joins (not stops), until it is replaced.
TEST(RecordingTurns, TellsItsListenersOfStarts) {
    RecordingTurns line;
    int starts = 0, other_starts = 0;
    auto watch = line.watch_starts([&] { ++starts; });
    auto other = line.watch_starts([&] { ++other_starts; });
    auto start = line.join(true);
    auto stop = line.join(false);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(other_starts, 1);
    watch.reset();
    auto again = line.join(true);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(other_starts, 2); // the other listener still hears
}

} // namespace
} // namespace qrec
