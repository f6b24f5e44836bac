/*
 * Switches starting at login on and off by writing or unlinking one desktop entry, and tells
 * whether that entry is there. Each operation first asks entry_path for the location and gives up
 * with a message when there is none. Enabling then picks the program, renders the text and only
 * afterwards touches the disk, so a refused path leaves the folder and an existing entry as they
 * were.
 */
#include "autostart/autostart.h"

#include "desktop/deep_link.h"
#include "fsutil/fsutil.h"

#include "core/names.h"
#include "core/paths.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace quelto {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view no_home = "no home folder for the autostart entry";
constexpr std::string_view bad_program_path = "the program's path cannot be written in an autostart entry";

// The image wins over the configured path, which wins over the running executable's link. An
// APPIMAGE value that is empty or relative is passed over.
std::optional<fs::path> program_path(const std::optional<fs::path>& configured) {
    // Under an application image the executable lives in a temporary mount: start the image.
    if (const char* image = std::getenv("APPIMAGE"); image && image[0] == '/') return fs::path(image);
    if (configured) return configured;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self;
}

} // namespace

std::optional<std::string> autostart_entry_text(std::string_view app_name, std::string_view program) {
    auto exec = desktop::exec_argument(program);
    if (!exec) return std::nullopt;
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
    text += app_name;
    text += "\nExec=";
    text += *exec;
    text += "\nTerminal=false\n";
    return text;
}

std::optional<fs::path> Autostart::entry_path() {
    auto config = config_home();
    if (!config) return std::nullopt;
    return *config / autostart_dir_name / autostart_file_name;
}

Autostart::Query Autostart::query() const {
    auto path = entry_path();
    if (!path) return {false, std::string(no_home)};
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling symlink at this path still counts
    // as enabled.
    auto status = fs::symlink_status(*path, ec);
    // A missing entry or folder is the ordinary "off" state. Other errors, such as a file standing
    // where the folder should be, are reported.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return {false, fsutil::failure_text("could not read the autostart entry", *path, ec)};
    return {fs::exists(status), std::nullopt};
}

std::optional<std::string> Autostart::enable() const {
    auto path = entry_path();
    if (!path) return std::string(no_home);
    auto program = program_path(m_program);
    if (!program) return std::string(bad_program_path);
    auto text = autostart_entry_text(product_name, program->string());
    if (!text) return std::string(bad_program_path);
    std::error_code ec;
    // A fresh home may have no autostart folder yet; one that already exists is no error.
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fsutil::failure_text("could not create the autostart folder", path->parent_path(), ec);
    if (auto error = fsutil::write_file_atomically(*path, *text, 0644))
        return fsutil::failure_text("could not write the autostart entry", *path, error);
    return std::nullopt;
}

std::optional<std::string> Autostart::disable() const {
    auto path = entry_path();
    if (!path) return std::string(no_home);
    // ENOENT means the wanted state already holds, so disabling twice succeeds.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
        return fsutil::failure_text("could not remove the autostart entry", *path,
                                    std::error_code(errno, std::generic_category()));
    return std::nullopt;
}

} // namespace quelto
