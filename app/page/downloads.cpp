/*
 * Follows each download from request to end. handle notes the shell's id with the destination, and
 * handle_finished takes that entry back out by id, so the name shown to the user comes from the
 * path noted at the start. The mutex covers the list alone: logging, page events and notices run
 * after it is released. An end without an entry stops before it is logged or told to anyone.
 */
#include "page/downloads.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/ui_text.h"
#include "core/web_app.h"
#include "log/log.h"
#include "page/actions.h"
#include "shell/ipc.h"

namespace quelto {

namespace {

void emit_download_event(const shell::AppHandle& app, const shell::Json& payload) {
    shell::emit_to(app, std::string(main_label), std::string(download_event), payload);
}

std::string host_of(std::string_view url) {
    // Gives the log the host without the URL's path and query. A URL that does not parse gives an
    // empty host, and the log line is still written.
    auto parsed = Url::parse(url);
    return parsed ? parsed->host() : std::string();
}

} // namespace

Downloads::Downloads(shell::AppHandle app, std::shared_ptr<AppState> state, ShowNotification show_notification)
    : m_app(std::move(app)), m_state(std::move(state)), m_show_notification(std::move(show_notification)) {}

void Downloads::notify(std::string_view title, std::string_view body) const { m_show_notification(title, body); }

std::size_t Downloads::pending() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

std::string toast_script(std::string_view text, std::string_view name, bool saved) {
    std::string message = std::string(text) + ": " + std::string(name);
    // Invalid UTF-8 becomes U+FFFD rather than failing the dump.
    auto literal = nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "window.showToast && window.showToast(" + literal + ", \"" + (saved ? "success" : "error") + "\")";
}

bool Downloads::handle(const shell::DownloadRequest& request) {
    if (!request.destination)
        qlog::warn(target_downloads, msg_download_refused, {{"name", request.suggested_name}});
    // A refused request is entered as well, with an empty path, so an end reported for its id
    // still finds an entry.
    std::string path = request.destination.value_or("");
    qlog::info(target_downloads, "[download] " + host_of(request.url) + " -> " + path);
    {
        std::lock_guard lock(m_mutex);
        m_entries.emplace_back(request.id, path);
    }
    emit_download_event(m_app, {{"state", "started"}});
    return request.destination.has_value();
}

void Downloads::handle_finished(const shell::DownloadFinished& finished) {
    std::optional<std::string> path;
    {
        std::lock_guard lock(m_mutex);
        auto& entries = m_entries;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->first != finished.id) continue;
            // The path is moved out first because erase destroys the element. The loop must stop
            // after the erase, which invalidates its iterator; if an id were listed twice, one end
            // would take just the earlier entry.
            path = std::move(it->second);
            entries.erase(it);
            break;
        }
    }
    if (!path) return;
    // Saved means WebKit finished writing it: an existing file of the same name proves nothing.
    bool saved = finished.ok;
    std::string flag = saved ? "true" : "false";
    qlog::info(target_downloads, "[download] finished, saved: " + flag + " (reported " + flag + ")");
    emit_download_event(m_app, {{"state", "finished"}, {"saved", saved}});

    std::string lang = ui_language(*m_state);
    std::string text(ui_text(lang, saved ? "download_done" : "download_failed"));
    // The user sees the last path component alone: "/home/me/a.pdf" gives "a.pdf", and an empty
    // path gives an empty name.
    std::string name = std::filesystem::path(*path).filename().string();

    auto main = m_app.window(main_label);
    if (main && main->is_focused()) {
        // The toast is the notice when the page takes the script; otherwise a notification.
        main->evaluate(toast_script(text, name, saved),
                       [notify = m_show_notification, text, name](const shell::ScriptResult& result) {
                           // The callback owns copies of the notifier and both texts and holds no
                           // pointer to Downloads, so it can run after this call has returned.
                           if (!result.ok) notify(text, name);
                       });
        return;
    }
    notify(text, name);
}

} // namespace quelto
