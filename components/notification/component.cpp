#include "notification/component.h"

#include <memory>

#include "log/log.h"
#include "runtime/callback.h"
#include "runtime/main_loop.h"

namespace qcard {

namespace {

std::string duration_text(qrt::Duration d) {
    return qlog::Field::render_float(std::chrono::duration<double>(d).count()) + "s";
}

} // namespace

bool CardAdmission::admit(const CardNotification& n) {
    if (!n.id) return true;
    const std::string& id = *n.id;
    std::lock_guard recent_lock(m_recent_mutex);
    auto now = m_clock.now();
    auto age = [&](qrt::Instant t) { return t > now ? qrt::Duration::zero() : now - t; };
    std::erase_if(m_recent, [&](const auto& e) { return age(e.second.second) >= repeat_window; });
    if (auto it = m_recent.find(id); it != m_recent.end()) {
        qlog::info(log_target, "skipping_notification",
                   {{"key", id}, {"duration", duration_text(age(it->second.second))}});
        return false;
    }
    {
        std::lock_guard context_lock(m_context_mutex);
        auto now2 = m_clock.now();
        std::erase_if(m_contexts, [&](const auto& e) {
            return e.second.second <= now2 && now2 - e.second.second >= context_lifetime;
        });
        if (auto it = m_contexts.find(id); it != m_contexts.end()) {
            it->second = {n.context, now2};
        } else if (m_contexts.size() >= capacity) {
            qlog::warn(log_target, "skipping_notification_context_capacity",
                       {{"key", id}, {"capacity", capacity}});
            return false;
        } else {
            m_contexts.emplace(id, std::pair{n.context, now2});
        }
    }
    m_recent[id] = {m_seq++, now};
    while (m_recent.size() > capacity) {
        auto oldest = m_recent.begin();
        for (auto it = m_recent.begin(); it != m_recent.end(); ++it)
            if (it->second.first < oldest->second.first) oldest = it;
        m_recent.erase(oldest);
    }
    return true;
}

std::pair<std::string, std::optional<CardContext>> CardAdmission::take_context(const std::string& id) {
    std::optional<CardContext> context;
    {
        std::lock_guard lock(m_context_mutex);
        if (auto node = m_contexts.extract(id)) context = std::move(node.mapped().first);
    }
    return {id, std::move(context)};
}

std::size_t CardAdmission::recent_size() const {
    std::lock_guard lock(m_recent_mutex);
    return m_recent.size();
}

std::size_t CardAdmission::context_size() const {
    std::lock_guard lock(m_context_mutex);
    return m_contexts.size();
}

CardComponent::CardComponent(CardWindows windows, const qrt::Clock& clock)
    : m_windows(std::make_shared<const CardWindows>(std::move(windows))), m_admission(clock) {}

// Queued on the default main context, never run inline, so the order of posts is the order
// the windows see and no caller re-enters the window registry.
void CardComponent::post_window_work(std::function<void(const CardWindows&)> work) const {
    qrt::post(
        [windows = std::weak_ptr<const CardWindows>(m_windows), work = std::move(work)] {
            qrt::guarded("notification::window_work", [&] {
                if (auto w = windows.lock()) work(*w);
            });
        },
        window_work_priority);
}

void CardComponent::show_notification(const CardNotification& n) {
    CardNotification copy = n;
    if (!m_admission.admit(copy)) return;
    post_window_work([copy = std::move(copy)](const CardWindows& w) mutable {
        if (w.create) w.create(std::move(copy));
    });
}

void CardComponent::dismiss_all_cards() {
    post_window_work([](const CardWindows& w) {
        if (w.close_all) w.close_all();
    });
}

std::pair<std::string, std::optional<CardContext>> CardComponent::take_notification_context(const std::string& id) {
    return m_admission.take_context(id);
}

} // namespace qcard
