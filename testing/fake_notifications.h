// A stand-in desktop notification server for tests: owns org.freedesktop.Notifications on the
// session bus (DBUS_SESSION_BUS_ADDRESS) over a private connection and records every Notify
// call. Runs GDBus on a thread of its own with its own main context; the constructor starts it
// and returns once the name is owned, the destructor releases the name and joins the thread.
// Only one owner of the name can exist on a bus: tests that use it take
// RESOURCE_LOCK notifications. All public functions may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

struct NotifyCall {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints; // values printed in GVariant text form
    std::int32_t expire_timeout = 0;
    std::uint32_t id = 0; // the id the fake answered with
};

class FakeNotifications {
public:
    // Throws std::runtime_error when there is no session bus or the name has another owner.
    FakeNotifications();
    ~FakeNotifications();
    FakeNotifications(const FakeNotifications&) = delete;
    FakeNotifications& operator=(const FakeNotifications&) = delete;

    std::vector<NotifyCall> calls() const;
    // Waits until at least `count` calls have arrived; returns whether they did.
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const;
    // While set, Notify fails with this D-Bus error name (e.g. "org.freedesktop.DBus.Error.Failed").
    void fail_with(std::optional<std::string> error_name);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace testkit
