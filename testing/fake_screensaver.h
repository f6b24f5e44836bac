// A stand-in screen saver for tests: owns org.freedesktop.ScreenSaver on the session bus
// (DBUS_SESSION_BUS_ADDRESS) over a private connection and records every Inhibit and UnInhibit
// call, answering Inhibit with cookies 1, 2, ... Runs GDBus on a thread of its own with its own
// main context; the constructor returns once the name is owned, the destructor releases it and
// joins the thread. All public functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testkit {

struct ScreenSaverCall {
    std::string method;      // "Inhibit" or "UnInhibit"
    std::string application; // Inhibit's arguments
    std::string reason;
    std::uint32_t cookie = 0; // given (Inhibit) or released (UnInhibit)
};

class FakeScreenSaver {
public:
    // Throws std::runtime_error when there is no session bus or the name has another owner.
    FakeScreenSaver();
    ~FakeScreenSaver();
    FakeScreenSaver(const FakeScreenSaver&) = delete;
    FakeScreenSaver& operator=(const FakeScreenSaver&) = delete;

    std::vector<ScreenSaverCall> calls() const;
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace testkit
