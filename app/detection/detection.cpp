#include "detection/detection.h"

#include <source_location>

#include "core/app_state.h"
#include "core/names.h"
#include "core/panic_log.h"
#include "detect/detect_state.h"
#include "detect/meeting_apps.h"
#include "detect/unicode_text.h"
#include "detection/decision.h"
#include "log/log.h"

namespace quelto {

namespace {

// Pthreads' usual default: the thread gets an ordinary stack.
constexpr std::size_t ordinary_stack_bytes = 8u << 20;

// The copy a decision or end check runs with: it starts no threads, so it holds no share of
// the thread set (a thread must never be the last owner of the set that joins it).
DetectionEnv for_worker(const DetectionEnv& env) {
    DetectionEnv copy = env;
    copy.threads.reset();
    return copy;
}

// The top of a decision or end-check thread: a broken invariant below it (an inspection worker
// that stopped) leaves a panic record and no outcome; the process goes on.
template <class F>
std::function<void()> contained(F body) {
    return [body = std::move(body)]() mutable {
        try {
            body();
        } catch (const std::exception& e) {
            write_panic_log(e.what(), std::source_location::current());
        }
    };
}

} // namespace

bool DetectionEnv::sleep(qrt::Duration length) const {
    const auto deadline = clock->now() + length;
    qrt::Notifier wake;
    auto subscription = stop.notify_on_cancel(wake);
    while (!stop.is_cancelled() && clock->now() < deadline) clock->wait(wake, deadline);
    return !stop.is_cancelled();
}

void MicSource::start(detect_mic::MicDetector::Callback consumer) {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return; // the consumer goes with this frame
    m_stop = m_start(std::move(consumer));
}

void MicSource::stop() {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    if (auto stop = std::exchange(m_stop, nullptr)) stop();
}

StartMicSource real_mic_source() {
    return [](detect_mic::MicDetector::Callback consumer) -> std::function<void()> {
        auto detector = std::make_shared<detect_mic::MicDetector>();
        detector->start(std::move(consumer));
        return [detector] { detector->stop(); };
    };
}

void handle_mic_event(const DetectionEnv& env, const detect_mic::MicEvent& event) {
    const auto& detect = env.detect;
    const auto& state = env.state;
    if (event.kind == detect_mic::MicEvent::Kind::MicStarted) {
        const auto custom_apps = state->settings_state.lock()->custom_apps;
        const auto custom = detect::app_refs(custom_apps);
        auto is_ignored = [&state](std::string_view id) {
            auto settings = state->settings_state.lock();
            return std::any_of(settings->ignored_apps.begin(), settings->ignored_apps.end(),
                               [id](const std::string& ignored) { return detect::ascii_iequal(ignored, id); });
        };
        auto outcome = detect->on_mic_started(event.apps, custom, is_ignored, env.clock->now());
        remember_mic_apps(*state, outcome.other_mic_apps);
        for (auto& started : outcome.started)
            env.threads->spawn("", contained([worker = for_worker(env), started] {
                decide_on_mic_start(worker, started.id, started.name);
            }));
        return;
    }
    if (auto generation = detect->on_mic_stopped(event.apps))
        env.threads->spawn("", contained([worker = for_worker(env), expected = *generation] {
            check_meeting_end(worker, expected);
        }));
}

void run_detect_runtime(const DetectionEnv& env, qrt::Sender<detect_mic::MicEvent> sender,
                        qrt::Receiver<detect_mic::MicEvent> events, MicSource& source) {
    // The consumer holds the only sender: the channel closes when the source lets it go.
    source.start([sender = std::move(sender)](detect_mic::MicEvent event) { sender.send(std::move(event)); });
    while (auto event = events.recv()) handle_mic_event(env, *event);
    source.stop();
}

std::shared_ptr<MeetingDetection> start_meeting_detection(DetectionEnv env, StartMicSource source) {
    std::shared_ptr<MeetingDetection> detection(new MeetingDetection(std::move(env)));
    detection->m_source = std::make_shared<MicSource>(std::move(source));
    // Both ends go to the thread; the body is copied on its way there, the receiver cannot be.
    auto channel = std::make_shared<std::pair<qrt::Sender<detect_mic::MicEvent>, qrt::Receiver<detect_mic::MicEvent>>>(
        qrt::unbounded_channel<detect_mic::MicEvent>());
    auto thread = qrt::try_spawn_with_stack(
        std::string(detect_thread_name), ordinary_stack_bytes,
        [env = detection->m_env, source = detection->m_source, channel]() mutable {
            auto ends = std::exchange(channel, nullptr);
            run_detect_runtime(env, std::move(ends->first), std::move(ends->second), *source);
        });
    if (!thread) qlog::panic("detect thread");
    detection->m_thread = std::move(thread.value());
    return detection;
}

void MeetingDetection::stop() {
    if (!m_source) return;
    m_env.stop.cancel();
    m_source->stop();
    if (m_thread && m_thread->joinable()) m_thread->join();
    if (m_env.threads) m_env.threads->join_all();
    m_source.reset();
}

void remember_mic_apps(AppState& state, std::span<const std::string> other_mic_apps) {
    auto selected = detect::select_mic_apps_to_remember(other_mic_apps, app_identifier);
    if (selected.empty()) return;
    detect::push_recent_mic_apps(state.settings_state.lock()->recent_mic_apps, selected);
    save_settings(state);
}

} // namespace quelto
