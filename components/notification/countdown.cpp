#include "notification/countdown.h"

#include <algorithm>
#include <limits>

namespace qcard {

using namespace std::chrono;

Countdown make_countdown(const CardNotification& n, qrt::Instant now) {
    Countdown c;
    if (auto timeout = effective_timeout(n)) {
        auto d = duration_cast<qrt::Duration>(*timeout);
        c.total = d;
        c.remaining = d;
        c.started_at = now;
    }
    return c;
}

namespace {
qrt::Duration elapsed(const Countdown& c, qrt::Instant now) {
    if (!c.started_at || now < *c.started_at) return qrt::Duration::zero();
    return now - *c.started_at;
}
} // namespace

qrt::Duration countdown_remaining(const Countdown& c, qrt::Instant now) {
    if (!c.remaining) return qrt::Duration::zero();
    if (!c.started_at) return *c.remaining;
    auto e = elapsed(c, now);
    return e >= *c.remaining ? qrt::Duration::zero() : *c.remaining - e;
}

double countdown_fraction(const Countdown& c, qrt::Instant now) {
    if (!c.total || c.total->count() <= 0) return 0.0;
    double f = duration<double>(countdown_remaining(c, now)).count() / duration<double>(*c.total).count();
    return std::clamp(f, 0.0, 1.0);
}

void pause_countdown(Countdown& c, qrt::Instant now) {
    if (!c.started_at) return;
    c.remaining = countdown_remaining(c, now);
    c.started_at.reset();
}

void resume_countdown(Countdown& c, qrt::Instant now) {
    if (!c.started_at && c.remaining && c.remaining->count() > 0) c.started_at = now;
}

bool countdown_ran_out(const Countdown& c, qrt::Instant now) {
    return c.started_at && c.remaining && elapsed(c, now) >= *c.remaining;
}

bool stop_condition(const CardNotification& n) {
    return n.destructive && n.action_label && *n.action_label == "Stop" && effective_timeout(n).has_value();
}

namespace {
// Whole seconds, rounded up.
std::uint64_t ceil_seconds(qrt::Duration d) {
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(ceil<seconds>(d).count());
}
} // namespace

std::string card_message_text(const CardNotification& n, std::optional<qrt::Duration> time_left) {
    if (n.starts_at) {
        if (!time_left || time_left->count() <= 0) return "Started";
        auto minutes = std::max<std::uint64_t>(1, (ceil_seconds(*time_left) + 59) / 60);
        if (minutes == 1) return "Starting in 1 minute";
        return "Starting in " + std::to_string(minutes) + " minutes";
    }
    if (stop_condition(n)) {
        auto s = time_left ? ceil_seconds(*time_left) : 0;
        return "Dovrane will stop listening in " + std::to_string(s) + " seconds.";
    }
    return n.message;
}

std::optional<qrt::Duration> message_time_left(const CardNotification& n, const Countdown& c, qrt::Instant now,
                                               std::int64_t unix_now) {
    if (n.starts_at) {
        std::int64_t left = *n.starts_at > unix_now ? *n.starts_at - unix_now : 0;
        return duration_cast<qrt::Duration>(seconds(left));
    }
    if (stop_condition(n) && has_countdown(c)) return countdown_remaining(c, now);
    return std::nullopt;
}

std::string begins_text(std::int64_t starts_at, std::int64_t unix_now) {
    if (starts_at <= unix_now) return "Started";
    std::int64_t left = starts_at - unix_now;
    std::string secs = std::to_string(left % 60);
    if (secs.size() < 2) secs.insert(0, "0");
    return "Begins in " + std::to_string(left / 60) + ":" + secs;
}

bool start_long_past(std::int64_t starts_at, std::int64_t unix_now) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::int64_t deadline = starts_at > max - 300 ? max : starts_at + 300;
    return unix_now >= deadline;
}

} // namespace qcard
