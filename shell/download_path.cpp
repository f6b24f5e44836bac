/*
 * Reduces a suggested name to a plain file name and tries numbered variants until the caller's
 * check finds one free.
 */
#include "shell/download_path.h"

#include <glib.h>

namespace shell {

std::optional<std::string> download_file_name(std::string_view suggested) {
    // "a/b.txt" comes down to "b.txt"; "a/" leaves an empty part, which is refused below.
    auto slash = suggested.find_last_of('/');
    std::string name(slash == std::string_view::npos ? suggested : suggested.substr(slash + 1));
    if (name.empty() || name.front() == '.') return std::nullopt;
    return name;
}

std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& name,
                                         const std::function<bool(const std::filesystem::path&)>& taken) {
    auto first = folder / name;
    if (!taken(first)) return first;
    auto dot = name.find_last_of('.');
    // A leading dot is never an extension here (such names are refused before).
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    // The extension keeps its dot: a taken "a.tar.gz" becomes "a.tar (1).gz", and a taken "notes"
    // becomes "notes (1)".
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    // There is no upper bound, so the loop ends only when `taken` returns false.
    for (unsigned long n = 1;; ++n) {
        auto candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
        if (!taken(candidate)) return candidate;
    }
}

std::filesystem::path download_folder() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
    return g_get_home_dir();
}

} // namespace shell
