#include "commands/audio_arms.h"

#include "recording/audio_commands.h"
#include "cards/cards.h"
#include "commands/arm_support.h"
#include "commands/blocking_step.h"
#include "commands/command_args.h"
#include "commands/dispatcher.h"
#include "detect/detect_state.h"

#include <memory>
#include <string>
#include <utility>

namespace quelto {
namespace {

// The page's "onFrame" channel as the recorder loop's frame sink.
class ChannelFrameSink final : public quelto_audio::FrameSink {
public:
    explicit ChannelFrameSink(shell::Channel channel) : m_channel(std::move(channel)) {}
    void send(std::vector<std::uint8_t> payload) override {
        m_channel.send_bytes(std::string(payload.begin(), payload.end()));
    }

private:
    shell::Channel m_channel;
};

// Answers the call from the shell's blocking pool: starting and stopping a recording waits on
// threads and on the sound server, which the main loop must never do. A body that throws
// answers with its own text.
template <class Body>
void answer_from_blocking_pool(const shell::Call& call, Body body) {
    call.app().tasks().spawn_blocking([call, body = std::move(body)]() mutable {
        run_answering_failures(call, [&] { answer(call, body()); });
    });
}

AudioCommandContext context_of(const Dispatcher& dispatcher, AppState& state) {
    RecordingDesktop desktop{[dispatcher] { dispatcher.refresh_tray(); },
                             [dispatcher] { dispatcher.close_recorder_window(); }};
    AudioCommandContext context{state, dispatcher.recording(), std::move(desktop),
                                [&cards = dispatcher.cards()] { cards.clear_card_prompt(); }, {}, {}};
    context.snooze_active_apps = [&detect = dispatcher.detect()] { detect.snooze_active_apps(); };
    return context;
}

} // namespace

void audio_start_arm(const Dispatcher& dispatcher, const shell::Call& call) {
    auto state = take_state<AppState>(call, "state");
    if (!state.ok()) return call.reject(state.failure);
    Args args(call);
    auto on_frame = args.channel("onFrame");
    if (!on_frame.ok()) return call.reject(on_frame.failure);
    auto mic_device = args.optional_text("micDevice");
    if (!mic_device.ok()) return call.reject(mic_device.failure);
    auto echo_control = args.optional_boolean("echoControl");
    if (!echo_control.ok()) return call.reject(echo_control.failure);

    // The place in line is taken here, on the thread that receives the page's commands, so
    // starts and stops run in the order the page sent them.
    auto turn = dispatcher.recording().turns.join(true);
    answer_from_blocking_pool(call, [dispatcher, state = *state, turn = std::move(turn),
                                     on_frame = std::make_shared<ChannelFrameSink>(*on_frame),
                                     mic_device = *mic_device, echo_control = *echo_control]() mutable {
        AudioCommandContext context = context_of(dispatcher, *state);
        return audio_start(context, std::move(on_frame), std::move(mic_device), echo_control, std::move(turn));
    });
}

void audio_stop_arm(const Dispatcher& dispatcher, const shell::Call& call) {
    auto state = take_state<AppState>(call, "state");
    if (!state.ok()) return call.reject(state.failure);
    auto turn = dispatcher.recording().turns.join(false);
    answer_from_blocking_pool(call, [dispatcher, state = *state, turn = std::move(turn)]() mutable {
        AudioCommandContext context = context_of(dispatcher, *state);
        return audio_stop(context, std::move(turn));
    });
}

void audio_room_widen_arm(const Dispatcher&, const shell::Call& call) { answer(call, audio_room_widen()); }

void audio_devices_arm(const Dispatcher&, const shell::Call& call) { answer(call, audio_devices()); }

void audio_room_unheard_arm(const Dispatcher&, const shell::Call& call) {
    auto state = take_state<AppState>(call, "state");
    if (!state.ok()) return call.reject(state.failure);
    answer(call, audio_room_unheard());
}

// Both run the permission probe or open a device: blocking steps, never on a worker.
void audio_permissions_arm(const Dispatcher&, const shell::Call& call) { answer_blocking(call, [] { return audio_permissions(); }); }

void audio_request_permission_arm(const Dispatcher&, const shell::Call& call) {
    auto kind = Args(call).text("kind");
    if (!kind.ok()) return call.reject(kind.failure);
    answer_blocking(call, [kind = *kind] { return audio_request_permission(kind); });
}

} // namespace quelto
