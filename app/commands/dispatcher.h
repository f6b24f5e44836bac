// The command dispatcher: every page command that passed the grant check ends here. One
// table names the 54 commands with their mode and arguments; `Dispatcher::dispatch` matches
// the name byte for byte and hands the call to the command's arm, together with the
// dispatcher, which holds what the arms call in other parts of the program.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "autostart/autostart.h"
#include "core/desktop_services.h"
#include "detect/detect_state.h"
#include "shell/ipc.h"

namespace quelto {

class Cards;
class Dispatcher;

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

// Built once by the assembly with the services the arms call. A copy shares them, so a task
// that outlives the call keeps them alive. Any thread.
class Dispatcher {
public:
    Dispatcher(std::shared_ptr<const DesktopServices> desktop, std::shared_ptr<const Autostart> autostart,
               std::shared_ptr<detect::DetectState> detect, std::shared_ptr<Cards> cards);

    // Takes the call when the name is one of the 54 commands (true), else leaves it (false).
    bool dispatch(shell::Call call) const;

    const DesktopServices& desktop() const { return *m_desktop; }
    const Autostart& autostart() const { return *m_autostart; }
    detect::DetectState& detect() const { return *m_detect; }
    Cards& cards() const { return *m_cards; }

private:
    std::shared_ptr<const DesktopServices> m_desktop;
    std::shared_ptr<const Autostart> m_autostart;
    std::shared_ptr<detect::DetectState> m_detect;
    std::shared_ptr<Cards> m_cards;
};

// Runs a command's body off the main thread, where it answers `call` itself: an exception it
// throws is logged and answers the page with its text.
void run_answering_failures(const shell::Call& call, const std::function<void()>& body);

} // namespace quelto
