// The real program for the meeting-detection tests: its page on the service's https origin
// (the test runs in the service namespace), a folder of its own for settings and logs, and a
// page that does what the test asks through "/cmd" and reports each answer to "/did".
#pragma once

#include "testing/a11y_tree.h"
#include "testing/http_server.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace detection_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string exe = QUELTO_DESKTOP_EXE;

// The program's main window, left out of the card readings.
inline const std::string main_frame = "Quelto";

// Waits for "/cmd" to say what to do: "start" begins a recording, "stop" ends it, a JSON
// array [command, args] invokes that command; each answer is reported to "/did".
inline const std::string recording_page = R"(<!doctype html><title>detection</title><script>
window.addEventListener("load", async function () {
  const I = window.__QUELTO_IPC__;
  for (;;) {
    const cmd = await (await fetch("/cmd", { cache: "no-store" })).text();
    if (!cmd) { await new Promise(function (r) { setTimeout(r, 100); }); continue; }
    let answer;
    try {
      const call = cmd === "start" ? I.invoke("audio_start", { onFrame: new I.Channel(function () {}) })
        : cmd === "stop" ? I.invoke("audio_stop", {})
        : I.invoke(JSON.parse(cmd)[0], JSON.parse(cmd)[1]);
      answer = "ok:" + JSON.stringify(await call);
    } catch (e) { answer = "err:" + String(e); }
    await fetch("/did?" + encodeURIComponent(cmd + "=" + answer));
  }
});
</script>)";

// A recorder on the rig's microphone that calls itself `binary` and `name`.
inline std::unique_ptr<testkit::Child> recorder(const std::string& binary, const std::string& name,
                                                const testkit::EnvChanges& env = {}) {
    return testkit::Child::spawn({"parecord", "-d", "mic", "--property=application.process.binary=" + binary,
                                  "--property=application.name=" + name, "/dev/null"},
                                 env);
}

// A query as the page's encodeURIComponent wrote it, decoded.
inline std::string decode_query(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

class Program {
public:
    // `env` goes over the defaults: the rig's session and accessibility buses, with the
    // program's accessibility bridge on.
    Program(const testkit::ServiceNamespace& ns, const nlohmann::json& settings, const testkit::EnvChanges& env = {}) {
        auto o = testkit::service_https_options(ns);
        m_server = std::make_unique<testkit::HttpServer>(o);
        m_server->serve("/desktop/welcome/", recording_page);
        m_server->handle("/cmd", [this](const testkit::HttpRequest&) {
            testkit::HttpResponse r;
            r.content_type = "text/plain";
            std::lock_guard lock(m_mutex);
            r.body = std::exchange(m_command, "");
            return r;
        });
        m_server->serve("/did", "ok", "text/plain");
        fs::create_directories(settings_path().parent_path());
        testkit::write_file(settings_path(), settings.dump(2));
        testkit::EnvChanges all{{"HOME", (m_dir / "home").string()},
                                {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                                {"XDG_DATA_HOME", (m_dir / "data").string()},
                                {"XDG_STATE_HOME", (m_dir / "state").string()},
                                {"XDG_CACHE_HOME", (m_dir / "cache").string()},
                                {"QUELTO_URL", "https://" + std::string(SERVICE_HOST) + "/"},
                                {"NO_AT_BRIDGE", std::nullopt},
                                {"AT_SPI_BUS_ADDRESS", testkit::accessibility_bus_address()},
                                {"GDK_BACKEND", std::nullopt},
                                {"WAYLAND_DISPLAY", std::nullopt}};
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
    fs::path settings_path() const { return m_dir / "config/app.quelto.desktop/settings.json"; }
    std::string settings_text() const { return testkit::read_file(settings_path()); }
    std::vector<std::string> recent_mic_apps() const {
        auto json = nlohmann::json::parse(settings_text(), nullptr, false);
        if (!json.is_object() || !json.contains("recent_mic_apps")) return {};
        return json["recent_mic_apps"].get<std::vector<std::string>>();
    }
    std::string log() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(m_dir / "state/quelto", ec))
            if (e.path().extension() == ".log") all += testkit::read_file(e.path());
        return all;
    }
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
    // Tells the page to start or stop a recording, or to invoke [command, args]; gives its
    // answer as "<cmd>=ok:<JSON>" or "<cmd>=err:<text>" (URL-encoded).
    std::string page(const std::string& command) {
        auto seen = m_server->requests_to("/did").size();
        {
            std::lock_guard lock(m_mutex);
            m_command = command;
        }
        auto did = m_server->wait_for("/did", 60s, seen + 1);
        return did ? did->query : "(no answer to " + command + ")";
    }
    // The page's answer to `command` with `args`, decoded: "ok:<JSON>" or "err:<text>".
    std::string invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        const auto call = nlohmann::json::array({command, args}).dump();
        const auto answer = decode_query(page(call));
        return answer.starts_with(call + "=") ? answer.substr(call.size() + 1) : answer;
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
    std::unique_ptr<testkit::Child> m_child;
    std::mutex m_mutex;
    std::string m_command;
    bool m_exited = false;
};

} // namespace detection_test
