/*
 * Builds the list of installed applications from desktop entry files. desktop_entry_dirs gives the
 * folders, read_installed_apps visits them in that order and passes each file's text to
 * parse_desktop_entry, and the rows come back sorted by name. The first row with a given id wins,
 * so folder order decides between duplicates. Variables and files that are not UTF-8 are passed
 * over.
 */
#include "detect/installed_apps.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "detect/detail/desktop_entry.h"
#include "detect/unicode_text.h"
#include "text/white_space.h"

namespace detect {
namespace detail {
namespace {

constexpr std::string_view main_group = "[Desktop Entry]";
constexpr std::string_view name_key = "Name=";
constexpr std::string_view icon_key = "Icon=";
constexpr std::string_view exec_key = "Exec=";
// Shared by the three keys above, equals sign included; a key of another length would need its own
// offset.
constexpr std::size_t key_length = 5;

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The white-space-separated words of a command line.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    while (true) {
        const auto word = first_word(text);
        if (word.empty())
            return out;
        out.push_back(word);
        // The word is a view into text, so pointer subtraction gives the offset just past it,
        // skipped blanks included. In "  env A=1" the first word ends at offset 5, leaving " A=1".
        text = text.substr(static_cast<std::size_t>(word.data() + word.size() - text.data()));
    }
}

// The program an Exec line starts: past a leading `env` and its NAME=value settings, and for
// `flatpak run` past its options to the application id. With nothing left there, the first
// word, as plain Exec lines have it.
std::string_view exec_program(std::string_view command) {
    const auto all = words(command);
    if (all.empty())
        return {};
    // For "env LANG=C flatpak run --branch=stable org.demo.App" the index goes from 0 past env to
    // 1, past the setting to 2, past "flatpak run" to 4 and past the option to 5, the application
    // id.
    std::size_t at = 0;
    if (base_name(all[at]) == "env") {
        ++at;
        // A word beginning with "=" has no name before the sign, so it is taken as the program
        // rather than a setting.
        while (at < all.size() && all[at].find('=') != std::string_view::npos && all[at].front() != '=')
            ++at;
    }
    if (at + 1 < all.size() && base_name(all[at]) == "flatpak" && all[at + 1] == "run") {
        at += 2;
        while (at < all.size() && all[at].starts_with('-'))
            ++at;
    }
    // A line such as "env A=1" runs out of words here and gives "env" back.
    return at < all.size() ? all[at] : all.front();
}

} // namespace

bool is_desktop_file_name(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && file_name.substr(dot + 1) == "desktop";
}

std::optional<InstalledApp> parse_desktop_entry(std::string_view text, std::string_view file_name) {
    bool inside = false;
    // Both views point into the caller's text or file name and are copied only into the finished
    // row, so neither buffer may go away during the parse.
    std::optional<std::string_view> name;
    std::optional<std::string_view> id;

    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = qtext::trim_white_space(line);
        if (line.empty())
            continue;
        // This test has to come before the general one for bracketed lines, which the main group's
        // header would also pass, switching inside off.
        if (line == main_group) {
            inside = true;
            continue;
        }
        if (line.starts_with('[') && line.ends_with(']')) {
            inside = false;
            continue;
        }
        if (!inside || line.size() < key_length)
            continue;
        // The equals sign is part of the key, so a translated "Name[de]=" line does not match and
        // cannot replace the plain name.
        if (line.starts_with(name_key)) {
            if (!name)
                name = line.substr(key_length);
        } else if (line.starts_with(icon_key)) {
            if (!id)
                id = line.substr(key_length);
        } else if (line.starts_with(exec_key)) {
            // Whichever of Icon and Exec comes first sets the id. An empty Exec line therefore
            // rejects the entry only when no Icon line came before it.
            if (id)
                continue;
            const auto program = exec_program(line.substr(key_length));
            if (program.empty())
                return std::nullopt;
            // An Exec path is cut to its last part, "/usr/bin/demo" to "demo", while an Icon value
            // is kept whole.
            id = base_name(program);
        }
    }

    if (!id) {
        const auto stem = file_name.substr(0, file_name.rfind('.'));
        // read_installed_apps checks the file's text for UTF-8 but not its name, so the stem is
        // tested before it becomes an id.
        if (!is_utf8(stem))
            return std::nullopt;
        id = stem;
    }
    if (!name)
        return std::nullopt;
    return InstalledApp{std::string(*id), std::string(*name)};
}

} // namespace detail

namespace {

constexpr std::string_view system_dirs[] = {"/usr/share/applications",
                                             "/usr/local/share/applications"};
constexpr std::string_view applications_suffix = "/applications";

// The view points into the environment's own storage, so it must be copied before the variable
// changes.
std::optional<std::string_view> utf8_env(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !is_utf8(value))
        return std::nullopt;
    return std::string_view(value);
}

// The whole file, or nothing when it cannot be read. Only regular files are read: opening a
// FIFO that carries a desktop name would otherwise block the caller for good.
std::optional<std::string> read_regular_file(const std::string& path) {
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer. The type
    // is then checked on the open descriptor, so the file tested is the very one that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    // Closes the descriptor on each way out, including an exception from growing the string.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    std::string content;
    // The size is only a hint for the reservation; reading goes on until read returns 0, so a file
    // that grew meanwhile is still taken to its end.
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16384];
    for (;;) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got == 0)
            return content;
        if (got < 0) {
            // A signal only interrupts the read, so it is tried again; another error drops what
            // was read so far.
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

std::vector<std::string> desktop_entry_dirs() {
    // The system folders come first, so their entry wins over one with the same id in the home
    // folder.
    std::vector<std::string> dirs(std::begin(system_dirs), std::end(system_dirs));
    if (auto home = utf8_env("HOME"))
        dirs.push_back(std::string(*home) + "/.local/share/applications");
    if (auto data_dirs = utf8_env("XDG_DATA_DIRS")) {
        std::string_view rest = *data_dirs;
        while (true) {
            const auto colon = rest.find(':');
            const auto entry = rest.substr(0, colon);
            // An empty entry is skipped: "/a::/b" adds "/a/applications" and "/b/applications". A
            // folder may be listed twice; the id check in read_installed_apps drops the repeated
            // rows.
            if (!entry.empty())
                dirs.push_back(std::string(entry) + std::string(applications_suffix));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (auto data_home = utf8_env("XDG_DATA_HOME"))
        dirs.push_back(std::string(*data_home) + std::string(applications_suffix));
    return dirs;
}

std::vector<InstalledApp> read_installed_apps(std::span<const std::string> dirs) {
    std::vector<InstalledApp> rows;
    std::unordered_set<std::string> seen;
    for (const auto& dir : dirs) {
        std::error_code error;
        // A folder that does not exist sets error here, which skips the loop and goes on to the
        // next folder.
        std::filesystem::directory_iterator it(dir, error);
        // A listing error ends the folder; what was read before it counts.
        for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            const std::string file_name = it->path().filename().string();
            if (!detail::is_desktop_file_name(file_name))
                continue;
            const auto text = read_regular_file(dir + "/" + file_name);
            if (!text || !is_utf8(*text))
                continue;
            auto row = detail::parse_desktop_entry(*text, file_name);
            // The id is copied into seen before the row is moved. Ids are compared exactly, so
            // "Demo" and "demo" both stay.
            if (row && seen.insert(row->id).second)
                rows.push_back(std::move(*row));
        }
    }
    // Equal names keep the order in which their rows were found.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const InstalledApp& a, const InstalledApp& b) { return a.name < b.name; });
    // Names are ordered by their bytes, so "Zebra" stands before "apple".
    return rows;
}

// Nothing is cached: each call reads the environment and the folders again.
std::vector<InstalledApp> list_installed_apps() {
    const auto dirs = desktop_entry_dirs();
    return read_installed_apps(dirs);
}

} // namespace detect
