// The program's XDG autostart entry: while "<config home>/autostart/quelto-desktop.desktop"
// exists the desktop starts the program at login. Plain file work with no state of its own:
// the folder is looked up afresh at every call (XDG_CONFIG_HOME when absolute, else
// ~/.config). Any thread; blocking file calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quelto {

inline constexpr std::string_view autostart_dir_name = "autostart";
inline constexpr std::string_view autostart_file_name = "quelto-desktop.desktop";

class Autostart {
public:
    // Starts this program: the application image (APPIMAGE) when it runs from one, else its
    // own executable.
    Autostart() = default;
    // Starts `program` unless the program runs from an application image.
    explicit Autostart(std::filesystem::path program) : m_program(std::move(program)) {}

    struct Query {
        bool enabled = false;
        std::optional<std::string> error; // set when the state could not be told
    };
    Query query() const;
    // Each gives the failure text, or nothing on success. Enabling rewrites an existing
    // entry; disabling a missing entry succeeds.
    std::optional<std::string> enable() const;
    std::optional<std::string> disable() const;

    // Where the entry lives; nothing when there is no home folder.
    static std::optional<std::filesystem::path> entry_path();

private:
    std::optional<std::filesystem::path> m_program;
};

// The entry's text for the program (Exec quoted and escaped after the Desktop Entry rules);
// nothing when the path cannot stand in one (not UTF-8, control characters).
std::optional<std::string> autostart_entry_text(std::string_view app_name, std::string_view program);

} // namespace quelto
