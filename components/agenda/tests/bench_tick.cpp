// One ticker tick over 10,000 events, none of them due (the walk reaches the end twice).
#include <benchmark/benchmark.h>

#include "agenda/ticker.h"

namespace {

void BM_TickTenThousand(benchmark::State& st) {
    using namespace std::chrono;
    qagenda::AgendaState state;
    auto now = qagenda::system_wall_time();
    std::vector<qagenda::Event> events(10000);
    for (std::size_t i = 0; i < events.size(); ++i) {
        events[i].id = "event-" + std::to_string(i);
        events[i].name = "Meeting " + std::to_string(i);
        // The nearest start is an hour ahead and the last, 9,999 minutes further on, just short of
        // seven days.
        events[i].start = now + hours(1) + minutes(i);
        events[i].end = events[i].start + minutes(30);
    }
    qagenda::replace_agenda(state, std::move(events), 1);
    qagenda::TickHooks hooks;
    // No card pending, no recording and joining switched on: neither the card half nor the joining
    // half of the tick is turned off.
    hooks.card_pending = [] { return false; };
    hooks.reminder_settings = [] { return qagenda::ReminderSettings{}; };
    hooks.is_recording = [] { return false; };
    hooks.show_soon = [](const qagenda::SoonCard&) { return true; };
    hooks.auto_join = [] { return true; };
    hooks.auto_notes = [] { return false; };
    hooks.open_meeting_link = [](std::string_view, bool) {};
    // The time stays at the captured now, so however long the benchmark runs no event comes closer
    // and each iteration does the same work.
    hooks.wall = [now] { return now; };
    for (auto _ : st) qagenda::agenda_tick(state, hooks);
}
BENCHMARK(BM_TickTenThousand)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
