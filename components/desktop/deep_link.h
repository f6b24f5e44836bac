// Deep links of the program's own URL scheme: which link a launch's command line carries, the
// payload of the deep-link event, and the registration of the scheme with the desktop (a
// hidden handler entry in the user's applications folder, the desktop database refreshed, the
// entry made the default handler). The pure functions may be called from any thread;
// `register_url_scheme` blocks on file work and two external tools (a few hundred ms), so the
// application may run it off the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace desktop {

inline constexpr std::string_view deep_link_scheme = "quelto";
inline constexpr std::string_view deep_link_event = "deep-link://new-url";
inline constexpr std::string_view handler_entry_name = "quelto-desktop-handler.desktop";
inline constexpr std::string_view update_desktop_database_tool = "update-desktop-database";
inline constexpr std::string_view xdg_mime_tool = "xdg-mime";
// The setup step's warning when registration fails, with the field "error".
inline constexpr std::string_view scheme_log_target = "quelto_desktop::login";
inline constexpr std::string_view scheme_register_failed = "could not register the quelto:// scheme";

// The link a launch hands over: `args` are its command-line items, the program path first.
// Exactly one item must follow the path, parse as a URL and carry one of `schemes` (compared
// byte for byte with the parsed, lower-cased scheme). Gives the URL as parsed and written
// again, or nothing. Used for a second launch and for the links this process started with.
std::optional<std::string> deep_link_from_args(std::span<const std::string> args,
                                               std::span<const std::string_view> schemes);

// The payload of `deep_link_event`: a JSON array of the link texts.
std::string deep_link_event_payload(std::span<const std::string> links);

// The user's applications folder: "applications" in XDG_DATA_HOME when that holds an absolute
// path, else in ~/.local/share. Nothing without a home folder.
std::optional<std::filesystem::path> applications_dir();

// `program` as one Exec argument of a desktop entry: quoted and escaped by the Desktop Entry
// rules, then escaped once more as a string value. Nothing for an empty, non-UTF-8 or
// control-character path, which an entry cannot carry.
std::optional<std::string> exec_argument(std::string_view program);

// The program registration starts: the application image (APPIMAGE, when absolute) rather
// than its temporary mount, else the running executable.
std::optional<std::filesystem::path> launch_program();

// The handler entry's text; nothing when the program path cannot stand in an Exec line
// (not UTF-8, control characters).
std::optional<std::string> handler_entry_text(std::string_view app_name, std::string_view scheme,
                                              std::string_view program);

struct SchemeRegistration {
    std::string scheme{deep_link_scheme};
    std::string app_name = "Quelto";
    std::string entry_name{handler_entry_name};
    std::optional<std::filesystem::path> program;         // default: launch_program()
    std::optional<std::filesystem::path> applications;    // default: applications_dir()
};

// Writes the handler entry, runs update-desktop-database on its folder and makes the entry
// the default for x-scheme-handler/<scheme> with xdg-mime. Both tools run even when the first
// fails (either alone already lets most desktops find the handler); the first failure is
// given back as text, nothing on success.
std::optional<std::string> register_url_scheme(const SchemeRegistration& registration);

// Registers each scheme in order (each with `base`'s entry name: one scheme per entry name); the first failure stops and is logged as the warning
// `scheme_register_failed` with the field "error". Gives whether all succeeded.
bool register_url_schemes_or_warn(std::span<const std::string_view> schemes, const SchemeRegistration& base = {});

} // namespace desktop
