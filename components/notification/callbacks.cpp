#include "notification/callbacks.h"

#include <memory>
#include <mutex>
#include <utility>

namespace qcard {
namespace {

template <class F>
class Slot {
public:
    void set(F callback) {
        auto fresh = callback ? std::make_shared<const F>(std::move(callback)) : nullptr;
        std::shared_ptr<const F> old;
        {
            std::lock_guard lock(m_mutex);
            old = std::exchange(m_callback, std::move(fresh));
        }
        // The replaced callback is released outside the lock: its captures may be anything.
    }
    // The callback runs outside the lock, so it may install callbacks itself; a callback
    // replaced meanwhile finishes on the copy this call holds.
    template <class... Args>
    void fire(Args&&... args) {
        std::shared_ptr<const F> callback;
        {
            std::lock_guard lock(m_mutex);
            callback = m_callback;
        }
        if (callback) (*callback)(std::forward<Args>(args)...);
    }

private:
    std::mutex m_mutex;
    std::shared_ptr<const F> m_callback;
};
struct Slots {
    Slot<CardCallback> action, pressed, closed, timed_out, footer;
    Slot<OptionCallback> option;
};

Slots& slots() {
    static Slots* s = new Slots; // lives to the end: cards may answer while the process exits
    return *s;
}

} // namespace

void set_on_action(CardCallback callback) { slots().action.set(std::move(callback)); }
void set_on_pressed(CardCallback callback) { slots().pressed.set(std::move(callback)); }
void set_on_closed(CardCallback callback) { slots().closed.set(std::move(callback)); }
void set_on_timed_out(CardCallback callback) { slots().timed_out.set(std::move(callback)); }
void set_on_footer(CardCallback callback) { slots().footer.set(std::move(callback)); }
void set_on_option(OptionCallback callback) { slots().option.set(std::move(callback)); }

void fire_on_action(const std::string& id) { slots().action.fire(id); }
void fire_on_pressed(const std::string& id) { slots().pressed.fire(id); }
void fire_on_closed(const std::string& id) { slots().closed.fire(id); }
void fire_on_timed_out(const std::string& id) { slots().timed_out.fire(id); }
void fire_on_footer(const std::string& id) { slots().footer.fire(id); }
void fire_on_option(const std::string& id, std::uint32_t index) { slots().option.fire(id, index); }

} // namespace qcard
