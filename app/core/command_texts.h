// Failure texts that the settings, notes and recorder command bodies send to the page.
#pragma once

#include <string_view>

namespace quelto {

inline constexpr std::string_view text_unknown_setting = "unknown setting "; // followed by the key
inline constexpr std::string_view text_expected_bool = "expected true or false";
inline constexpr std::string_view text_not_a_choice = "not one of the choices";
inline constexpr std::string_view text_no_app = "no app";
inline constexpr std::string_view text_expected_ignored = "expected ignored";
inline constexpr std::string_view text_settings_not_saved = "could not save settings";
inline constexpr std::string_view text_bad_url = "bad url";
inline constexpr std::string_view text_not_recording_page = "not a recording page";
inline constexpr std::string_view text_no_data_folder = "no data folder: the home folder is unknown";
// Followed by the accessibility bus's own reason.
inline constexpr std::string_view text_accessibility_refused = "The desktop did not turn on accessibility: ";

// The settings keys that are not settings of the record.
inline constexpr std::string_view key_autostart = "autostart";
inline constexpr std::string_view key_ignore_app = "ignore_app";

} // namespace quelto
