// The program's built-in front-end files, stored Brotli-compressed in read-only data and
// decompressed on each request. Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace resources {

inline constexpr std::string_view launch_page_key = "/index.html";
inline constexpr std::string_view error_bar_key = "/error-bar.js";

struct EmbeddedAssets {
    // The decompressed file, or nothing for a key that is not embedded.
    std::optional<std::string> get(std::string_view key) const;
    std::optional<std::string_view> mime(std::string_view key) const;
    // Stored (compressed) size, 0 for an unknown key.
    std::size_t stored_size(std::string_view key) const;
    // The error-bar script's hash as a content-security policy names it: 'sha256-…'.
    std::string_view script_hash() const;
};

const EmbeddedAssets& embedded_assets();

// 32 x 32 RGBA pixels of the default window icon, rows from the top.
const std::uint8_t* default_window_icon();
inline constexpr std::size_t default_window_icon_size = 32;

} // namespace resources
