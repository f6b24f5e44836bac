#include "testing/a11y_bus.h"

#include <csignal>
#include <cstdlib>
#include <map>

namespace testkit {

namespace {

std::map<std::string, std::string> plain_env(const EnvChanges& env) {
    std::map<std::string, std::string> plain;
    for (const auto& [k, v] : env)
        if (v) plain[k] = *v;
    return plain;
}

std::string gdbus_status(const EnvChanges& env, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                  "/org/a11y/bus", "--method"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv, plain_env(env));
    return r.status == 0 ? r.out : std::string();
}

} // namespace

AccessibilityBus::AccessibilityBus(const SessionBus& session) : m_env(session.env()) {
    // The launcher keeps the switch in the desktop's settings: here in memory only, so that
    // every test's desktop starts with it off. It reads its settings schema from the data
    // folders; a test's private ones lack it (GSettings ends the process on a missing schema),
    // so it gets the installed defaults.
    auto launcher_env = m_env;
    launcher_env["GSETTINGS_BACKEND"] = "memory";
    launcher_env["XDG_DATA_DIRS"] = std::nullopt;
    m_launcher = Child::spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, launcher_env);
    if (!m_launcher) return;
    // Wait for our launcher to own the name before asking it anything: a call sent earlier
    // would have the bus start the installed launcher instead, one that keeps the switch in
    // the desktop's shared settings.
    const auto owned = [&] {
        auto r = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                      "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.a11y.Bus"},
                     plain_env(m_env));
        return r.status == 0 && r.out.find("true") != std::string::npos;
    };
    if (!wait_until(owned, std::chrono::seconds(30))) return;
    wait_until(
        [&] {
            auto out = gdbus_status(m_env, {"org.a11y.Bus.GetAddress"});
            const auto first = out.find('\''), last = out.rfind('\'');
            if (first == std::string::npos || last <= first + 1) return false;
            m_address = out.substr(first + 1, last - first - 1);
            return true;
        },
        std::chrono::seconds(30));
}

AccessibilityBus::~AccessibilityBus() {
    if (!m_launcher) return;
    // The registry daemon was started by the accessibility bus, not by us: stop it by its pid.
    if (m_address) {
        auto r = run({"gdbus", "call", "--address", *m_address, "--dest", "org.freedesktop.DBus", "--object-path",
                      "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                      "org.a11y.atspi.Registry"});
        // (uint32 1234,)
        const auto space = r.out.find(' ');
        if (r.status == 0 && space != std::string::npos) {
            const int pid = std::atoi(r.out.c_str() + space + 1);
            if (pid > 0) ::kill(pid, SIGTERM);
        }
    }
    m_launcher->kill(SIGTERM);
    if (!m_launcher->wait(std::chrono::seconds(10))) m_launcher->kill(SIGKILL);
}

std::optional<bool> AccessibilityBus::enabled() const {
    auto out = gdbus_status(m_env, {"org.freedesktop.DBus.Properties.Get", "org.a11y.Status", "IsEnabled"});
    if (out.find("<true>") != std::string::npos) return true;
    if (out.find("<false>") != std::string::npos) return false;
    return std::nullopt;
}

bool AccessibilityBus::set_enabled(bool on) const {
    auto out = gdbus_status(m_env, {"org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                                    on ? "<true>" : "<false>"});
    return out.find("()") != std::string::npos;
}

EnvChanges PrivateDesktop::env() const {
    auto e = bus.env();
    e["AT_SPI_BUS_ADDRESS"] = std::nullopt;
    e["GNOME_ACCESSIBILITY"] = std::nullopt;
    e["NO_AT_BRIDGE"] = std::nullopt;
    return e;
}

} // namespace testkit
