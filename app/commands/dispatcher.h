// The command dispatcher: every page command that passed the grant check ends here. One
// table names the 54 commands with their mode and arguments; `Dispatcher::dispatch` matches
// the name byte for byte and hands the call to the command's arm, together with the
// dispatcher, which holds what the arms call in other parts of the program.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "autostart/autostart.h"
#include "detect/detect_state.h"
#include "recording_slot/recording_slot.h"
#include "shell/ipc.h"

namespace quelto {

class Cards;
class Dispatcher;
struct RecorderFlags; // the recorder window's flags (page)

// inline: answered in the dispatcher before it returns; inline_task: an inline arm whose
// body starts a task of its own; handler: handed to another subsystem's handler on the
// calling thread; task: moved into a task on the shell's worker pool. Both task kinds
// answer from a worker thread.
enum class CommandMode : std::uint8_t { inline_arm, inline_task, handler, task };

enum class ArgKind : std::uint8_t {
    text, optional_text, boolean, optional_boolean, number, u32, u64, text_list, value, record_list, channel, agent
};

// The shared state objects arms take, by the field name used in the state failure text.
enum class StateKind : std::uint8_t { none, app_state, notes, health, agenda };

struct ArgSpec {
    std::string_view key;
    ArgKind kind = ArgKind::text;
};

// An arm runs the command once its arguments are taken; nullptr answers "not available yet"
// after taking them (the body lands with its own subsystem).
using CommandArm = void (*)(const Dispatcher& dispatcher, const shell::Call& call);

struct CommandSpec {
    std::string_view name;
    CommandMode mode;
    std::array<StateKind, 2> states; // taken first, in order
    std::array<ArgSpec, 4> args;     // then these, in order (empty keys end the list)
    CommandArm arm;
};

const std::array<CommandSpec, 54>& command_table();

// The command's entry, or nullptr. Sorts by length first; allocates nothing.
const CommandSpec* match_command(std::string_view name);

// The desktop around the page as the arms call it (tray, recorder window, main window,
// clipboard, desktop notifications), filled by the assembly before the first command. A call
// of an empty one does nothing (test dispatchers leave what they do not watch empty). Any
// thread; the services move to the main thread themselves where they need it.
struct DesktopCalls {
    // Rebuilds the tray's menu, image and title from the current state.
    std::function<void()> refresh_tray;
    // Closes the window labelled "recorder" when it exists, as the program's own close.
    std::function<void()> close_recorder_window;
    // Shows, un-minimises and focuses the main window.
    std::function<void()> show_main_window;
    // Puts the text on the clipboard; gives the failure text, or nothing on success. Empty:
    // the clipboard is not available.
    std::function<std::optional<std::string>(std::string_view text)> set_clipboard_text;
    // Shows a desktop notification; its failures stay inside.
    std::function<void(std::string_view title, std::string_view body)> show_notification;
};

// Built once by the assembly with the services the arms call. A copy shares them, so a task
// that outlives the call keeps them alive. Any thread.
class Dispatcher {
public:
    Dispatcher(std::shared_ptr<const DesktopCalls> desktop, std::shared_ptr<const Autostart> autostart,
               std::shared_ptr<detect::DetectState> detect, std::shared_ptr<RecorderFlags> recorder,
               std::shared_ptr<Cards> cards, std::shared_ptr<qrec::RecordingSlot> recording);

    // Takes the call when the name is one of the 54 commands (true), else leaves it (false).
    bool dispatch(shell::Call call) const;

    const DesktopCalls& desktop() const { return *m_desktop; }
    // The desktop's calls as the page's bodies take them; an empty one does nothing.
    void refresh_tray() const;
    void close_recorder_window() const;
    void show_main_window() const;
    void show_notification(std::string_view title, std::string_view body) const;
    const Autostart& autostart() const { return *m_autostart; }
    detect::DetectState& detect() const { return *m_detect; }
    RecorderFlags& recorder() const { return *m_recorder; }
    Cards& cards() const { return *m_cards; }
    qrec::RecordingSlot& recording() const { return *m_recording; }

private:
    std::shared_ptr<const DesktopCalls> m_desktop;
    std::shared_ptr<const Autostart> m_autostart;
    std::shared_ptr<detect::DetectState> m_detect;
    std::shared_ptr<RecorderFlags> m_recorder;
    std::shared_ptr<Cards> m_cards;
    std::shared_ptr<qrec::RecordingSlot> m_recording;
};

// Runs a command's body off the main thread, where it answers `call` itself: an exception it
// throws is logged and answers the page with its text.
void run_answering_failures(const shell::Call& call, const std::function<void()>& body);

} // namespace quelto
