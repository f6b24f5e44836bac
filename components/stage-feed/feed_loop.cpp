#include "stage_feed/feed_loop.h"

namespace stage_feed {

qrt::Duration pace_delay(qrt::Instant start, qrt::Instant now) {
    qrt::Duration elapsed = now > start ? now - start : qrt::Duration::zero();
    return elapsed < feed_period ? feed_period - elapsed : qrt::Duration::zero();
}

void stage_feed_loop(const FeedTarget& target, FeedSource& source, const FeedSinks& sinks, const qrt::Clock& clock) {
    std::optional<Thumbnail> previous;
    // Kept across iterations: a frame needs no new buffers.
    Frame capped;
    JpegEncoder encoder;
    for (;;) {
        if (target.generation.load() != target.mine) return;
        const qrt::Instant start = clock.now();
        if (!source.listed(target.window)) {
            sinks.gone(target.window);
            return;
        }
        if (const Frame* grabbed = source.capture(target.window)) {
            Thumbnail thumb = make_thumbnail(*grabbed);
            if (!previous || *previous != thumb) {
                // Replaced before encoding: a frame that fails later is not retried while
                // the picture stays the same.
                previous = thumb;
                const Frame& sent = cap_width_into(*grabbed, capped);
                if (auto jpeg = encoder.encode(sent))
                    sinks.frame(StageFrame{target.window, base64(*jpeg), sent.width, sent.height});
            }
        }
        // A wait cut short goes on for the rest of the time.
        const qrt::Instant now = clock.now();
        const qrt::Instant until = now + pace_delay(start, now);
        while (clock.now() < until) clock.wait(std::span<qrt::Notifier* const>(), until);
    }
}

} // namespace stage_feed
