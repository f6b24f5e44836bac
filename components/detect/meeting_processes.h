// Which catalogued meeting applications and browsers run now: the top process of each process
// tree of each catalogued application, read from a snapshot of the process table. The rules
// are pure over a given table; read_process_table reads /proc (blocking file reads). Any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detect/known_apps.h"

namespace detect {

struct ProcessEntry {
    std::int64_t pid = 0;
    std::optional<std::int64_t> parent;
    std::string name;               // raw bytes as the system gives them
    std::optional<std::string> exe; // executable path, when readable
    std::vector<std::string> cmdline;
    bool zombie = false;
    bool is_thread = false; // a kernel thread, or a thread listed beside its process
};

class ProcessTable {
public:
    ProcessTable() = default;
    explicit ProcessTable(std::vector<ProcessEntry> entries);
    const std::vector<ProcessEntry>& entries() const { return m_entries; }
    const ProcessEntry* find(std::int64_t pid) const;

private:
    std::vector<ProcessEntry> m_entries;
    std::unordered_map<std::int64_t, std::size_t> m_by_pid;
};

// Every process of /proc; kernel threads are marked as threads, and a process whose
// executable cannot be read has none.
ProcessTable read_process_table();

struct MeetingAppProcess {
    std::string app_id;
    std::string process_name;
    std::uint32_t pid = 0;

    friend bool operator==(const MeetingAppProcess&, const MeetingAppProcess&) = default;
};

bool process_matches_app(const ProcessEntry& process, std::string_view key);

std::vector<MeetingAppProcess> find_app_processes(const ProcessTable& table, const KnownApp& app,
                                                  std::string_view key);

// The rows of every catalogue row in catalogue order over one table; a pid in `seen` (or
// `own_pid`) is never yielded, and each yielded pid joins `seen`.
std::vector<MeetingAppProcess> list_meeting_app_processes(const ProcessTable& table, std::set<std::uint32_t>& seen,
                                                          std::optional<std::uint32_t> own_pid);

} // namespace detect
