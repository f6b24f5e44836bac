// Keeps the screen awake while stage windows are registered, through an inhibitor (the
// desktop's screen saver on the session bus). Requests are asynchronous: `update` never
// waits for the inhibitor, whose answer may come on another thread. At most one inhibition is
// held; a failed one holds nothing and the next `update` tries again; a release asked while
// the inhibition is still pending releases the cookie when it arrives. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qstage {

class Inhibitor {
public:
    virtual ~Inhibitor() = default;
    // Asks for an inhibition; `done` gets the cookie, or nothing when it failed. `done` may run
    // on any thread, also before `inhibit` returns.
    virtual void inhibit(std::function<void(std::optional<std::uint32_t> cookie)> done) = 0;
    // Releases one; failures are ignored.
    virtual void uninhibit(std::uint32_t cookie) = 0;
};

class KeepAwake {
public:
    KeepAwake();
    // The inhibitor to use from now on (none: `update` does nothing).
    void use(std::shared_ptr<Inhibitor> inhibitor);
    // Holds an inhibition while `wanted`, releases it when not.
    void update(bool wanted);
    // The cookie held now, if any (for tests and the screen list's readers).
    std::optional<std::uint32_t> held() const;

private:
    struct State;
    static void answered(const std::weak_ptr<State>& weak, std::optional<std::uint32_t> cookie);
    std::shared_ptr<State> m_state;
};

} // namespace qstage
