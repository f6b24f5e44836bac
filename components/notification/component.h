// The card component: the front through which the program shows its notification cards, one
// object made with its card windows by whoever owns it (the assembly; a test makes its own).
// Any thread may call it. Each component keeps its own two maps (recently shown ids, for
// duplicate suppression, and the contexts stored with shown cards) and never touches a window
// itself: all window work is queued on the GLib default main context at priority 200 and runs
// on the GTK main thread through its card windows. The work is queued even when the caller
// owns that context, so a caller inside a card callback never re-enters the window registry,
// and work posted by one thread reaches the windows in order. Work still queued when its
// component goes does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "notification/card.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"

namespace qcard {

// The window side: creation of one card, and closing every open card without answers.
struct CardWindows {
    std::function<void(CardNotification)> create;
    std::function<void()> close_all;
};

// Decides whether a card may be shown and records it. Thread-safe.
class CardAdmission {
public:
    static constexpr std::size_t capacity = 256;
    static constexpr auto repeat_window = std::chrono::seconds(60);
    static constexpr auto context_lifetime = std::chrono::seconds(600);

    explicit CardAdmission(const qrt::Clock& clock) : m_clock(clock) {}

    // True when the card is to be shown; a refused card leaves only a log event.
    bool admit(const CardNotification& n);
    std::pair<std::string, std::optional<CardContext>> take_context(const std::string& id);

    std::size_t recent_size() const;
    std::size_t context_size() const;

private:
    const qrt::Clock& m_clock;
    mutable std::mutex m_recent_mutex; // taken before m_context_mutex
    std::map<std::string, std::pair<std::uint64_t, qrt::Instant>> m_recent;
    std::uint64_t m_seq = 0;
    mutable std::mutex m_context_mutex;
    std::map<std::string, std::pair<std::optional<CardContext>, qrt::Instant>> m_contexts;
};

class CardComponent {
public:
    explicit CardComponent(CardWindows windows, const qrt::Clock& clock = qrt::steady());
    CardComponent(const CardComponent&) = delete;
    CardComponent& operator=(const CardComponent&) = delete;

    // Queues the card's window unless admission refuses it.
    void show_notification(const CardNotification& n);
    // Queues the closing of every open card, without answers.
    void dismiss_all_cards();
    // The context stored with a shown card, once.
    std::pair<std::string, std::optional<CardContext>> take_notification_context(const std::string& id);

private:
    void post_window_work(std::function<void(const CardWindows&)> work) const;

    std::shared_ptr<const CardWindows> m_windows; // queued work holds it weakly
    CardAdmission m_admission;
};

// The main-loop priority of all window work.
inline constexpr int window_work_priority = qrt::main_loop_idle_priority;

} // namespace qcard
