// The detection on real state records, a hand-moved clock, a settings file in a temporary
// folder, a microphone source the test drives, and recorders at the program's services
// (inspection rows, cards numbered as the program's cards number them, new notes, permission
// probe).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "detect/detect_state.h"
#include "detection/decision.h"
#include "detection/detection.h"
#include "recording_slot/recording_slot.h"
#include "testing/rig.h"

namespace detection_test {

using namespace std::chrono_literals;
using detect::InstalledApp;
using detect_mic::MicEvent;

inline constexpr auto real_deadline = std::chrono::seconds(30);

// What reached the program's services, in order, as short texts:
// "note:<title>", "card:<app id>|<name>|<title>|<link>|<ask>", "end:<id>|<lang>|<countdown>".
class Outcomes {
public:
    void add(std::string outcome) {
        std::lock_guard lock(m_mutex);
        m_items.push_back(std::move(outcome));
        m_changed.notify_all();
    }
    std::vector<std::string> items() const {
        std::lock_guard lock(m_mutex);
        return m_items;
    }
    bool wait_for_any() const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, real_deadline, [&] { return !m_items.empty(); });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_items;
};

// The microphone source as the test drives it: events go straight to the runtime's consumer.
struct FakeSource {
    std::mutex mutex;
    std::condition_variable started;
    std::optional<detect_mic::MicDetector::Callback> consumer;
    bool stopped = false;

    quelto::StartMicSource start() {
        return [this](detect_mic::MicDetector::Callback callback) -> std::function<void()> {
            {
                std::lock_guard lock(mutex);
                consumer = std::move(callback);
                started.notify_all();
            }
            return [this] { close(); };
        };
    }
    bool wait_started() {
        std::unique_lock lock(mutex);
        return started.wait_for(lock, real_deadline, [&] { return consumer.has_value(); });
    }
    void send(MicEvent event) {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(consumer) << "the runtime has not started the source";
        (*consumer)(std::move(event));
    }
    // Releases the consumer as the detector's ended thread does.
    void close() {
        std::lock_guard lock(mutex);
        consumer.reset();
        stopped = true;
    }
};

inline MicEvent started(std::vector<InstalledApp> apps) { return {MicEvent::Kind::MicStarted, std::move(apps)}; }
inline MicEvent stopped(std::vector<InstalledApp> apps) { return {MicEvent::Kind::MicStopped, std::move(apps)}; }

inline const InstalledApp zoom{"us.zoom.xos", "zoom"};
inline const InstalledApp teams{"com.microsoft.teams2", "Microsoft Teams"};
inline const InstalledApp chrome{"com.google.Chrome", "Google Chrome"};

struct DetectionRig {
    testkit::TempDir dir;
    std::shared_ptr<quelto::AppState> state = std::make_shared<quelto::AppState>();
    std::shared_ptr<detect::DetectState> detect = std::make_shared<detect::DetectState>();
    std::shared_ptr<qagenda::AgendaState> agenda = std::make_shared<qagenda::AgendaState>();
    std::shared_ptr<quelto::MeetingServices> services = std::make_shared<quelto::MeetingServices>();
    std::shared_ptr<qrec::RecordingSlot> recording_slot = std::make_shared<qrec::RecordingSlot>();
    qrt::ManualClock clock;
    qagenda::WallTime wall_now = *qagenda::parse_date_time("2026-03-02T09:00:00Z");
    quelto::DetectionEnv env{state, detect, agenda, [slot = recording_slot] { return qrec::is_recording(*slot); }, services};
    Outcomes outcomes;
    std::atomic<bool> inspected{false};
    std::atomic<bool> probed{false};
    bool access_granted = true;
    std::vector<detect::MeetingWindow> rows;
    std::optional<qrec::RecordingTurns::Place> recording;

    DetectionRig() {
        state->settings_path.set(settings_file());
        env.clock = &clock;
        env.wall = [this] { return wall_now; };
        services->inspect_meetings_hook = [this] {
            inspected = true;
            return rows;
        };
        services->show_start_card_hook = [this](const std::string& id, const std::string& name,
                                                std::optional<std::string> title, std::optional<std::string> link,
                                                bool ask) {
            outcomes.add("card:" + id + "|" + name + "|" + title.value_or("-") + "|" + link.value_or("-") + "|" +
                         (ask ? "ask" : "no"));
        };
        // The cards number the end card themselves (their own tests check that).
        services->show_end_card_hook = [this](std::string lang, std::uint32_t countdown) {
            outcomes.add("end:" + lang + "|" + std::to_string(countdown));
        };
        services->start_recording_note_hook = [this](const std::optional<std::string>& title) {
            outcomes.add("note:" + title.value_or("-"));
        };
        services->accessibility_granted_hook = [this] {
            probed = true;
            return access_granted;
        };
    }
    ~DetectionRig() {
        env.stop.cancel();
        env.threads->join_all();
    }

    std::filesystem::path settings_file() const { return dir / "settings.json"; }
    void settings(const std::function<void(quelto::Settings&)>& change) { change(*state->settings_state.lock()); }
    void start_recording() { recording = recording_slot->turns.join(true); }

    // Runs `body` on a thread of its own, moves the clock to the first wait's end once the
    // thread sleeps, and waits for the thread to end. Gives the length of that wait.
    qrt::Duration run_through_wait(std::function<void()> body) {
        std::jthread thread(std::move(body));
        EXPECT_TRUE(clock.wait_for_sleepers(1, real_deadline)) << "the thread never waited";
        auto deadline = clock.next_deadline();
        EXPECT_TRUE(deadline);
        auto length = deadline ? *deadline - clock.now() : qrt::Duration{};
        clock.advance_to_next_deadline();
        thread.join();
        return length;
    }

    // A meeting application the state knows as active (as the runtime left it).
    void activate(const InstalledApp& app_entry) {
        const InstalledApp apps[] = {app_entry};
        detect->on_mic_started(apps, {}, {}, clock.now());
    }

    // One decision for `app_entry`, as its thread runs it; gives its outcomes.
    std::vector<std::string> decide(const InstalledApp& app_entry) {
        activate(app_entry);
        auto name = detect::meeting_app_name(app_entry, {}).value_or(app_entry.name);
        run_through_wait([&] { quelto::decide_on_mic_start(env, app_entry.id, name); });
        return outcomes.items();
    }

    qagenda::Event event(std::string name, std::chrono::seconds starts_in, std::chrono::seconds lasts,
                         std::string platform = "", std::string url = "", bool bot = false) {
        qagenda::Event e;
        e.id = name;
        e.name = std::move(name);
        e.start = wall_now + starts_in;
        e.end = e.start + lasts;
        e.platform = std::move(platform);
        e.url = std::move(url);
        e.bot = bot;
        return e;
    }
    void join_meeting(qagenda::Event e, qrt::Duration valid_for = 600s) {
        std::lock_guard lock(agenda->mutex);
        agenda->joined = std::move(e);
        agenda->joined_until = clock.now() + valid_for;
    }
};

inline detect::MeetingWindow row(bool inspected, bool meeting, detect::MeetingAppKind kind,
                                 std::optional<std::string> title = std::nullopt,
                                 detect::MeetingPlatform platform = detect::MeetingPlatform::Web) {
    detect::MeetingWindow w;
    w.inspected = inspected;
    w.is_meeting = meeting;
    w.app_kind = kind;
    w.title = std::move(title);
    w.platform = platform;
    return w;
}

} // namespace detection_test
