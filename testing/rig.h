// Helpers for tests that run against the rig of scripts/test (Xvfb and a window manager, a
// private session bus and accessibility bus, a PulseAudio daemon). A test whose service is
// missing is skipped with the reason, never passed.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testkit {

struct CommandResult {
    int status = -1; // exit status, or -1 when the command did not start or was killed
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH) with the current environment plus `env` overrides
// (an empty value unsets the variable) and waits for it.
CommandResult run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env = {},
                  const std::string& stdin_text = {});

// Why the service is unusable, or nothing when it answers.
std::optional<std::string> missing_display();
std::optional<std::string> missing_session_bus();
std::optional<std::string> missing_pulse();

// A fresh folder removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

} // namespace testkit

#define QUELTO_REQUIRE(check)                                                                      \
    do {                                                                                           \
        if (auto why_missing = testkit::check()) GTEST_SKIP() << *why_missing;                     \
    } while (0)
#define QUELTO_REQUIRE_DISPLAY() QUELTO_REQUIRE(missing_display)
#define QUELTO_REQUIRE_SESSION_BUS() QUELTO_REQUIRE(missing_session_bus)
#define QUELTO_REQUIRE_PULSE() QUELTO_REQUIRE(missing_pulse)
