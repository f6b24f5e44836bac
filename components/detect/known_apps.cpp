/*
 * Reduces the many names of an application to a canonical id and answers questions about it from
 * constant tables. normalize_app_id turns a path, program name or desktop-entry name into an id
 * through the aliases, and the lookups below it work on its result. The main table tells whether
 * an id is known and whether it is a browser; the natives add a shared key and a platform for
 * meeting applications. The tables are tied together only by id text, so an id has to be spelled
 * the same in each.
 */
#include "detect/known_apps.h"

#include <algorithm>
#include <array>

#include "detect/unicode_text.h"
#include "text/white_space.h"

namespace detect {
namespace {

// The array size must follow the rows: a surplus row does not compile, while a missing one leaves
// an empty id that find_known_app("") would match. A row marked false also needs a row in natives,
// or app_meeting_platform answers Web for it.
constexpr std::array<KnownApp, 39> table{{
    {"us.zoom.xos", false},
    {"com.microsoft.teams2", false},
    {"com.microsoft.teams", false},
    {"com.tinyspeck.slackmacgap", false},
    {"com.slack.Slack", false},
    {"com.hnc.Discord", false},
    {"com.discordapp.Discord", false},
    {"Cisco-Systems.Spark", false},
    {"com.cisco.webex", false},
    {"com.cisco.webexmeetingsapp", false},
    {"com.google.Chrome", true},
    {"com.microsoft.edgemac", true},
    {"org.mozilla.firefox", true},
    {"com.apple.Safari", true},
    {"at.studio.AsideBrowser", true},
    {"com.google.Chrome.canary", true},
    {"com.microsoft.edgemac.Beta", true},
    {"com.microsoft.edgemac.Canary", true},
    {"com.microsoft.edgemac.Dev", true},
    {"org.mozilla.firefoxdeveloperedition", true},
    {"org.mozilla.nightly", true},
    {"com.apple.SafariTechnologyPreview", true},
    {"com.brave.Browser", true},
    {"com.brave.Browser.beta", true},
    {"com.brave.Browser.nightly", true},
    {"org.chromium.Chromium", true},
    {"com.vivaldi.Vivaldi", true},
    {"com.operasoftware.Opera", true},
    {"com.operasoftware.OperaDeveloper", true},
    {"com.operasoftware.OperaGX", true},
    {"com.operasoftware.OperaNext", true},
    {"company.thebrowser.Browser", true},
    {"com.browseros.BrowserOS", true},
    {"ai.perplexity.comet", true},
    {"company.thebrowser.dia", true},
    {"com.sigmaos.sigmaos.macos", true},
    {"net.imput.helium", true},
    {"com.nousresearch.hermes", true},
    {"app.zen-browser.zen", true},
}};

struct NativeApp {
    std::string_view id;
    std::string_view key;
    MeetingPlatform platform;
};

// Several ids may share a key: com.microsoft.teams2 and com.microsoft.teams both give "teams", so
// comparing keys treats them as one application.
constexpr std::array<NativeApp, 10> natives{{
    {"us.zoom.xos", "zoom", MeetingPlatform::Zoom},
    {"com.microsoft.teams2", "teams", MeetingPlatform::Teams},
    {"com.microsoft.teams", "teams", MeetingPlatform::Teams},
    {"com.tinyspeck.slackmacgap", "slack", MeetingPlatform::Slack},
    {"com.slack.Slack", "slack", MeetingPlatform::Slack},
    {"com.hnc.Discord", "discord", MeetingPlatform::Discord},
    {"com.discordapp.Discord", "discord", MeetingPlatform::Discord},
    {"Cisco-Systems.Spark", "webex", MeetingPlatform::Webex},
    {"com.cisco.webex", "webex", MeetingPlatform::Webex},
    {"com.cisco.webexmeetingsapp", "webex", MeetingPlatform::Webex},
}};

// The name is compared with lower-cased text, so an entry with a capital would never match. The id
// has to be a row of the main table, because find_known_app looks the normalised result up there.
struct Alias {
    std::string_view name; // lower case
    std::string_view id;
};

// Program and package names on Linux. Debian ships Firefox as "firefox-esr".
constexpr std::array<Alias, 41> aliases{{
    {"zoom", "us.zoom.xos"},
    {"zoomlinux", "us.zoom.xos"},
    {"teams", "com.microsoft.teams2"},
    {"msteams", "com.microsoft.teams2"},
    {"ms-teams", "com.microsoft.teams2"},
    {"teams-for-linux", "com.microsoft.teams2"},
    {"slack", "com.slack.Slack"},
    {"slack-desktop", "com.slack.Slack"},
    {"discord", "com.discordapp.Discord"},
    {"webex", "com.cisco.webex"},
    {"ciscocollabhost", "com.cisco.webex"},
    {"chrome", "com.google.Chrome"},
    {"google-chrome", "com.google.Chrome"},
    {"google-chrome-stable", "com.google.Chrome"},
    {"google-chrome-beta", "com.google.Chrome"},
    {"msedge", "com.microsoft.edgemac"},
    {"microsoft-edge", "com.microsoft.edgemac"},
    {"microsoft-edge-stable", "com.microsoft.edgemac"},
    {"firefox", "org.mozilla.firefox"},
    {"firefox-bin", "org.mozilla.firefox"},
    {"firefox-esr", "org.mozilla.firefox"},
    {"brave", "com.brave.Browser"},
    {"brave-browser", "com.brave.Browser"},
    {"chromium", "org.chromium.Chromium"},
    {"chromium-browser", "org.chromium.Chromium"},
    {"vivaldi", "com.vivaldi.Vivaldi"},
    {"vivaldi-stable", "com.vivaldi.Vivaldi"},
    {"opera", "com.operasoftware.Opera"},
    {"opera-stable", "com.operasoftware.Opera"},
    {"opera-beta", "com.operasoftware.OperaNext"},
    {"opera-developer", "com.operasoftware.OperaDeveloper"},
    {"browseros", "com.browseros.BrowserOS"},
    {"comet", "ai.perplexity.comet"},
    {"perplexity", "ai.perplexity.comet"},
    {"dia", "company.thebrowser.dia"},
    {"helium", "net.imput.helium"},
    {"helium-browser", "net.imput.helium"},
    {"hermes", "com.nousresearch.hermes"},
    {"zen", "app.zen-browser.zen"},
    {"zen-bin", "app.zen-browser.zen"},
    {"zen-browser", "app.zen-browser.zen"},
}};

bool is_table_id(std::string_view id) {
    return std::any_of(table.begin(), table.end(), [&](const KnownApp& row) { return row.id == id; });
}

const NativeApp* find_native(std::string_view id) {
    for (const auto& app : natives)
        if (app.id == id) return &app;
    return nullptr;
}

// Takes off repeats too, so "zoom.exe.exe" ends as "zoom". The suffix must not be empty, as every
// text ends with an empty one and the loop would not finish.
void strip_suffixes(std::string_view& s, std::string_view suffix) {
    while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
}

} // namespace

std::span<const KnownApp> known_apps() { return table; }

// For "/usr/bin/Zoom.exe" the folder part goes first, then ".exe", and the lower-cased "zoom"
// finds us.zoom.xos. A name without an alias keeps its path and suffix: "/opt/foo.exe" comes back
// unchanged.
std::string normalize_app_id(std::string_view id) {
    const std::string_view trimmed = qtext::trim_white_space(id);
    if (is_table_id(trimmed)) return std::string(trimmed);
    std::string_view last = trimmed;
    if (const auto sep = last.find_last_of("/\\"); sep != std::string_view::npos) last.remove_prefix(sep + 1);
    last = qtext::trim_white_space(last);
    strip_suffixes(last, ".exe");
    strip_suffixes(last, ".desktop");
    // Input such as "/usr/bin/" or ".exe" leaves nothing to look up.
    if (last.empty()) return std::string(trimmed);
    const std::string lower = ascii_lower(last);
    for (const auto& alias : aliases)
        if (alias.name == lower) return std::string(alias.id);
    return std::string(trimmed);
}

// The pointer refers to a row of the constant table and stays valid for the whole run; null means
// the application is unknown.
const KnownApp* find_known_app(std::string_view id) {
    const std::string normalized = normalize_app_id(id);
    for (const auto& row : table)
        if (row.id == normalized || row.id == id) return &row;
    return nullptr;
}

std::optional<std::string_view> app_display_name(std::string_view id) {
    const std::string normalized = normalize_app_id(id);
    // Both results view literals in the tables, not the local normalized text, so they outlive
    // this call.
    if (const auto* native = find_native(normalized)) return native->key;
    if (const auto* row = find_known_app(normalized); row && row->is_browser) return row->id;
    return std::nullopt;
}

MeetingPlatform app_meeting_platform(std::string_view id) {
    const auto* native = find_native(normalize_app_id(id));
    return native ? native->platform : MeetingPlatform::Web;
}

} // namespace detect
