/*
 * Reads the directories of /proc into ProcessEntry records, indexes them by pid and matches them
 * to catalogue entries. Control runs from list_meeting_app_processes, which walks known_apps, to
 * find_app_processes, which asks process_matches_app about a process and then about its parent.
 * The matching works on the finished table and reads no files, so a table built by hand follows
 * the same rules. The caller's seen set carries the pids already reported from one application to
 * the next.
 */
#include "detect/meeting_processes.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "detect/unicode_text.h"

namespace detect {

// m_by_pid holds positions in m_entries, so the entries must keep their order after construction.
// Of two entries with one pid, emplace keeps the first, and find returns that one.
ProcessTable::ProcessTable(std::vector<ProcessEntry> entries) : m_entries(std::move(entries)) {
    for (std::size_t i = 0; i < m_entries.size(); ++i) m_by_pid.emplace(m_entries[i].pid, i);
}

// The pointer leads into the table's own vector and must not outlive the table; null means that
// the pid is not in it.
const ProcessEntry* ProcessTable::find(std::int64_t pid) const {
    auto it = m_by_pid.find(pid);
    return it == m_by_pid.end() ? nullptr : &m_entries[it->second];
}

namespace {

// Streams to the end instead of asking for a size first, since files under /proc report a size of
// zero.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// /proc/<pid>/stat: "pid (comm) S ppid ... flags ..."; comm may hold blanks and parentheses.
std::optional<ProcessEntry> read_process(std::int64_t pid) {
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    auto stat = read_whole(dir / "stat");
    if (!stat) return std::nullopt;
    const auto open = stat->find('(');
    // The last ')' ends comm, so a name with parentheses stays whole: "7 (a) b) S 1" gives "a) b".
    const auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    entry.name = stat->substr(open + 1, close - open - 1);
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    std::int64_t ppid = 0;
    rest >> state >> ppid;
    std::string field;
    std::uint64_t flags = 0;
    // The body does the counting, so the loop also ends when the line runs out; flags then stays 0
    // and the entry is not marked as a thread.
    for (int i = 0; i < 4 && rest >> field;) ++i; // pgrp, session, tty_nr, tpgid
    rest >> flags;
    entry.zombie = state == "Z";
    entry.is_thread = (flags & 0x00200000) != 0; // PF_KTHREAD
    if (ppid > 0) entry.parent = ppid;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(dir / "exe", ec);
    if (!ec) entry.exe = exe.string();
    if (auto cmdline = read_whole(dir / "cmdline")) {
        std::string_view all = *cmdline;
        // Each argument ends with a NUL byte. After the last one the view is empty and the loop
        // stops, so no empty argument is added at the end, while an empty one in the middle is
        // kept.
        while (!all.empty()) {
            const auto end = all.find('\0');
            entry.cmdline.emplace_back(all.substr(0, end));
            if (end == std::string_view::npos) break;
            all.remove_prefix(end + 1);
        }
    }
    return entry;
}

std::string file_name(std::string_view path) {
    if (path.empty() || path.back() == '/') return {};
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace

ProcessTable read_process_table() {
    std::vector<ProcessEntry> entries;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = item.path().filename().string();
        std::int64_t pid = 0;
        auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must parse as a number: "self" fails at once, and "12a" leaves a rest.
        if (err != std::errc() || end != name.data() + name.size()) continue;
        // A process may end between the listing and the reading; its stat file is then gone and it
        // is left out.
        if (auto entry = read_process(pid)) entries.push_back(std::move(*entry));
    }
    return ProcessTable(std::move(entries));
}

// One matching candidate is enough. Linux cuts comm to 15 bytes, so a longer program name may be
// recognised only by its executable or first argument.
bool process_matches_app(const ProcessEntry& process, std::string_view key) {
    const std::string candidates[] = {
        lossy_utf8(process.name),
        lossy_utf8(process.exe ? file_name(*process.exe) : std::string()),
        lossy_utf8(process.cmdline.empty() ? std::string() : process.cmdline.front()),
    };
    for (const auto& candidate : candidates) {
        if (candidate.empty()) continue;
        if (auto k = app_display_name(candidate); k && *k == key) return true;
    }
    return false;
}

std::vector<MeetingAppProcess> find_app_processes(const ProcessTable& table, const KnownApp& app,
                                                  std::string_view key) {
    std::vector<MeetingAppProcess> rows;
    std::set<std::uint32_t> yielded;
    for (const auto& process : table.entries()) {
        if (process.is_thread || process.zombie) continue;
        if (!process_matches_app(process, key)) continue;
        // Only the direct parent is asked. If 100, 101 and 102 all match and each started the
        // next, 101 and 102 are dropped and 100 remains.
        if (process.parent)
            if (const auto* parent = table.find(*process.parent); parent && process_matches_app(*parent, key))
                continue;
        // Rows carry 32-bit pids; without this check the cast could turn a larger pid into that of
        // another process.
        if (process.pid < 0 || process.pid > std::numeric_limits<std::uint32_t>::max()) continue;
        const auto pid = static_cast<std::uint32_t>(process.pid);
        if (!yielded.insert(pid).second) continue;
        rows.push_back({std::string(app.id), lossy_utf8(process.name), pid});
    }
    return rows;
}

std::vector<MeetingAppProcess> list_meeting_app_processes(const ProcessTable& table, std::set<std::uint32_t>& seen,
                                                          std::optional<std::uint32_t> own_pid) {
    std::vector<MeetingAppProcess> rows;
    for (const auto& app : known_apps()) {
        const auto key = app_display_name(app.id);
        if (!key) continue;
        for (auto& row : find_app_processes(table, app, *key)) {
            if (own_pid && row.pid == *own_pid) continue;
            // Catalogue rows with the same display name match the same processes; the insert
            // leaves each process with the row that comes first.
            if (!seen.insert(row.pid).second) continue;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

} // namespace detect
