// A card's countdown on the monotonic clock, and the texts that count down: the compact
// view's message line and the expanded view's "Begins in" line. Pure functions of their inputs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "notification/card.h"
#include "runtime/clock.h"

namespace qcard {

struct Countdown {
    std::optional<qrt::Instant> started_at; // absent while paused
    std::optional<qrt::Duration> total;
    std::optional<qrt::Duration> remaining; // what was left at started_at
};

// Running from `now` for a timeout; nothing counts down without one.
Countdown make_countdown(const CardNotification& n, qrt::Instant now);

qrt::Duration countdown_remaining(const Countdown& c, qrt::Instant now);
// Remaining over total, in 0..1; 0 when the total is zero or absent.
double countdown_fraction(const Countdown& c, qrt::Instant now);
void pause_countdown(Countdown& c, qrt::Instant now);
void resume_countdown(Countdown& c, qrt::Instant now);
bool countdown_ran_out(const Countdown& c, qrt::Instant now);
inline bool has_countdown(const Countdown& c) { return c.remaining.has_value(); }

// The destructive "Stop" card counts its seconds down in the message line.
bool stop_condition(const CardNotification& n);

// The compact view's message line.
std::string card_message_text(const CardNotification& n, std::optional<qrt::Duration> time_left);

// The time_left that card_message_text is given: whole seconds to starts_at (at least 0, by
// the wall clock `unix_now`), else the countdown's remaining time under the stop condition.
std::optional<qrt::Duration> message_time_left(const CardNotification& n, const Countdown& c, qrt::Instant now,
                                               std::int64_t unix_now);

// The expanded view's line: "Started", or "Begins in m:ss".
std::string begins_text(std::int64_t starts_at, std::int64_t unix_now);

// Whether starts_at lies 300 seconds or more in the past.
bool start_long_past(std::int64_t starts_at, std::int64_t unix_now);

} // namespace qcard
