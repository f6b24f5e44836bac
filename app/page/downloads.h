// Downloads of the main window's page: every download goes ahead to the place the shell
// proposes (a refused name is cancelled), both moments are logged and told to the page with
// the event "quelto://download", and the end is told to the user: the page's own toast while
// the main window has the focus, else a desktop notification. The shell calls both hooks on
// the main thread; Downloads guards its entries with its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/application.h"
#include "shell/window.h"

namespace quelto {

struct AppState;

inline constexpr std::string_view target_downloads = "quelto_desktop::downloads";
inline constexpr std::string_view download_event = "quelto://download";
inline constexpr std::string_view msg_download_refused = "download refused";

// "window.showToast && window.showToast(<"text: name" as a JSON string>, "success"|"error")".
std::string toast_script(std::string_view text, std::string_view name, bool saved);

// What the downloads call outside the page: a desktop notification, whose failures stay
// inside it. Any thread.
using ShowNotification = std::function<void(std::string_view title, std::string_view body)>;

// The downloads of the main window, built by the assembly with the state (for the interface
// language) and the notifications.
class Downloads {
public:
    Downloads(shell::AppHandle app, std::shared_ptr<AppState> state, ShowNotification show_notification);

    // A download is requested: false (cancel) only when the shell proposed no destination.
    bool handle(const shell::DownloadRequest& request);
    // A download ended: takes the entry of its id (nothing happens without one).
    void handle_finished(const shell::DownloadFinished& finished);
    // How many downloads are in progress.
    std::size_t pending() const;

private:
    void notify(std::string_view title, std::string_view body) const;

    shell::AppHandle m_app;
    std::shared_ptr<AppState> m_state;
    ShowNotification m_show_notification;
    mutable std::mutex m_mutex;
    // Shell id and destination path, in the order of their requests.
    std::vector<std::pair<std::uint64_t, std::string>> m_entries; // guarded by m_mutex
};

} // namespace quelto
