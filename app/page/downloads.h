// Downloads of the main window's page: every download goes ahead to the place the shell
// proposes (a refused name is cancelled), both moments are logged and told to the page with
// the event "quelto://download", and the end is told to the user: the page's own toast while
// the main window has the focus, else a desktop notification. The shell calls both hooks on
// the main thread; Downloads is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/application.h"
#include "shell/window.h"

namespace quelto {

inline constexpr std::string_view target_downloads = "quelto_desktop::downloads";
inline constexpr std::string_view download_event = "quelto://download";
inline constexpr std::string_view msg_download_refused = "download refused";

// The downloads in progress: shell id and destination path, in the order of their requests.
struct Downloads {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::string>> entries;
};

// "window.showToast && window.showToast(<"text: name" as a JSON string>, "success"|"error")".
std::string toast_script(std::string_view text, std::string_view name, bool saved);

// A download is requested: false (cancel) only when the shell proposed no destination.
bool handle_download(const shell::AppHandle& app, const shell::DownloadRequest& request);
// A download ended: takes the entry of its id (nothing happens without one).
void handle_download_finished(const shell::AppHandle& app, const shell::DownloadFinished& finished);

} // namespace quelto
