// The real program for the meeting-detection tests: its page on the service's https origin
// (the test runs in the service namespace), a folder of its own for settings and logs, and a
// page driven by the test's commands.
#pragma once

#include "testing/a11y_tree.h"
#include "testing/http_server.h"
#include "testing/page_driver.h"
#include "testing/program_run.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace detection_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string exe = QUELTO_DESKTOP_EXE;

// The program's main window, left out of the card readings.
inline const std::string main_frame = "Quelto";

// A recorder on the rig's microphone that calls itself `binary` and `name`.
inline std::unique_ptr<testkit::Child> recorder(const std::string& binary, const std::string& name,
                                                const testkit::EnvChanges& env = {}) {
    return testkit::Child::spawn({"parecord", "-d", "mic", "--property=application.process.binary=" + binary,
                                  "--property=application.name=" + name, "/dev/null"},
                                 env);
}

class Program {
public:
    // `env` goes over the defaults: the rig's session and accessibility buses, with the
    // program's accessibility bridge on.
    Program(const testkit::ServiceNamespace& ns, const nlohmann::json& settings, const testkit::EnvChanges& env = {}) {
        auto o = testkit::service_https_options(ns);
        m_server = std::make_unique<testkit::HttpServer>(o);
        m_server->serve("/desktop/welcome/", testkit::page_driver_html("detection"));
        m_driver = std::make_unique<testkit::PageDriver>(*m_server);
        fs::create_directories(settings_path().parent_path());
        testkit::write_file(settings_path(), settings.dump(2));
        auto all = testkit::program_folders(m_dir.path());
        all.merge(testkit::EnvChanges{{"QUELTO_URL", "https://" + std::string(SERVICE_HOST) + "/"},
                                      {"NO_AT_BRIDGE", std::nullopt},
                                      {"AT_SPI_BUS_ADDRESS", testkit::accessibility_bus_address()},
                                      {"GDK_BACKEND", std::nullopt},
                                      {"WAYLAND_DISPLAY", std::nullopt}});
        for (const auto& [k, v] : env) all[k] = v;
        m_child = testkit::Child::spawn({exe}, all);
    }
    ~Program() {
        if (m_child && !m_exited) {
            m_child->kill(SIGTERM);
            m_child->wait(60s);
        }
    }

    testkit::HttpServer& server() { return *m_server; }
    pid_t pid() const { return m_child->pid(); }
    // The exit status once the program has ended; nothing while it runs.
    std::optional<int> ended() { return m_child->wait(0ms); }
    fs::path settings_path() const { return testkit::program_settings_file(m_dir.path()); }
    std::string settings_text() const { return testkit::read_file(settings_path()); }
    std::vector<std::string> recent_mic_apps() const {
        auto json = nlohmann::json::parse(settings_text(), nullptr, false);
        if (!json.is_object() || !json.contains("recent_mic_apps")) return {};
        return json["recent_mic_apps"].get<std::vector<std::string>>();
    }
    std::string log() const { return testkit::program_log(m_dir.path()); }
    bool log_has(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
        return testkit::wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
    }
    std::vector<std::string> task_names() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid()) + "/task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name)) names.push_back(name);
        }
        return names;
    }
    bool has_task(const std::string& name) const {
        auto names = task_names();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // Whether the page is ready for commands.
    bool ready() const { return m_driver->ready(); }
    // The page's answer to `command` with `args`: "ok:<JSON>" or "err:<text>".
    std::string invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        return m_driver->call(command, args.dump());
    }
    bool shows(const std::string& label) const {
        testkit::A11yTree tree({pid(), main_frame});
        return tree.find(ATSPI_ROLE_LABEL, label) != nullptr;
    }
    std::optional<int> terminate(std::chrono::milliseconds timeout) {
        m_child->kill(SIGTERM);
        auto status = m_child->wait(timeout);
        m_exited = status.has_value();
        return status;
    }
    std::string err() const { return m_child->err(); }

private:
    testkit::TempDir m_dir;
    std::unique_ptr<testkit::HttpServer> m_server;
    std::unique_ptr<testkit::PageDriver> m_driver;
    std::unique_ptr<testkit::Child> m_child;
    bool m_exited = false;
};

} // namespace detection_test
