// A desktop of a test's own: a session bus with an accessibility bus launcher started outright
// on it (a sealed test bus starts no services on demand), so a test can switch the desktop's
// accessibility flag without touching the rig's. The flag starts off, as on a desktop where no
// screen reader ran, and is kept in memory only.
#pragma once

#include <optional>
#include <string>

#include "testing/rig.h"

namespace testkit {

// The accessibility bus launcher on `session`, stopped (with the registry it started) when the
// object dies.
class AccessibilityBus {
public:
    explicit AccessibilityBus(const SessionBus& session);
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;
    // The accessibility bus's own address; nothing when the launcher did not come up.
    const std::optional<std::string>& address() const { return m_address; }
    // org.a11y.Status IsEnabled as the launcher tells it; nothing when it does not answer.
    std::optional<bool> enabled() const;
    bool set_enabled(bool on) const;

private:
    EnvChanges m_env;
    std::unique_ptr<Child> m_launcher;
    std::optional<std::string> m_address;
};

// Both together in a folder of their own.
struct PrivateDesktop {
    TempDir dir;
    SessionBus bus{dir / "run/bus"};
    AccessibilityBus a11y{bus};

    // For programs on this desktop (and the rig's display and sound): the session bus, through
    // which they find the accessibility bus as on a real desktop.
    EnvChanges env() const;
};

} // namespace testkit
