/*
 * Keeps the list of notes whose summaries are awaited and turns a "ready" report into a stored
 * note, a tray refresh and, if the settings allow it, a notification. An id enters through
 * app_note_taken and leaves either by age, when app_pending_notes is asked, or by the first
 * app_note_ready that names it. Age is looked at only in app_pending_notes, so an old entry can
 * still be announced until that call removes it.
 */
#include "notes_ready/notes_ready.h"

#include "core/ui_text.h"
#include "core/web_app.h"

#include <algorithm>

namespace quelto {
namespace {

bool valid_note_id(std::string_view id) {
    if (id.empty() || id.size() > taken_note_max_id_bytes) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool one_leading_slash(std::string_view path) { return path.starts_with('/') && !path.starts_with("//"); }

// The first `limit` code points; counts lead bytes so that no sequence is ever split.
std::string_view first_code_points(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so C3 A9 counts once, at C3.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == limit) return text.substr(0, i);
        ++count;
    }
    return text;
}

} // namespace

bool is_note_path(std::string_view path) {
    if (!one_leading_slash(path)) return false;
    // Browsers read "\" as "/" in http(s) URLs and drop tabs and line breaks, so "/\evil" and
    // "/\t/evil" name another host.
    std::string as_browser;
    for (char c : path) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        as_browser += c == '\\' ? '/' : c;
    }
    // Checked again on the browser's reading: "/\t/evil" passes the first check but becomes
    // "//evil" here.
    if (!one_leading_slash(as_browser)) return false;
    const Url base = base_url();
    auto resolved = base.resolve(as_browser);
    return resolved && !resolved->host().empty() && resolved->origin() == base.origin();
}

CommandAnswer app_note_taken(NotesReady& notes, std::string_view id, std::chrono::steady_clock::time_point now) {
    if (!valid_note_id(id)) return CommandAnswer::null();
    auto taken = notes.taken_notes.lock();
    bool known = std::any_of(taken->begin(), taken->end(), [&](const TakenNote& n) { return n.id == id; });
    // A repeated id keeps its first time, so taking a note again does not extend its wait.
    if (!known) taken->push_back({std::string(id), now});
    return CommandAnswer::null();
}

CommandAnswer app_pending_notes(NotesReady& notes, std::chrono::steady_clock::time_point now) {
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    auto taken = notes.taken_notes.lock();
    // Whole seconds of age; a time after now (only by a fault) counts as young.
    std::erase_if(*taken, [&](const TakenNote& n) {
        return n.taken_at <= now &&
               std::chrono::duration_cast<std::chrono::seconds>(now - n.taken_at) >= taken_note_max_age;
    });
    for (const auto& n : *taken) ids.push_back(n.id);
    return CommandAnswer::value(std::move(ids));
}

CommandAnswer app_note_ready(NotesReady& notes, AppState& state, const NotesDesktop& services, std::string_view id,
                             std::string_view title, std::string_view path) {
    {
        auto taken = notes.taken_notes.lock();
        // Removal is both the test and the claim, under one lock: of two reports for the same id
        // only one goes on. It precedes the path check, so an unusable path also uses the entry
        // up.
        if (std::erase_if(*taken, [&](const TakenNote& n) { return n.id == id; }) == 0) return CommandAnswer::null();
    }
    if (!is_note_path(path)) return CommandAnswer::null();
    std::string title120(first_code_points(title, ready_note_max_title));
    // Set before the refresh, so a tray that reads ready_note while redrawing finds the new note.
    notes.ready_note.set(ReadyNote{title120, std::string(path)});
    services.refresh_tray();
    if (!state.settings_state.lock()->notify_summary) return CommandAnswer::null();
    std::string lang = ui_language(state);
    services.show_notification(ui_text(lang, "summary_ready"), title120);
    return CommandAnswer::null();
}

} // namespace quelto
