#include "notification/callbacks.h"

#include <mutex>
#include <utility>

namespace qcard {
namespace {

template <class F>
class Slot {
public:
    void set(F callback) {
        F old;
        {
            std::lock_guard lock(m_mutex);
            old = std::exchange(m_callback, std::move(callback));
        }
        // The replaced callback is released outside the lock: its captures may be anything.
    }
    template <class... Args>
    void fire(Args&&... args) {
        std::lock_guard lock(m_mutex);
        if (m_callback) m_callback(std::forward<Args>(args)...);
    }

private:
    std::mutex m_mutex;
    F m_callback;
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
