/*
 * Lists the meeting applications a user can add, adds or removes one in the settings, and looks up
 * their icons. The slower lookups go through run_blocking, with a second function that receives
 * the result and answers the call. They work on copies of the settings lists, so the settings lock
 * is not held during a listing. Changes are made under the lock and saved after it is released,
 * and what was copied earlier is checked again before a write.
 */
#include "commands/meeting_app_arms.h"

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "commands/arm_support.h"
#include "commands/blocking_step.h"
#include "commands/command_args.h"
#include "commands/dispatcher.h"
#include "core/app_ids.h"
#include "core/app_state.h"
#include "core/command_texts.h"
#include "core/names.h"
#include "detect/unicode_text.h"

namespace quelto {
namespace {

// Counts accepted ids, so empty or overlong ones do not use up the limit.
constexpr std::size_t max_icon_ids = 64;
constexpr std::size_t max_icon_id_bytes = 199;

struct AppLists {
    std::vector<CustomApp> custom;
    std::vector<std::string> recent;
};

// Both lists are copied under one lock, so they belong to the same moment. The guard is released
// after the returned value is built.
AppLists copy_lists(AppState& state) {
    auto settings = state.settings_state.lock();
    return {settings->custom_apps, settings->recent_mic_apps};
}

shell::Json candidate_json(const detect::MeetingAppCandidate& c) {
    shell::Json row = shell::Json::object();
    row["id"] = c.id;
    row["name"] = c.name;
    row["recent"] = c.recent;
    return row;
}

// Shared by all calls; the mutex must be held for any access to icons. A stored nullopt means the
// id was looked up and has no icon, which differs from an id that is not in the map.
struct IconCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::optional<std::string>> icons;
};
// A local static is created on first use, and C++ makes that safe when several threads arrive at
// once.
IconCache& icon_cache() {
    static IconCache cache;
    return cache;
}

} // namespace

std::optional<detect::MeetingAppCandidate> find_addable_meeting_app(const std::vector<CustomApp>& custom,
                                                                     std::span<const std::string> recent,
                                                                     std::string_view own_id, std::string_view id) {
    const auto refs = detect::app_refs(custom);
    // The match ignores ASCII case, and the candidate returned carries the id as the listing
    // spells it, not as the caller sent it.
    for (auto& candidate : detect::list_meeting_app_candidates(refs, recent, own_id))
        if (detect::ascii_iequal(candidate.id, id)) return std::move(candidate);
    return std::nullopt;
}

std::unordered_map<std::string, std::optional<std::string>> lookup_meeting_app_icons(std::span<const std::string> ids) {
    std::unordered_map<std::string, std::optional<std::string>> found;
    auto& cache = icon_cache();
    std::size_t accepted = 0;
    // With 70 usable ids, the first 64 are looked up and the other 6 are missing from the result.
    // An id sent twice counts twice but gives one entry.
    for (const auto& id : ids) {
        if (accepted == max_icon_ids) break;
        if (id.empty() || id.size() > max_icon_id_bytes) continue;
        ++accepted;
        std::optional<std::string> icon;
        // Taken anew for each id, so other callers can get in between during a long list.
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.icons.find(id); it != cache.icons.end()) icon = it->second;
        else cache.icons[id] = std::nullopt; // no icon source on this platform
        found[id] = std::move(icon);
    }
    return found;
}

// True once an id has been looked up, even though the stored icon is empty. The key is copied to a
// std::string because this map cannot search by string_view.
bool meeting_app_icon_cached(std::string_view id) {
    auto& cache = icon_cache();
    std::lock_guard lock(cache.mutex);
    return cache.icons.contains(std::string(id));
}

void app_meeting_candidates_arm(const Dispatcher&, const shell::Call& call) {
    auto state = take_state<AppState>(call, "state");
    if (!state.ok()) return call.reject(state.failure);
    // The copy is made while the closure is built, before run_blocking is called, so the listing
    // needs no access to the state.
    auto list = [lists = copy_lists(**state)] {
        const auto refs = detect::app_refs(lists.custom);
        return detect::list_meeting_app_candidates(refs, lists.recent, app_identifier);
    };
    run_blocking(call, std::move(list), [call](auto listed) {
        shell::Json rows = shell::Json::array();
        // A failed listing answers an empty list.
        if (listed)
            for (const auto& c : *listed) rows.push_back(candidate_json(c));
        call.resolve(rows);
    });
}

void app_meeting_app_add_arm(const Dispatcher&, const shell::Call& call) {
    Args args(call);
    auto prompt = args.optional_text("prompt"); // adding works by id alone here
    if (!prompt.ok()) return call.reject(prompt.failure);
    auto id = args.optional_text("id");
    if (!id.ok()) return call.reject(id.failure);
    // Reached when no id was given; an empty text is passed on and has to match a candidate like
    // any other.
    if (!*id) return call.reject(text_add_not_available);
    auto state = take_state<AppState>(call, "state");
    if (!state.ok()) return call.reject(state.failure);

    auto find = [lists = copy_lists(**state), id = **id] {
        return find_addable_meeting_app(lists.custom, lists.recent, app_identifier, id);
    };
    run_blocking(call, std::move(find), [call, state = *state](auto found) {
        // Two levels to unpack: the outer one is empty when the lookup itself failed and carries
        // its error, the inner one when it ran but found no such candidate.
        if (!found) return call.reject(found.error());
        if (!*found) return call.reject(text_not_addable);
        const auto& app = **found;
        {
            // Another call may have added it since the copy.
            auto settings = state->settings_state.lock();
            auto& custom = settings->custom_apps;
            // An app that is already there is not an error: nothing is appended, and the call goes
            // on to save and answer the id.
            if (std::none_of(custom.begin(), custom.end(),
                             [&](const CustomApp& c) { return detect::ascii_iequal(c.id, app.id); }))
                custom.push_back(CustomApp{app.id, app.name});
            // An app that was just added should not stay ignored because of an earlier choice.
            remove_app_id(settings->ignored_apps, app.id);
        }
        // The lock ended with the block above. If the save fails, the app remains in the list in
        // memory although the call is rejected.
        if (!save_settings(*state)) return call.reject(text_settings_not_saved);
        call.resolve(app.id);
    });
}

void app_meeting_app_remove_arm(const Dispatcher&, const shell::Call& call) {
    auto state = take_state<AppState>(call, "state");
    if (!state.ok()) return call.reject(state.failure);
    auto id = Args(call).text("id");
    if (!id.ok()) return call.reject(id.failure);
    {
        auto settings = (*state)->settings_state.lock();
        auto removed = std::erase_if(settings->custom_apps,
                                     [&](const CustomApp& c) { return detect::ascii_iequal(c.id, *id); });
        // Leaves before the ignore list is touched or the file saved, so an unknown id changes
        // nothing.
        if (removed == 0) return call.reject(text_not_added);
        remove_app_id(settings->ignored_apps, *id);
    }
    if (!save_settings(**state)) return call.reject(text_settings_not_saved);
    call.resolve(nullptr);
}

void app_meeting_icons_arm(const Dispatcher&, const shell::Call& call) {
    auto ids = Args(call).text_list("ids");
    if (!ids.ok()) return call.reject(ids.failure);
    // The closure owns a copy of the ids. Ids the lookup skipped are absent from the answer, while
    // accepted ids without an icon appear as null.
    run_blocking(call, [ids = *ids] { return lookup_meeting_app_icons(ids); }, [call](auto icons) {
        shell::Json out = shell::Json::object();
        // A failed lookup answers an empty map.
        if (icons)
            for (const auto& [id, icon] : *icons) out[id] = icon ? shell::Json(*icon) : shell::Json(nullptr);
        call.resolve(out);
    });
}

} // namespace quelto
