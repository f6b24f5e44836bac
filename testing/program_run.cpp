/*
 * Derives the program's folders, settings file and logs from one `dir`, and ends the program
 * through Child with the outcome checked by gtest.
 */
#include "testing/program_run.h"

#include <csignal>

namespace testkit {

namespace fs = std::filesystem;

EnvChanges program_folders(const fs::path& dir) {
    return {{"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"XDG_STATE_HOME", (dir / "state").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()}};
}

fs::path program_settings_file(const fs::path& dir) { return dir / "config/app.quelto.desktop/settings.json"; }

std::string program_log(const fs::path& dir) {
    std::string text;
    std::error_code ec;
    // With `ec` a missing folder gives an empty loop rather than an exception.
    for (const auto& e : fs::directory_iterator(dir / "state/quelto", ec))
        if (e.path().extension() == ".log") text += read_file(e.path());
    return text;
}

void stop_program(Child& program, std::chrono::milliseconds timeout) {
    program.kill(SIGTERM);
    // The status is checked before it is dereferenced; a failed ASSERT_TRUE leaves only this
    // function, not the calling test.
    auto status = program.wait(timeout);
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0) << program.err();
}

std::map<std::string, std::string> run_env(const EnvChanges& changes) {
    std::map<std::string, std::string> out;
    // A variable set to the empty text is therefore unset by run() as well.
    for (const auto& [k, v] : changes) out[k] = v.value_or("");
    return out;
}

} // namespace testkit
