#include "page/downloads.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/desktop_services.h"
#include "core/ui_text.h"
#include "core/web_app.h"
#include "log/log.h"
#include "page/actions.h"
#include "shell/ipc.h"

namespace quelto {

namespace {

std::shared_ptr<Downloads> downloads_of(const shell::AppHandle& app) {
    auto downloads = app.try_state<Downloads>();
    if (!downloads) qlog::panic("state not managed: Downloads");
    return downloads;
}

void emit_download_event(const shell::AppHandle& app, const shell::Json& payload) {
    shell::emit_to(app, std::string(main_label), std::string(download_event), payload);
}

std::string host_of(std::string_view url) {
    auto parsed = Url::parse(url);
    return parsed ? parsed->host() : std::string();
}

void notify(const shell::AppHandle& app, std::string_view title, std::string_view body) {
    if (auto services = app.try_state<DesktopServices>()) services->show_notification(title, body);
}

} // namespace

std::string toast_script(std::string_view text, std::string_view name, bool saved) {
    std::string message = std::string(text) + ": " + std::string(name);
    // Invalid UTF-8 becomes U+FFFD rather than failing the dump.
    auto literal = nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "window.showToast && window.showToast(" + literal + ", \"" + (saved ? "success" : "error") + "\")";
}

bool handle_download(const shell::AppHandle& app, const shell::DownloadRequest& request) {
    if (!request.destination)
        qlog::warn(target_downloads, msg_download_refused, {{"name", request.suggested_name}});
    std::string path = request.destination.value_or("");
    qlog::info(target_downloads, "[download] " + host_of(request.url) + " -> " + path);
    {
        auto downloads = downloads_of(app);
        std::lock_guard lock(downloads->mutex);
        downloads->entries.emplace_back(request.id, path);
    }
    emit_download_event(app, {{"state", "started"}});
    return request.destination.has_value();
}

void handle_download_finished(const shell::AppHandle& app, const shell::DownloadFinished& finished) {
    std::optional<std::string> path;
    {
        auto downloads = downloads_of(app);
        std::lock_guard lock(downloads->mutex);
        auto& entries = downloads->entries;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->first != finished.id) continue;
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
    emit_download_event(app, {{"state", "finished"}, {"saved", saved}});

    auto state = app.try_state<AppState>();
    std::string lang = state ? ui_language(*state) : std::string("en");
    std::string text(ui_text(lang, saved ? "download_done" : "download_failed"));
    std::string name = std::filesystem::path(*path).filename().string();

    auto main = app.window(main_label);
    if (main && main->is_focused()) {
        // The toast is the notice when the page takes the script; otherwise a notification.
        main->evaluate(toast_script(text, name, saved), [app, text, name](const shell::ScriptResult& result) {
            if (!result.ok) notify(app, text, name);
        });
        return;
    }
    notify(app, text, name);
}

} // namespace quelto
