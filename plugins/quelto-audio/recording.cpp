/*
 * Starts a recording, answers questions about it and stops it. The capture opens first, while echo
 * handling and backups are planned; then a device monitor, a watcher thread and the loop thread
 * are set up around it. The watcher gets the monitor's events and a sender for notices to the
 * loop, and a process-wide slot keeps a second sender for the widen request. Stopping goes in a
 * fixed order: stop flag, monitor, slot, loop, watcher. The report crosses from the loop thread in
 * a shared optional that is read only after the join.
 */
#include "quelto_audio/recording.h"

#include "quelto_audio/backups.h"
#include "device_monitor/device_monitor.h"
#include "quelto_audio/device_reactions.h"
#include "audio_sync/dtln_echo_hooks.h"
#include "audio_device/headphones.h"
#include "log/log.h"
#include "audio_actual/mic_devices.h"
#include "audio_actual/mic_start.h"
#include "quelto_audio/recorder_loop.h"
#include "quelto_audio/recording_strings.h"
#include "audio_actual/system_audio_start.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

namespace quelto_audio {
namespace {

inline constexpr std::string_view msg_room_widen = "room lane: taking the whole machine for this note";
inline constexpr std::string_view msg_recorder_loop_failed = "recorder loop failed";
inline constexpr std::string_view thread_recorder_loop = "quelto-capture";
inline constexpr audio_actual::CaptureConfig recording_capture{1920, recording_sample_rate};
inline constexpr std::size_t watcher_stack_bytes = 2 * 1024 * 1024; // the platform's default

// The running recording's notice sender, for the room-widen command. `id` tells whose it is.
struct DeviceWatchSlot {
    // Guards both fields below; they must change together, as the id says whose sender is stored.
    std::mutex mutex;
    std::optional<qrt::Sender<SpeakerNotice>> sender;
    std::uint64_t id = 0;
};

DeviceWatchSlot& device_watch_slot() {
    static DeviceWatchSlot slot;
    return slot;
}

// Counts from 1, which leaves 0 for the empty slot. The counter is atomic, so starts on different
// threads get different ids.
std::uint64_t next_channel_id() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

audio_actual::CaptureBackends real_backends() {
    return audio_actual::CaptureBackends{audio_actual::mic_lane_factory(recording_capture),
                                         audio_actual::speaker_lane_factory(recording_capture),
                                         audio_sync::make_dtln_echo_hooks()};
}

} // namespace

// Gathers what a running recording owns, so it can be built in one step once the threads exist.
// The loop thread holds its own references to the shared flags and the report, so they live as
// long as either side needs them.
struct Recording::Parts {
    std::shared_ptr<detail::LoopShared> shared;
    std::unique_ptr<device_monitor::DeviceMonitorHandle> monitor;
    std::optional<qrt::StackThread> watcher;
    std::uint64_t channel_id = 0;
    std::shared_ptr<std::optional<RecordingReport>> report;
    std::jthread loop;
};

std::uint64_t unix_millis_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Recording::Recording(Parts parts)
    : m_shared(std::move(parts.shared)), m_monitor(std::move(parts.monitor)), m_watcher(std::move(parts.watcher)),
      m_channel_id(parts.channel_id),
      m_report(std::move(parts.report)), m_loop(std::move(parts.loop)) {}

// Covers a recording nobody stopped: the loop is ended and joined here and its report is dropped.
// After a normal stop the loop is no longer joinable and nothing happens.
Recording::~Recording() {
    if (m_loop.joinable()) finish_recording(*this);
}

// Both getters read atomics that the loop writes, so they need no lock while it runs.
bool Recording::mic_trouble() const { return m_shared->mic_trouble.load(); }
std::uint64_t Recording::last_heard_ms() const { return m_shared->last_heard_ms.load(); }

namespace {

// What a start decides while the devices open.
struct RecordingPlan {
    // Absent when the context has no data folder; pruning and writing are then both skipped.
    std::optional<std::filesystem::path> backup_root;
    BackupSettings backup;
    std::uint64_t backup_secs = 0;
    bool echo_control = true;
    std::optional<bool> headphone;
    std::unique_ptr<EchoEngine> engine;

    // The capture's own echo cancelling: wanted, no headphones for sure, and no other engine.
    bool capture_echo_control() const { return echo_control && headphone != true && !engine; }
};

// Settles what depends on settings and devices. The context's functions are optional, and an empty
// one falls back to a default or to the real lookup.
RecordingPlan plan_recording(const RecordingContext& context, std::optional<bool> echo_control_arg) {
    RecordingPlan plan;
    // Backups: prune old folders, then name this recording's folder (created once the capture runs).
    if (context.app_data_dir) plan.backup_root = backups_root(*context.app_data_dir);
    plan.backup = context.backup_settings ? context.backup_settings() : BackupSettings{};
    if (plan.backup_root) {
        prune_backup_folders(*plan.backup_root, plan.backup.backup_days);
        // The time is fixed during planning, so the folder created later carries this moment and
        // not that of its creation.
        plan.backup_secs = unix_seconds(std::chrono::system_clock::now());
    }

    const EchoChoiceInputs echo_inputs =
        context.echo_choice_inputs ? context.echo_choice_inputs() : read_echo_choice_inputs("dtln");
    // Decided before the engine is chosen, because the choice takes it as input. A missing
    // argument means on.
    plan.echo_control = echo_control_arg.value_or(true);

    plan.headphone = context.check_headphones ? context.check_headphones() : audio_device::check_headphones();

    plan.engine = context.localvqe_loader ? choose_echo_engine(echo_inputs, plan.echo_control, context.localvqe_loader)
                                          : choose_echo_engine(echo_inputs, plan.echo_control);
    return plan;
}

// This recording's backup folder and its writers; nothing without a backup root.
struct OpenedBackups {
    std::optional<std::filesystem::path> dir;
    std::optional<BackupWriters> writers;
};

// Has three results: an empty struct when there is no backup root, folder and writers together, or
// the error's text, on which the caller gives up the start.
std::variant<OpenedBackups, std::string> open_backups(const RecordingPlan& plan) {
    OpenedBackups out;
    if (!plan.backup_root) return out;
    auto made = create_backup_dir(*plan.backup_root, plan.backup_secs);
    if (auto* error = std::get_if<std::string>(&made)) return std::move(*error);
    out.dir = std::get<std::filesystem::path>(std::move(made));
    auto opened = BackupWriters::open(*out.dir, plan.backup.keep_raw_mic);
    if (auto* error = std::get_if<std::string>(&opened)) return std::move(*error);
    out.writers = std::get<BackupWriters>(std::move(opened));
    return out;
}

// Starts the device monitor, its watcher and the recorder loop over the running capture.
std::unique_ptr<Recording> launch_recording(std::shared_ptr<FrameSink> on_frame, audio_actual::CaptureHandles capture,
                                            RecordingPlan plan, OpenedBackups backups,
                                            std::optional<std::string> mic_device) {
    auto shared = std::make_shared<detail::LoopShared>();
    // Starts the clock at now; left at 0, the elapsed time would be counted from 1970 until the
    // speaker is first heard.
    shared->last_heard_ms.store(unix_millis_now());
    // The sender is copied twice, into the watcher and into the slot, so the loop gets notices
    // from both over one channel.
    auto [notice_sender, notices] = qrt::unbounded_channel<SpeakerNotice>();
    auto [event_sender, events] = qrt::channel<device_monitor::DeviceEvent>(1);

    auto monitor = std::make_unique<device_monitor::DeviceMonitorHandle>(
        device_monitor::start_device_monitor(device_monitor::DeviceEventSender::bounded(std::move(event_sender))));

    // It ends by itself once the monitor is stopped and its channel disconnects; the stop joins it.
    auto watched = std::make_shared<qrt::Receiver<device_monitor::DeviceEvent>>(std::move(events));
    auto watcher = qrt::try_spawn_with_stack(std::string(thread_capture_devices), watcher_stack_bytes,
                                             [watched, sender = notice_sender]() mutable {
                                                 capture_device_watcher(std::move(*watched), std::move(sender));
                                             });
    // A thread that cannot be spawned is handled as a panic, not as an error text for the caller.
    if (!watcher) qlog::panic("spawn the device watcher thread");

    const std::uint64_t channel_id = next_channel_id();
    {
        DeviceWatchSlot& slot = device_watch_slot();
        std::lock_guard lock(slot.mutex);
        // Replaces the sender of an earlier recording that may still be running, so the widen
        // request goes to the newest one.
        slot.sender = notice_sender;
        slot.id = channel_id;
    }

    RecorderSetup setup;
    setup.echo_control = plan.echo_control;
    setup.headphone = plan.headphone;
    setup.engine = std::move(plan.engine);
    setup.backups = std::move(backups.writers);
    setup.mic_device = std::move(mic_device);

    // The backup folder is copied here for the report, while the writers have already moved into
    // the setup. The flags are shared, since the recording reads them as well.
    RecorderLoopInputs inputs{std::move(on_frame), std::move(capture), std::move(setup), backups.dir, shared,
                              std::move(notices)};
    // Empty until the loop returns normally. Joining the thread orders its write before the read,
    // so no lock is needed.
    auto report = std::make_shared<std::optional<RecordingReport>>();
    Recording::Parts parts;
    parts.shared = shared;
    parts.monitor = std::move(monitor);
    parts.watcher = std::move(*watcher);
    parts.channel_id = channel_id;
    parts.report = report;
    // Spawned after the rest is ready. From here the thread owns the sink, the capture and the
    // setup, and their cleanup happens on it.
    parts.loop = qrt::spawn_named(std::string(thread_recorder_loop), [inputs = std::move(inputs), report, shared]() mutable {
        // An exception leaving a thread function would terminate the program, so standard
        // exceptions end in the log and the trouble flag.
        try {
            *report = recorder_loop(std::move(inputs));
        } catch (const std::exception& e) {
            // The stop then gives the empty report.
            qlog::error(log_target, msg_recorder_loop_failed, {{"error", e.what()}});
            shared->mic_trouble.store(true);
        }
    });
    return std::make_unique<Recording>(std::move(parts));
}

} // namespace

std::variant<StartedRecording, std::string> start_recording(const RecordingContext& context,
                                                            std::shared_ptr<FrameSink> on_frame,
                                                            std::optional<std::string> mic_device,
                                                            std::optional<bool> echo_control_arg) {
    // The devices open (and capture) while the rest of the start runs: what is said from the
    // call on is in the recording.
    audio_actual::CaptureLaunch launch = audio_actual::begin_capture(
        recording_capture, mic_device, context.capture_backends ? context.capture_backends() : real_backends());
    RecordingPlan plan = plan_recording(context, echo_control_arg);
    // The echo decision is handed over only now, because it depends on the plan's headphone check
    // and chosen engine.
    audio_actual::CaptureHandles capture = audio_actual::start_capture(std::move(launch), plan.capture_echo_control());

    // Worked out before the launch below, which moves mic_device away.
    const std::string mic_name = mic_device ? *mic_device : audio_actual::default_microphone_name();

    // On a failure here, `capture` goes out of scope: the capture is cancelled and joined.
    auto backups = open_backups(plan);
    if (auto* error = std::get_if<std::string>(&backups)) return std::move(*error);

    StartedRecording started{launch_recording(std::move(on_frame), std::move(capture), std::move(plan),
                                              std::get<OpenedBackups>(std::move(backups)), std::move(mic_device)),
                             RecordingInfo{}};
    started.info.mic_name = mic_name;
    return started;
}

// Can be called again on the same recording: the second time there is no monitor, the slot is not
// its own and the loop is not joinable, so it returns an empty report.
RecordingReport finish_recording(Recording& recording) {
    // Set first, so the loop is already winding down while the monitor is being stopped.
    recording.m_shared->stop.exchange(true);

    if (recording.m_monitor) {
        // Has to precede the watcher's join below, since the watcher ends only when the monitor's
        // channel disconnects.
        recording.m_monitor->stop();
        recording.m_monitor.reset();
    }

    {
        DeviceWatchSlot& slot = device_watch_slot();
        std::lock_guard lock(slot.mutex);
        // The id check protects a newer recording: if number 1 finishes after number 2 has
        // started, the slot holds 2 and its sender stays.
        if (slot.sender && slot.id == recording.m_channel_id) {
            slot.sender.reset();
            slot.id = 0;
        }
    }

    if (!recording.m_loop.joinable()) return {};
    // A thread cannot join itself, so this is caught before the join.
    if (recording.m_loop.get_id() == std::this_thread::get_id())
        qlog::panic("finish_recording called from the recorder loop itself");
    recording.m_loop.join();
    // Its channel has disconnected with the monitor; it ends after what was already due.
    if (recording.m_watcher && recording.m_watcher->joinable()) recording.m_watcher->join();
    // The optional is still empty if the loop ended in an exception; a default report stands in
    // for it.
    RecordingReport report = recording.m_report->value_or(RecordingReport{});
    recording.m_report->reset();
    return report;
}

// Null gives an empty report. The reset releases this reference only; other holders keep an object
// whose loop has already ended.
RecordingReport stop_recording(std::shared_ptr<Recording> recording) {
    if (!recording) return {};
    RecordingReport report = finish_recording(*recording);
    recording.reset();
    return report;
}

// Measures from the last moment the speaker was heard, or from the launch if it has not been heard
// yet. Both values are wall-clock times, which can step back: now 5000 and heard 4200 give 800,
// but now 5000 and heard 5200 give 0 instead of wrapping.
std::uint64_t recording_elapsed_ms(const Recording& recording) {
    const std::uint64_t now = unix_millis_now();
    const std::uint64_t heard = recording.last_heard_ms();
    return now > heard ? now - heard : 0;
}

// False means no recording has a sender in the slot. True means the request was handed to the
// channel, not that the loop has acted on it. The lock is held through the send, so a stop on
// another thread cannot clear the sender midway.
bool widen_room() {
    DeviceWatchSlot& slot = device_watch_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.sender) return false;
    slot.sender->try_send(SpeakerNotice{Reopen{}}); // a finished loop drops it
    qlog::info(log_target, msg_room_widen);
    return true;
}

} // namespace quelto_audio
