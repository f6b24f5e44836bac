// The stage feed thread's body: one attempt every 200 ms to grab one window, skip it when its
// 64 x 36 fingerprint is unchanged, and hand the page a JPEG frame otherwise. It runs on the
// thread that calls it until the shared generation moves on, or once it has reported the
// window gone. It logs nothing: every failure only drops a frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runtime/clock.h"
#include "stage_feed/frame.h"

namespace stage_feed {

inline constexpr std::chrono::milliseconds feed_period{200};

// Where the loop gets its windows from (the X server, or a test's fake). Used by one thread.
class FeedSource {
public:
    virtual ~FeedSource() = default;
    // Whether the window is in the window list; false also when the list cannot be read.
    virtual bool listed(std::uint32_t id) = 0;
    // The window's picture now, valid until the next call; nothing when it cannot be read.
    virtual const Frame* capture(std::uint32_t id) = 0;
};

// The payload of "stage-frame".
struct StageFrame {
    std::uint32_t id = 0;
    std::string jpeg; // standard Base64
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct FeedTarget {
    const std::atomic<std::uint64_t>& generation;
    std::uint64_t mine;   // the value the feed's own start produced
    std::uint32_t window; // the fed window
};

struct FeedSinks {
    std::function<void(StageFrame frame)> frame;
    std::function<void(std::uint32_t window)> gone;
};

// How long to sleep after an iteration that began at `start`, seen at `now`: the rest of the
// period, or nothing once it has passed (a clock that reads earlier counts as no time spent).
qrt::Duration pace_delay(qrt::Instant start, qrt::Instant now);

// Runs the feed until the generation differs from `target.mine` (checked at the top of each
// iteration only) or the window has left the list (after one `gone`).
void stage_feed_loop(const FeedTarget& target, FeedSource& source, const FeedSinks& sinks,
                     const qrt::Clock& clock = qrt::steady());

} // namespace stage_feed
