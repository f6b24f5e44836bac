// System-wide keyboard shortcuts on X11: each registered accelerator is grabbed on the root
// window for every combination of the lock modifiers (CapsLock, NumLock, ScrollLock), so it
// works whatever locks are on.
//
// `GlobalShortcuts::start` opens its own X connection and starts the thread
// "quelto-shortcuts", which waits for key events and calls the callback on that thread (the
// application posts what it needs to the main thread). The destructor ungrabs everything,
// stops and joins the thread; the callback is not called after it returns. `register_shortcut`
// and `unregister` may be called from any thread. Held keys report one press and one
// release (key repeat is filtered out).
#pragma once

#include "desktop/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace desktop {

inline constexpr std::string_view shortcut_log_target = "quelto_desktop::system";
// The setup step's warning when a shortcut cannot be registered, with the field "error".
inline constexpr std::string_view shortcut_register_failed = "could not register a global shortcut";

enum ShortcutModifier : std::uint8_t { mod_ctrl = 1, mod_alt = 2, mod_shift = 4, mod_super = 8 };

// A key with its exact modifiers. Letters are kept as their lower-case key symbol.
struct Accelerator {
    std::uint8_t modifiers = 0; // ShortcutModifier bits
    std::uint32_t keysym = 0;   // X key symbol

    bool operator==(const Accelerator&) const = default;
};

// "Ctrl+Alt+N": modifiers (Ctrl/Control/CmdOrCtrl, Alt/Option, Shift, Super/Meta; any case)
// joined by "+", then one key: a letter, a digit or a key name ("F5", "space", "Return").
Result<Accelerator> parse_accelerator(std::string_view text);
// The accelerator written back in one form: "Ctrl+Alt+N".
std::string accelerator_text(const Accelerator& accelerator);

enum class ShortcutState { pressed, released };

struct ShortcutEvent {
    int id = 0;
    Accelerator accelerator;
    ShortcutState state = ShortcutState::pressed;
};

class GlobalShortcuts {
public:
    using Callback = std::function<void(const ShortcutEvent&)>;

    // Connects to `display` (empty: DISPLAY). Fails without an X display.
    static Result<std::unique_ptr<GlobalShortcuts>> start(Callback callback, const std::string& display = {});
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // Grabs the accelerator; gives its id, or the failure text (bad accelerator, a key that
    // the keyboard does not have, already registered here, held by another program).
    // A failed registration leaves no grab behind.
    Result<int> register_shortcut(std::string_view accelerator);
    // Same, logging a failure as the warning `shortcut_register_failed`. Gives the id or 0.
    int register_or_warn(std::string_view accelerator);
    void unregister(int id);

    struct Impl;

private:
    explicit GlobalShortcuts(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace desktop
