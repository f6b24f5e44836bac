// A program under test in folders of its own: the folders' environment, its log and settings
// files, and a clean stop. Needs no session bus; testing/program_env.h adds one.
#pragma once

#include "testing/rig.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace testkit {

// Home, configuration, data, state and cache folders below `dir`.
EnvChanges program_folders(const std::filesystem::path& dir);

// The settings file of the program whose folders are below `dir`.
std::filesystem::path program_settings_file(const std::filesystem::path& dir);

// Every log file (".log") the program wrote below `dir`, one after the other; empty when none.
std::string program_log(const std::filesystem::path& dir);

// Ends the program with SIGTERM and expects it to exit with status 0 within `timeout`.
void stop_program(Child& program, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// `changes` as run() takes them: an unset variable becomes an empty value.
std::map<std::string, std::string> run_env(const EnvChanges& changes);

} // namespace testkit
