// qlog takes its fields as an initializer list; events whose optional fields may be left
// out build a vector and go through here.
#pragma once

#include <vector>

#include "log/log.h"

namespace audio_sync::detail {

// An initializer list needs its length at compile time, so each vector size gets its own call with
// the elements spelled out. The largest event built in sync_probe.cpp has nine fields.
inline void write_fields(qlog::Level level, std::string_view target, std::string_view message,
                         const std::vector<qlog::Field>& f) {
    switch (f.size()) {
    case 0: return qlog::write(level, target, message, {});
    case 1: return qlog::write(level, target, message, {f[0]});
    case 2: return qlog::write(level, target, message, {f[0], f[1]});
    case 3: return qlog::write(level, target, message, {f[0], f[1], f[2]});
    case 4: return qlog::write(level, target, message, {f[0], f[1], f[2], f[3]});
    case 5: return qlog::write(level, target, message, {f[0], f[1], f[2], f[3], f[4]});
    case 6: return qlog::write(level, target, message, {f[0], f[1], f[2], f[3], f[4], f[5]});
    case 7: return qlog::write(level, target, message, {f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
    case 8: return qlog::write(level, target, message, {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
    case 9:
        return qlog::write(level, target, message, {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]});
    // Taken from ten fields upward. It passes exactly the first ten, so an event that grows beyond
    // ten needs a further case here, or its last fields stay out of the log.
    default:
        return qlog::write(level, target, message,
                           {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]});
    }
}

} // namespace audio_sync::detail
