// Test-only: pactl against the rig's PulseAudio or a given server, modules loaded for one test
// and unloaded by index, and the server defaults put back as they were.
#pragma once

#include "testing/rig.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace audio_testing {

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// pactl on `server` (empty: the one the environment names).
inline testkit::CommandResult pactl_run(const std::vector<std::string>& args, const std::string& server = {}) {
    std::vector<std::string> argv = {"pactl"};
    if (!server.empty()) argv.insert(argv.end(), {"-s", server});
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::run(argv);
}

// pactl's trimmed output; a failure is not checked (for polling until something shows).
inline std::string pactl_text(const std::vector<std::string>& args, const std::string& server = {}) {
    return trimmed(pactl_run(args, server).out);
}

// pactl's trimmed output; the test fails when pactl does.
inline std::string pactl_out(const std::vector<std::string>& args, const std::string& server = {}) {
    auto r = pactl_run(args, server);
    EXPECT_EQ(r.status, 0) << "pactl failed: " << r.err;
    return trimmed(r.out);
}

// A module loaded on `server` (empty: the default one), unloaded by index.
class LoadedModule {
public:
    explicit LoadedModule(const std::vector<std::string>& args, std::string server = {}) : m_server(std::move(server)) {
        std::vector<std::string> full = {"load-module"};
        full.insert(full.end(), args.begin(), args.end());
        m_index = pactl_out(full, m_server);
    }
    ~LoadedModule() {
        if (!m_index.empty()) pactl_run({"unload-module", m_index}, m_server);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    bool loaded() const { return !m_index.empty(); }

private:
    std::string m_server;
    std::string m_index;
};

// A null sink; `properties` go into sink_properties (quoted for the module argument parser).
inline std::vector<std::string> null_sink(const std::string& name, const std::string& properties) {
    return {"module-null-sink", "sink_name=" + name, "sink_properties='" + properties + "'"};
}

// A source fed by `master` with its own properties.
inline std::vector<std::string> remap_source(const std::string& name, const std::string& master,
                                             const std::string& properties) {
    return {"module-remap-source", "source_name=" + name, "master=" + master,
            "source_properties='" + properties + "'"};
}

class DefaultsGuard {
public:
    DefaultsGuard()
        : m_sink(pactl_out({"get-default-sink"})), m_source(pactl_out({"get-default-source"})) {}
    ~DefaultsGuard() {
        testkit::run({"pactl", "set-default-sink", m_sink});
        testkit::run({"pactl", "set-default-source", m_source});
    }
    DefaultsGuard(const DefaultsGuard&) = delete;
    DefaultsGuard& operator=(const DefaultsGuard&) = delete;

private:
    std::string m_sink;
    std::string m_source;
};

} // namespace audio_testing
