/*
 * Grabs key combinations on the X root window and reports their presses and releases through a
 * callback. Text is parsed into an accelerator, whose key symbol and modifiers are translated to
 * the keycodes and mask bits of the current keyboard map, then grabbed under each lock-key state.
 * One event thread reads the connection and runs the callback, while callers register and
 * unregister from their own threads; a mutex guards the shared list and map. Since callers also
 * wait for replies on that connection, they wake the event thread afterwards through an eventfd.
 */
#include "desktop/global_shortcuts.h"
#include "text/ascii.h"

#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// xcb/xkb.h names struct fields "explicit", which C++ reserves (libxcb 1.15): rename them
// for the include only.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon.h>

namespace desktop {
namespace {

constexpr std::string_view thread_name = "quelto-shortcuts";
constexpr std::string_view log_target = "desktop::shortcuts";
constexpr std::uint8_t bad_access = 10; // X error: the grab belongs to another client

struct ModifierName {
    std::string_view name;
    ShortcutModifier modifier;
};
// Names are in lower case because parse_accelerator lowers each part before comparing.
constexpr ModifierName modifier_names[] = {
    {"ctrl", mod_ctrl},  {"control", mod_ctrl}, {"cmdorctrl", mod_ctrl}, {"commandorcontrol", mod_ctrl},
    {"alt", mod_alt},    {"option", mod_alt},   {"shift", mod_shift},    {"super", mod_super},
    {"meta", mod_super},
};

// Which modifier bits of the X server stand for Alt, Super and the two lock keys varies with
// the keyboard map; CapsLock is always the Lock bit.
struct ModifierMasks {
    // These defaults stay in force when the modifier map cannot be read or holds no Alt or Super
    // key.
    std::uint16_t alt = XCB_MOD_MASK_1;
    std::uint16_t super = XCB_MOD_MASK_4;
    std::uint16_t num_lock = 0;
    std::uint16_t scroll_lock = 0;

    std::uint16_t locks() const { return static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num_lock | scroll_lock); }

    // Ctrl+Alt with the default masks gives 0x04 | 0x08 = 0x0c.
    std::uint16_t x_mask(std::uint8_t modifiers) const {
        std::uint16_t m = 0;
        if (modifiers & mod_ctrl) m |= XCB_MOD_MASK_CONTROL;
        if (modifiers & mod_alt) m |= alt;
        if (modifiers & mod_shift) m |= XCB_MOD_MASK_SHIFT;
        if (modifiers & mod_super) m |= super;
        return m;
    }

    // Every combination of the lock bits, none included.
    std::vector<std::uint16_t> lock_combinations() const {
        std::vector<std::uint16_t> bits{XCB_MOD_MASK_LOCK};
        // A zero or repeated bit is left out, as it would only produce the same combinations
        // twice.
        if (num_lock) bits.push_back(num_lock);
        if (scroll_lock && scroll_lock != num_lock) bits.push_back(scroll_lock);
        std::vector<std::uint16_t> out;
        // Each number up to 2^n - 1 picks one subset of the n bits. With Lock 0x02 and Num Lock
        // 0x10 the result is 0, 0x02, 0x10 and 0x12.
        for (unsigned subset = 0; subset < (1u << bits.size()); ++subset) {
            std::uint16_t m = 0;
            for (std::size_t i = 0; i < bits.size(); ++i)
                if (subset & (1u << i)) m |= bits[i];
            out.push_back(m);
        }
        return out;
    }
};

ModifierMasks read_modifier_masks(xcb_connection_t* conn, xcb_key_symbols_t* syms) {
    ModifierMasks masks;
    std::unique_ptr<xcb_get_modifier_mapping_reply_t, decltype(&std::free)> reply(
        xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr), &std::free);
    if (!reply) return masks;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
    const int per = reply->keycodes_per_modifier;
    bool alt_found = false, super_found = false;
    // The reply is a flat table of eight rows with per keycodes each; rows 0 to 2 are Shift, Lock
    // and Control, whose bits are fixed. With per = 4, Mod4 is row 6, starts at index 24 and has
    // the bit 0x40.
    for (int mod = 3; mod < 8; ++mod) { // Mod1 .. Mod5
        auto bit = static_cast<std::uint16_t>(1u << mod);
        for (int k = 0; k < per; ++k) {
            xcb_keycode_t code = codes[mod * per + k];
            // Zero marks an unused slot in the row.
            if (code == 0) continue;
            // A key can carry the wanted symbol on a shifted level or in the second group, so four
            // columns are searched.
            for (int col = 0; col < 4; ++col) {
                xcb_keysym_t sym = xcb_key_symbols_get_keysym(syms, code, col);
                if (sym == XKB_KEY_Num_Lock) masks.num_lock = bit;
                if (sym == XKB_KEY_Scroll_Lock) masks.scroll_lock = bit;
                // The first modifier found with an Alt key wins, and likewise for Super below,
                // whereas a lock key takes the last match.
                if ((sym == XKB_KEY_Alt_L || sym == XKB_KEY_Alt_R) && !alt_found) {
                    masks.alt = bit;
                    alt_found = true;
                }
                if ((sym == XKB_KEY_Super_L || sym == XKB_KEY_Super_R) && !super_found) {
                    masks.super = bit;
                    super_found = true;
                }
            }
        }
    }
    return masks;
}

// One registered shortcut. The keycodes are kept because ungrab must release the same keys that
// were grabbed, even after the keyboard map has changed.
struct Registration {
    int id = 0;
    Accelerator accelerator;
    std::vector<xcb_keycode_t> keycodes;
    bool pressed = false;
    // The key that caused the press; on_key matches a release against it alone.
    xcb_keycode_t pressed_code = 0;
};

} // namespace

// Splits at each plus sign, takes the last part as the key and the others as modifiers.
// "Ctrl+Shift+K" gives the parts Ctrl, Shift and K, and so two modifier bits and the symbol for k.
Result<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator acc;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = text.find('+', start);
        const auto length = plus == std::string_view::npos ? std::string_view::npos : plus - start;
        parts.push_back(qtext::trim_ascii_blanks(text.substr(start, length)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // A trailing "+" names the plus key itself ("Ctrl++").
    if (parts.size() >= 2 && parts.back().empty() && parts[parts.size() - 2].empty()) {
        parts.pop_back();
        parts.back() = "plus";
    }
    std::string key = std::string(parts.back());
    parts.pop_back();
    for (auto part : parts) {
        // A repeated modifier is harmless since the bits are or-ed together, but an empty part, as
        // in "Ctrl++K", is an unknown modifier.
        auto name = qtext::ascii_lower(part);
        auto it = std::find_if(std::begin(modifier_names), std::end(modifier_names),
                               [&](const ModifierName& m) { return m.name == name; });
        if (it == std::end(modifier_names)) return qrt::unexpected("unknown modifier \"" + std::string(part) + "\" in \"" + std::string(text) + "\"");
        acc.modifiers |= it->modifier;
    }
    if (key.empty()) return qrt::unexpected("no key in \"" + std::string(text) + "\"");
    // Refuses a text made up of modifiers alone, such as "Ctrl+Shift", where the last one stands
    // in the key's place.
    if (std::any_of(std::begin(modifier_names), std::end(modifier_names),
                    [&](const ModifierName& m) { return m.name == qtext::ascii_lower(key); }))
        return qrt::unexpected("no key in \"" + std::string(text) + "\"");
    xkb_keysym_t sym = XKB_KEY_NoSymbol;
    if (key.size() == 1 && static_cast<unsigned char>(key[0]) > 0x20 && static_cast<unsigned char>(key[0]) < 0x7f)
        sym = static_cast<xkb_keysym_t>(key[0]); // Latin-1 key symbols equal their characters
    else
        sym = xkb_keysym_from_name(key.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    if (sym == XKB_KEY_NoSymbol) return qrt::unexpected("unknown key \"" + key + "\" in \"" + std::string(text) + "\"");
    // "Ctrl+K" and "Ctrl+k" thus give the same accelerator; a capital letter does not imply Shift,
    // which has to be named.
    acc.keysym = xkb_keysym_to_lower(sym);
    return acc;
}

// Writes modifiers in a fixed order whatever order they were typed in, so "shift+ctrl+k" reads
// "Ctrl+Shift+K" in messages.
std::string accelerator_text(const Accelerator& a) {
    std::string out;
    if (a.modifiers & mod_ctrl) out += "Ctrl+";
    if (a.modifiers & mod_alt) out += "Alt+";
    if (a.modifiers & mod_shift) out += "Shift+";
    if (a.modifiers & mod_super) out += "Super+";
    xkb_keysym_t upper = xkb_keysym_to_upper(a.keysym);
    // The space character lies below this range and is written by its symbol name, since a bare
    // blank would be trimmed away when parsed.
    if (upper >= 0x21 && upper < 0x7f) {
        out += static_cast<char>(upper);
    } else {
        char name[64];
        if (xkb_keysym_get_name(a.keysym, name, sizeof name) > 0) out += name;
    }
    return out;
}

// State shared by the callers and the event thread. The fields above the mutex are set before that
// thread starts and stay unchanged while it runs, so they are read without the lock.
struct GlobalShortcuts::Impl {
    Callback callback;
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    int wake_fd = -1;

    std::mutex mutex; // guards everything below and the key-symbol table
    xcb_key_symbols_t* syms = nullptr;
    ModifierMasks masks;
    std::vector<Registration> registrations;
    int next_id = 1;

    std::jthread thread;

    // Also cleans up after a start that failed halfway, hence the tests. The thread must end
    // first, as it uses everything released below, and it needs the wake because its poll has no
    // timeout. This must not run on the event thread itself, which cannot join itself.
    ~Impl() {
        if (thread.joinable()) {
            thread.request_stop();
            wake();
            thread.join();
        }
        if (conn) {
            std::lock_guard lock(mutex);
            for (auto& r : registrations) ungrab(r);
            sync();
        }
        if (syms) xcb_key_symbols_free(syms);
        if (conn) xcb_disconnect(conn);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // Another thread waiting for a reply may have read events off the socket into xcb's
    // queue while the event thread sleeps in poll(): wake it so it looks at the queue.
    void wake() {
        std::uint64_t one = 1;
        // The result can be ignored: a non-blocking eventfd refuses the write when its counter is
        // full, and then it is readable anyway.
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }

    // A round trip: the server has carried out everything sent before it returns.
    void sync() { std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

    // The library returns an allocated list that ends in XCB_NO_SYMBOL, or null when no key gives
    // the symbol. Duplicates are dropped so that no key is grabbed twice.
    std::vector<xcb_keycode_t> keycodes_of(xcb_keysym_t sym) {
        std::vector<xcb_keycode_t> out;
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, sym);
        for (xcb_keycode_t* c = codes; c && *c != XCB_NO_SYMBOL; ++c)
            if (std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
        std::free(codes);
        return out;
    }

    // Works from the current masks, so it has to run before they are replaced. The requests are
    // merely queued; a flush or sync must follow.
    void ungrab(const Registration& r) {
        std::uint16_t mods = masks.x_mask(r.accelerator.modifiers);
        for (auto code : r.keycodes)
            for (auto locks : masks.lock_combinations())
                xcb_ungrab_key(conn, code, root, static_cast<std::uint16_t>(mods | locks));
    }

    // Grabs every keycode of the registration under every lock combination; on any failure
    // releases them all. Called with the mutex held.
    std::optional<std::string> grab(Registration& r) {
        r.keycodes = keycodes_of(r.accelerator.keysym);
        std::string text = accelerator_text(r.accelerator);
        if (r.keycodes.empty()) return "no key of this keyboard gives " + text;
        std::uint16_t mods = masks.x_mask(r.accelerator.modifiers);
        // All grabs are sent before the first answer is awaited, which saves a round trip for
        // each. One keycode with Caps Lock and Num Lock takes four grabs. The async modes keep the
        // keyboard from freezing while a grab is active.
        std::vector<xcb_void_cookie_t> cookies;
        for (auto code : r.keycodes)
            for (auto locks : masks.lock_combinations())
                cookies.push_back(xcb_grab_key_checked(conn, 1, root, static_cast<std::uint16_t>(mods | locks), code,
                                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::optional<std::string> failure;
        for (auto cookie : cookies) {
            std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(xcb_request_check(conn, cookie), &std::free);
            // The loop goes on after a failure so that the outcome of each request is collected;
            // the first error decides the text.
            if (!error || failure) continue;
            if (error->error_code == bad_access)
                failure = text + " is already taken by another program";
            else
                failure = "the X server refused to grab " + text + " (error " + std::to_string(error->error_code) + ")";
        }
        if (failure) {
            // Some combinations may have been granted before another was refused. Ungrabbing one
            // that this client does not hold has no effect.
            ungrab(r);
            sync();
        }
        return failure;
    }

    // The order matters: the old grabs are released with the old keycodes and masks, then the
    // table and masks are read anew, then the shortcuts are grabbed again. The lock is held
    // throughout so that no registration sees a half-changed map.
    void on_mapping_changed(xcb_mapping_notify_event_t* event) {
        if (event->request == XCB_MAPPING_POINTER) return;
        std::lock_guard lock(mutex);
        for (auto& r : registrations) ungrab(r);
        xcb_refresh_keyboard_mapping(syms, event);
        masks = read_modifier_masks(conn, syms);
        for (auto& r : registrations) {
            // The key's release may arrive under another keycode after the change; a flag left set
            // would make the next press look like a repeat.
            r.pressed = false;
            // A shortcut that cannot be grabbed stays in the list with its id and is tried again
            // at the next keyboard change.
            if (auto error = grab(r))
                qlog::warn(log_target, "shortcut lost after a keyboard change", {{"error", *error}});
        }
        xcb_flush(conn);
    }

    void on_key(bool press, xcb_keycode_t code, std::uint16_t state) {
        std::optional<ShortcutEvent> event;
        {
            std::lock_guard lock(mutex);
            // The low byte holds the modifiers; pointer buttons and the keyboard group sit above
            // it. With Num Lock at 0x10, Ctrl plus Num Lock arrives as 0x14 and becomes 0x04. The
            // comparison below is exact, so Ctrl+Shift+K does not trigger Ctrl+K.
            std::uint16_t held = static_cast<std::uint16_t>(state & 0xff & ~masks.locks());
            for (auto& r : registrations) {
                if (press) {
                    if (masks.x_mask(r.accelerator.modifiers) != held ||
                        std::find(r.keycodes.begin(), r.keycodes.end(), code) == r.keycodes.end())
                        continue;
                    if (r.pressed) return; // key repeat
                    r.pressed = true;
                    r.pressed_code = code;
                } else {
                    // The release may come with other modifiers held: match the key that pressed.
                    if (!r.pressed || r.pressed_code != code) continue;
                    r.pressed = false;
                }
                // The event is a copy so that the callback can run after the lock is released. A
                // handler may then register or unregister shortcuts without deadlocking on the
                // mutex.
                event = ShortcutEvent{r.id, r.accelerator, press ? ShortcutState::pressed : ShortcutState::released};
                break;
            }
        }
        if (!event) return;
        // An exception that left the thread's function would end the whole process.
        try {
            callback(*event);
        } catch (const std::exception& e) {
            qlog::error(log_target, "shortcut handler failed", {{"error", e.what()}});
        } catch (...) {
            qlog::error(log_target, "shortcut handler failed");
        }
    }

    // Empties xcb's queue before each sleep, because poll sees just the socket and not events
    // already read into memory.
    void run(std::stop_token stop) {
        qlog::set_thread_name(thread_name);
        pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        while (!stop.stop_requested()) {
            while (xcb_generic_event_t* raw = xcb_poll_for_event(conn)) {
                std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> ev(raw, &std::free);
                // The top bit marks events sent by another client; masking it off leaves the event
                // type.
                switch (ev->response_type & 0x7f) {
                case XCB_KEY_PRESS:
                case XCB_KEY_RELEASE: {
                    // Press and release events share one layout, so a single cast serves both.
                    auto* key = reinterpret_cast<xcb_key_press_event_t*>(raw);
                    on_key((ev->response_type & 0x7f) == XCB_KEY_PRESS, key->detail, key->state);
                    break;
                }
                case XCB_MAPPING_NOTIFY:
                    on_mapping_changed(reinterpret_cast<xcb_mapping_notify_event_t*>(raw));
                    break;
                default:
                    break;
                }
            }
            // The poll function returns null for an empty queue and for a broken connection alike,
            // so the two are told apart here.
            if (int err = xcb_connection_has_error(conn)) {
                qlog::error(log_target, "lost the X display; global shortcuts stop", {{"error", err}});
                return;
            }
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                qlog::error(log_target, "waiting for key events failed", {{"error", errno}});
                return;
            }
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                // Reading resets the counter, so several wakes merge into one; left unread, it
                // would make poll return at once each time.
                [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
            }
        }
    }
};

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
GlobalShortcuts::~GlobalShortcuts() = default;

// Each early return destroys impl, whose destructor releases what has been set up so far.
Result<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::start(Callback callback, const std::string& display) {
    auto impl = std::make_unique<Impl>();
    impl->callback = std::move(callback);
    int screen_number = 0;
    // xcb_connect returns a connection object even on failure, so the error has to be asked for
    // separately.
    impl->conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
    if (xcb_connection_has_error(impl->conn)) {
        const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
        return qrt::unexpected(std::string("cannot open the X display \"") + (name ? name : "") + "\"");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
    // Steps to the screen named in the display text: ":0.1" gives number 1 and so one step. rem
    // reaches zero if there is no such screen.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return qrt::unexpected("the X display has no such screen");
    impl->root = it.data->root;
    impl->syms = xcb_key_symbols_alloc(impl->conn);
    if (!impl->syms) return qrt::unexpected("cannot read the keyboard map");
    // No lock is needed yet, since the event thread has not been started.
    impl->masks = read_modifier_masks(impl->conn, impl->syms);

    // With detectable auto-repeat a held key sends presses only, and the press filter drops
    // the repeats. Without XKB, repeats come as release/press pairs and reach the handler.
    std::unique_ptr<xcb_xkb_use_extension_reply_t, decltype(&std::free)> xkb(
        xcb_xkb_use_extension_reply(impl->conn, xcb_xkb_use_extension(impl->conn, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr),
        &std::free);
    if (xkb && xkb->supported) {
        std::free(xcb_xkb_per_client_flags_reply(
            impl->conn,
            xcb_xkb_per_client_flags(impl->conn, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                     XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
            nullptr));
        // A client that uses XKB gets the core MappingNotify only for the map parts it
        // selected as XKB map events; the XKB events themselves are ignored.
        constexpr std::uint16_t all_map_parts = 0xff;
        xcb_xkb_select_events(impl->conn, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_MAP_NOTIFY, 0,
                              XCB_XKB_EVENT_TYPE_MAP_NOTIFY, all_map_parts, all_map_parts, nullptr);
    }

    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0) return qrt::unexpected(std::string("eventfd: ") + std::strerror(errno));
    Impl* raw = impl.get();
    // The raw pointer stays valid when impl is moved, because the object remains at its heap
    // address, and its destructor joins the thread.
    impl->thread = std::jthread([raw](std::stop_token stop) { raw->run(stop); });
    return std::unique_ptr<GlobalShortcuts>(new GlobalShortcuts(std::move(impl)));
}

Result<int> GlobalShortcuts::register_shortcut(std::string_view text) {
    auto accelerator = parse_accelerator(text);
    if (!accelerator) return qrt::unexpected(accelerator.error());
    std::lock_guard lock(m_impl->mutex);
    // Parsed values are compared, so "control+k" counts as a duplicate of "Ctrl+K".
    for (const auto& r : m_impl->registrations)
        if (r.accelerator == *accelerator)
            return qrt::unexpected(accelerator_text(*accelerator) + " is already registered");
    Registration r;
    r.id = m_impl->next_id;
    r.accelerator = *accelerator;
    auto error = m_impl->grab(r);
    // Wakes the thread on failure too, as waiting for the grab results may have pulled in key
    // events for other shortcuts.
    m_impl->wake();
    if (error) return qrt::unexpected(*error);
    // An id is used up only by a successful registration. Ids start at 1, which leaves 0 free as
    // the failure value of register_or_warn.
    ++m_impl->next_id;
    m_impl->registrations.push_back(std::move(r));
    return m_impl->registrations.back().id;
}

int GlobalShortcuts::register_or_warn(std::string_view accelerator) {
    auto id = register_shortcut(accelerator);
    if (id) return *id;
    qlog::warn(shortcut_log_target, shortcut_register_failed, {{"error", id.error()}});
    return 0;
}

// An unknown id is ignored. After the sync the server has dropped the grabs, and a shortcut
// removed while held down gets no release event.
void GlobalShortcuts::unregister(int id) {
    std::lock_guard lock(m_impl->mutex);
    auto& list = m_impl->registrations;
    auto it = std::find_if(list.begin(), list.end(), [&](const Registration& r) { return r.id == id; });
    if (it == list.end()) return;
    m_impl->ungrab(*it);
    m_impl->sync();
    m_impl->wake();
    list.erase(it);
}

} // namespace desktop
