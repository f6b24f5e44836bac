/*
 * Carries out the stage operations: opening, setting aside, closing and re-placing one window per
 * screen key. A window is found by the label derived from its key. Stages holds the shared record,
 * with windows mapping each registered label to its key and address, and aside naming the labels
 * that are set aside. Operations that change windows then update the keep-awake and send the page
 * a new screen list, in that order, since both are worked out from the record. Locks are held just
 * long enough to read or change the record, not across desk calls.
 */
#include "stage/stage.h"

#include <set>
#include <utility>

namespace qstage {

namespace {

using Kind = WindowRequest::Kind;

constexpr std::string_view events_prefix = "/events/";
constexpr std::string_view stage_suffix = "/stage";

// For callers that return no error: a failed listing counts as no monitors.
std::vector<StageMonitor> monitors_or_none(StageDesk& desk) {
    auto listed = desk.monitors();
    return listed ? std::move(*listed) : std::vector<StageMonitor>{};
}

// The two locks are taken one after the other, never together. The result tells whether the label
// was registered, whatever aside held.
bool remove_entries(Stages& stages, const std::string& label) {
    bool removed = stages.windows.lock()->erase(label) > 0;
    stages.aside.lock()->erase(label);
    return removed;
}

} // namespace

std::vector<StageScreen> stage_screen_list(StageDesk& desk, Stages& stages) {
    auto monitors = monitors_or_none(desk);
    auto primary = desk.primary_monitor();
    auto console = desk.window_monitor(main_label);
    std::set<std::string> open_keys;
    {
        // The keys are copied out, so the lock is gone before the list is built.
        auto windows = stages.windows.lock();
        for (const auto& [_, w] : *windows) open_keys.insert(w.key);
    }
    std::vector<StageScreen> list;
    for (auto& s : keyed_screens(monitors)) {
        const auto& m = s.monitor;
        list.push_back({s.key, s.name, m.width, m.height, primary && same_place(*primary, m),
                        console && same_place(*console, m), open_keys.count(s.key) > 0});
    }
    return list;
}

void emit_stage_screens(StageDesk& desk, Stages& stages) {
    desk.emit(main_label, stage_screens_event, stage_screens_json(stage_screen_list(desk, stages)));
}

// Fullscreen is left before the move and entered after it, so that the window can take the new
// geometry and then fill the monitor it lies on. Turning keep_above off undoes set_aside, and show
// undoes the hide in reposition_stage_windows.
void place_on_screen(StageDesk& desk, std::string_view label, const StageMonitor& monitor) {
    auto g = logical_geometry(monitor);
    desk.request(label, {Kind::leave_fullscreen});
    desk.request(label, {Kind::keep_above, 0});
    desk.request(label, {Kind::position, g.x, g.y});
    desk.request(label, {Kind::size, g.width, g.height});
    desk.request(label, {Kind::show});
    desk.request(label, {Kind::enter_fullscreen});
}

void update_keep_awake(Stages& stages) {
    bool any = stages.showing(); // released before the keep-awake's own lock is taken
    stages.keep_awake.update(any);
}

// With the base's origin, /events/7/stage passes and /events/7 does not.
bool is_stage_page(const qurl::Url& url, const qurl::Url& base) {
    if (!qurl::same_origin(url, base)) return false;
    std::string path = url.path();
    return path.size() >= events_prefix.size() && path.starts_with(events_prefix) && path.ends_with(stage_suffix);
}

// The address, the monitor list and the key are all checked before the record or a window is
// touched, so a refusal up to there changes nothing.
Outcome open_stage_window(StageDesk& desk, Stages& stages, std::string_view key, std::string_view url_text,
                          const qurl::Url& base) {
    auto url = qurl::Url::parse(url_text);
    if (!url) return qrt::unexpected(std::string(text_bad_url));
    if (!is_stage_page(*url, base)) return qrt::unexpected(std::string(text_not_led_page));
    auto monitors = desk.monitors();
    if (!monitors) return qrt::unexpected(monitors.error());
    auto screen = find_screen(keyed_screens(*monitors), key);
    if (!screen) return qrt::unexpected(std::string(text_no_such_screen));
    std::string label = stage_window_label(key);
    // A label left in aside would make reposition_stage_windows skip this window after it is full
    // size again.
    stages.aside.lock()->erase(label);

    const std::string& address = url->str();
    if (desk.has_window(label)) {
        auto current = desk.window_url(label);
        // A window already showing this address is not navigated again; an unknown address counts
        // as different.
        if (!current || *current != address) desk.navigate(label, address);
    } else {
        auto failed = desk.create_window(
            {label, address, std::string(stage_window_title), logical_geometry(screen->monitor)});
        if (failed) return qrt::unexpected(std::move(*failed));
    }
    place_on_screen(desk, label, screen->monitor);

    if (auto console = desk.window_monitor(main_label); console && same_place(*console, screen->monitor))
        if (desk.has_window(label)) desk.request(label, {Kind::focus});

    // Registered only once the window exists, and before the two calls below, which read the
    // record.
    stages.windows.lock()->insert_or_assign(label, StageWindow{std::string(key), address});
    update_keep_awake(stages);
    emit_stage_screens(desk, stages);
    return std::monostate{};
}

// The entry in windows stays, so the screen list still reports the screen as showing.
Outcome set_aside(StageDesk& desk, Stages& stages, std::string_view key) {
    std::string label = stage_window_label(key);
    if (!desk.has_window(label)) return qrt::unexpected(std::string(text_no_such_window));
    auto monitors = desk.monitors();
    if (!monitors) return qrt::unexpected(monitors.error());
    auto screen = find_screen(keyed_screens(*monitors), key);
    if (!screen) return qrt::unexpected(std::string(text_no_such_screen));
    auto g = aside_geometry(screen->monitor);
    desk.request(label, {Kind::leave_fullscreen});
    desk.request(label, {Kind::size, g.width, g.height});
    desk.request(label, {Kind::position, g.x, g.y});
    desk.request(label, {Kind::keep_above, 1});
    // From here on reposition_stage_windows leaves the small window where it is as long as its
    // screen is present.
    stages.aside.lock()->insert(label);
    if (desk.has_window(main_label)) desk.request(main_label, {Kind::focus});
    return std::monostate{};
}

void close_stage(StageDesk& desk, Stages& stages, std::string_view key) {
    std::string label = stage_window_label(key);
    if (desk.has_window(label)) desk.request(label, {Kind::destroy});
    // The record is cleared without waiting for the window to go. If forget_stage_window is called
    // for the label afterwards, it finds no entry and sends no second list.
    remove_entries(stages, label);
    update_keep_awake(stages);
    emit_stage_screens(desk, stages);
}

std::vector<std::string> probe_screen_keys(StageDesk& desk) { return screen_keys(keyed_screens(monitors_or_none(desk))); }

void reposition_stage_windows(StageDesk& desk, Stages& stages) {
    auto screens = keyed_screens(monitors_or_none(desk));
    // Works on a copy, because the loop calls the desk and remove_entries takes the same lock.
    std::vector<std::pair<std::string, std::string>> registered;
    {
        auto windows = stages.windows.lock();
        for (const auto& [label, w] : *windows) registered.emplace_back(label, w.key);
    }
    std::set<std::string> aside = stages.aside.copy();
    // Collects whether an entry was removed, so the keep-awake is updated once after the loop.
    bool dropped = false;
    for (const auto& [label, key] : registered) {
        if (!desk.has_window(label)) {
            // Gone some other way: a registered label without a window would keep `showing`.
            dropped = remove_entries(stages, label) || dropped;
            continue;
        }
        auto screen = find_screen(screens, key);
        if (!screen) {
            // Hidden rather than destroyed, and still registered: when the key comes back, a
            // window that is not aside is placed and shown again.
            desk.request(label, {Kind::leave_fullscreen});
            desk.request(label, {Kind::hide});
        } else if (!aside.count(label)) {
            place_on_screen(desk, label, screen->monitor);
        }
    }
    if (dropped) update_keep_awake(stages);
    emit_stage_screens(desk, stages);
}

void forget_stage_window(StageDesk& desk, Stages& stages, std::string_view label) {
    // An unregistered label ends here, so other windows cause no update or event.
    if (!remove_entries(stages, std::string(label))) return;
    update_keep_awake(stages);
    emit_stage_screens(desk, stages);
}

} // namespace qstage
