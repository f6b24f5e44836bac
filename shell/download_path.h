// Where the shell saves a download: the user's download folder, the last part of the name
// the page suggested, and a free name beside the files already there. Pure apart from the
// existence checks; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The file name a suggestion comes down to: its last part. None for an empty name or one
// beginning with "." (hidden files, "." and ".."), which are never written.
std::optional<std::string> download_file_name(std::string_view suggested);

// `name` in `folder`, or the first of "stem (1).ext", "stem (2).ext", … (the number before
// the last extension) that `taken` does not claim.
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& name,
                                         const std::function<bool(const std::filesystem::path&)>& taken);

// The XDG download folder, else the home folder.
std::filesystem::path download_folder();

} // namespace shell
