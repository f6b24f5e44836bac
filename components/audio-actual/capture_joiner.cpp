// The joiner: pairs microphone and system-audio chunks into frames, runs the alignment and the
// echo canceller on pairs of live lanes, and fills silence while both lanes are down.
#include "audio_actual/detail/joiner.h"

#include "log/log.h"

#include <cmath>
#include <deque>
#include <limits>

namespace audio_actual::detail {

void join_lanes(JoinerArgs args) {
    Joiner joiner(std::move(args));
    joiner.run();
}

} // namespace audio_actual::detail
