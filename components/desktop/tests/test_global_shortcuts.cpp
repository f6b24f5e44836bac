// Global shortcuts on the rig's X server, pressed with xdotool (XTEST) like a user would.
#include "desktop/global_shortcuts.h"

#include "log/log.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <mutex>

namespace {

using namespace std::chrono_literals;
using desktop::ShortcutState;

// Another X client, to hold grabs the way another program would.
class OtherClient {
public:
    OtherClient() : m_conn(xcb_connect(nullptr, nullptr)) {
        // Uses the first screen's root window: a key grabbed there is caught whichever window
        // below it has the focus.
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
        m_syms = xcb_key_symbols_alloc(m_conn);
    }
    ~OtherClient() {
        // The symbol table was allocated on this connection, so it is freed before the connection
        // closes. Disconnecting makes the server drop the grabs this client still holds.
        xcb_key_symbols_free(m_syms);
        xcb_disconnect(m_conn);
    }
    // Grabs the key with exactly these X modifiers; gives whether the server agreed.
    bool grab(xcb_keysym_t sym, std::uint16_t mods) {
        // The list may be null, ends with XCB_NO_SYMBOL and belongs to the caller. One keysym can
        // sit on several keys, so each keycode is grabbed.
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_syms, sym);
        bool ok = codes && codes[0] != XCB_NO_SYMBOL;
        for (auto* c = codes; ok && *c != XCB_NO_SYMBOL; ++c) {
            // The checked form lets xcb_request_check wait for the server's verdict, so a refusal
            // is known here instead of arriving later as an event. A null result means the grab
            // was granted.
            auto cookie = xcb_grab_key_checked(m_conn, 1, m_root, mods, *c, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            if (auto* error = xcb_request_check(m_conn, cookie)) {
                std::free(error);
                ok = false;
            }
        }
        std::free(codes);
        return ok;
    }

    // Gives the first key that types the symbol, or 0 when there is none; 0 is not a valid X
    // keycode, so callers can test the result as a flag.
    xcb_keycode_t keycode(xcb_keysym_t sym) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_syms, sym);
        xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        return code;
    }
    // Swaps what two keys type, as a keyboard layout change would.
    void swap_keys(xcb_keycode_t a, xcb_keycode_t b) {
        auto* reply_a = xcb_get_keyboard_mapping_reply(m_conn, xcb_get_keyboard_mapping(m_conn, a, 1), nullptr);
        auto* reply_b = xcb_get_keyboard_mapping_reply(m_conn, xcb_get_keyboard_mapping(m_conn, b, 1), nullptr);
        ASSERT_TRUE(reply_a && reply_b);
        std::uint8_t per = reply_a->keysyms_per_keycode;
        // Both rows are copied out because the keysyms lie inside the replies, which are freed
        // before the new map is sent.
        std::vector<xcb_keysym_t> syms_a(xcb_get_keyboard_mapping_keysyms(reply_a),
                                         xcb_get_keyboard_mapping_keysyms(reply_a) + per);
        std::vector<xcb_keysym_t> syms_b(xcb_get_keyboard_mapping_keysyms(reply_b),
                                         xcb_get_keyboard_mapping_keysyms(reply_b) + per);
        std::free(reply_a);
        std::free(reply_b);
        xcb_change_keyboard_mapping(m_conn, 1, a, per, syms_b.data());
        xcb_change_keyboard_mapping(m_conn, 1, b, per, syms_a.data());
        // A round trip: the server handles one client's requests in order, so once this answer is
        // here both mapping changes have been made. The answer itself is of no interest.
        std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
    }

private:
    xcb_connection_t* m_conn;
    xcb_window_t m_root = 0;
    xcb_key_symbols_t* m_syms = nullptr;
};

constexpr std::uint16_t ctrl_alt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;

struct Recorder {
    // Guards `events`, which the shortcut thread fills while the test's thread reads.
    std::mutex mutex;
    std::vector<desktop::ShortcutEvent> events;

    // The callback holds a plain pointer to this recorder, so the recorder has to outlive the
    // shortcuts object that calls it.
    desktop::GlobalShortcuts::Callback callback() {
        return [this](const desktop::ShortcutEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        };
    }
    // Hands out a copy, so a test can look through it without the lock while further events come
    // in.
    std::vector<desktop::ShortcutEvent> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Waits for at least `count` events, not exactly that many. Tests that care about extra events
    // compare the size or the ids afterwards.
    bool wait_for(std::size_t count) {
        return testkit::wait_until([&] { return seen().size() >= count; }, 30s);
    }
};

// A failed ASSERT here leaves only this helper; the calling test is marked as failed but carries
// on.
void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto r = testkit::run(args);
    ASSERT_EQ(r.status, 0) << r.err;
}

class GlobalShortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_DISPLAY();
        auto started = desktop::GlobalShortcuts::start(m_recorder.callback());
        ASSERT_TRUE(started) << started.error();
        m_shortcuts = std::move(*started);
    }

    // Declared before `m_shortcuts` so that it is destroyed after it: the callback may still write
    // here until the shortcuts are gone.
    Recorder m_recorder;
    std::unique_ptr<desktop::GlobalShortcuts> m_shortcuts;
};

TEST_F(GlobalShortcuts, PressAndReleaseReachTheCallback) {
    auto n = m_shortcuts->register_shortcut("Ctrl+Alt+N");
    auto m = m_shortcuts->register_shortcut("Ctrl+Alt+M");
    ASSERT_TRUE(n) << n.error();
    ASSERT_TRUE(m) << m.error();
    xdotool({"key", "ctrl+alt+n"});
    xdotool({"key", "ctrl+alt+m"});
    // Two shortcuts, each with a press and a release, make four events.
    ASSERT_TRUE(m_recorder.wait_for(4));
    auto events = m_recorder.seen();
    ASSERT_EQ(events.size(), 4u);
    auto ctrl_alt_n = *desktop::parse_accelerator("Ctrl+Alt+N");
    EXPECT_EQ(events[0].id, *n);
    EXPECT_EQ(events[0].accelerator, ctrl_alt_n);
    EXPECT_EQ(events[0].state, ShortcutState::pressed);
    EXPECT_EQ(events[1].id, *n);
    EXPECT_EQ(events[1].state, ShortcutState::released);
    EXPECT_EQ(events[2].id, *m);
    EXPECT_EQ(events[2].state, ShortcutState::pressed);
    EXPECT_EQ(events[3].id, *m);
    EXPECT_EQ(events[3].state, ShortcutState::released);
}

// Key events reach the shortcut thread in the order they were typed: once a last shortcut's
// release has arrived, anything typed before it has too.
std::vector<int> ids_of(const std::vector<desktop::ShortcutEvent>& events) {
    std::vector<int> ids;
    for (const auto& e : events) ids.push_back(e.id);
    return ids;
}

TEST_F(GlobalShortcuts, OtherModifiersDoNotMatch) {
    auto n = m_shortcuts->register_shortcut("Ctrl+Alt+N");
    auto last = m_shortcuts->register_shortcut("Ctrl+Alt+M");
    ASSERT_TRUE(n && last);
    // The two near misses are typed first: one has a modifier too many, the other one too few. Had
    // either matched, its id would stand before or between the expected four.
    xdotool({"key", "ctrl+alt+shift+n"});
    xdotool({"key", "ctrl+n"});
    xdotool({"key", "ctrl+alt+n"});
    xdotool({"key", "ctrl+alt+m"});
    ASSERT_TRUE(m_recorder.wait_for(4));
    EXPECT_EQ(ids_of(m_recorder.seen()), (std::vector<int>{*n, *n, *last, *last}));
}

class WithLock : public GlobalShortcuts, public ::testing::WithParamInterface<const char*> {};

// X matches a grab's modifiers exactly, and Num Lock and Caps Lock count as modifiers. A shortcut
// grabbed only as Ctrl+Alt would therefore go silent while a lock is on.
TEST_P(WithLock, TheShortcutStillWorks) {
    ASSERT_TRUE(m_shortcuts->register_shortcut("Ctrl+Alt+N"));
    xdotool({"key", GetParam()}); // lock on
    xdotool({"key", "ctrl+alt+n"});
    // Kept in a variable instead of asserted at once, so the lock is switched off again even when
    // nothing arrived. The lock state belongs to the X server and would carry over into later
    // tests.
    bool arrived = m_recorder.wait_for(2);
    xdotool({"key", GetParam()}); // lock off again
    ASSERT_TRUE(arrived);
    EXPECT_EQ(m_recorder.seen()[0].state, ShortcutState::pressed);
}

INSTANTIATE_TEST_SUITE_P(Locks, WithLock, ::testing::Values("Num_Lock", "Caps_Lock"));

TEST_F(GlobalShortcuts, AHeldKeyIsOnePressAndOneRelease) {
    auto n = m_shortcuts->register_shortcut("Ctrl+Alt+N");
    auto last = m_shortcuts->register_shortcut("Ctrl+Alt+M");
    ASSERT_TRUE(n && last);
    xdotool({"keydown", "ctrl+alt+n"});
    std::this_thread::sleep_for(1500ms); // held well past the server's repeat delay
    xdotool({"keyup", "ctrl+alt+n"});
    xdotool({"key", "ctrl+alt+m"});
    ASSERT_TRUE(m_recorder.wait_for(4));
    auto events = m_recorder.seen();
    // Auto-repeat while the key is down must not show: further presses or releases of N would
    // lengthen this list ahead of the last shortcut.
    EXPECT_EQ(ids_of(events), (std::vector<int>{*n, *n, *last, *last}));
    EXPECT_EQ(events[0].state, ShortcutState::pressed);
    EXPECT_EQ(events[1].state, ShortcutState::released);
}

TEST_F(GlobalShortcuts, AGrabHeldByAnotherProgramGivesTheWarningAndLeavesNothingBehind) {
    OtherClient other;
    ASSERT_TRUE(other.grab(XKB_KEY_n, ctrl_alt));
    qlog::Capture log;
    // 0 is the answer for a refused shortcut; the successful registration further down must give
    // an id above it.
    EXPECT_EQ(m_shortcuts->register_or_warn("Ctrl+Alt+N"), 0);
    auto warning = log.first(desktop::shortcut_register_failed);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, qlog::Level::warn);
    EXPECT_EQ(warning->target, desktop::shortcut_log_target);
    EXPECT_EQ(warning->field("error"), "Ctrl+Alt+N is already taken by another program");

    // The lock combinations grabbed before the refusal were let go again.
    OtherClient third;
    // `other` asked for plain Ctrl+Alt only, so a refusal of this combination with Caps Lock would
    // point to a grab left by the failed registration.
    EXPECT_TRUE(third.grab(XKB_KEY_n, ctrl_alt | XCB_MOD_MASK_LOCK));
    // The next shortcut goes on as usual.
    EXPECT_GT(m_shortcuts->register_or_warn("Ctrl+Alt+M"), 0);
    // Still one: the successful registration added no warning.
    EXPECT_EQ(log.count(desktop::shortcut_register_failed), 1u);
}

TEST_F(GlobalShortcuts, AKeyboardMapChangeMovesTheGrabToTheNewKey) {
    ASSERT_TRUE(m_shortcuts->register_shortcut("Ctrl+Alt+N"));
    OtherClient other;
    // Both keycodes are looked up before the swap and used again to undo it, since they name
    // physical keys and do not move with the symbols.
    xcb_keycode_t n = other.keycode(XKB_KEY_n), b = other.keycode(XKB_KEY_b);
    ASSERT_TRUE(n && b);
    other.swap_keys(n, b);
    // The shortcut thread takes the new map and grabs again; until it has, a press goes
    // elsewhere, so press (now on the key that used to give "b") until one arrives.
    bool arrived = testkit::wait_until(
        [&] {
            xdotool({"key", "ctrl+alt+n"});
            return testkit::wait_until([&] { return !m_recorder.seen().empty(); }, 1s);
        },
        30s);
    // The keyboard map is shared by all clients of the server, so it is put back before the
    // assertion that could end the test.
    other.swap_keys(n, b);
    ASSERT_TRUE(arrived);
    // The event still names the accelerator as registered: a shortcut follows the symbol, not the
    // physical key.
    EXPECT_EQ(m_recorder.seen()[0].accelerator, *desktop::parse_accelerator("Ctrl+Alt+N"));
}

TEST_F(GlobalShortcuts, UnregisterLetsTheKeyGo) {
    auto id = m_shortcuts->register_shortcut("Ctrl+Alt+N");
    ASSERT_TRUE(id);
    OtherClient other;
    // Shows first that the key really is held; otherwise the grab after `unregister` would prove
    // nothing. That second try follows without any wait, so the server must have let the key go by
    // the time `unregister` returns.
    EXPECT_FALSE(other.grab(XKB_KEY_n, ctrl_alt));
    m_shortcuts->unregister(*id);
    EXPECT_TRUE(other.grab(XKB_KEY_n, ctrl_alt));
}

TEST_F(GlobalShortcuts, ASecondRegistrationOfTheSameKeysIsRefused) {
    ASSERT_TRUE(m_shortcuts->register_shortcut("Ctrl+Alt+N"));
    // Another spelling and order of the same keys. Duplicates are told by the parsed modifiers and
    // key, and the message uses the canonical text.
    auto again = m_shortcuts->register_shortcut("alt+control+n");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Ctrl+Alt+N is already registered");
}

TEST_F(GlobalShortcuts, EndingReleasesEveryGrab) {
    ASSERT_TRUE(m_shortcuts->register_shortcut("Ctrl+Alt+N"));
    // Destroys the object. The grab below is tried at once, so the destructor may not return
    // before the keys are free.
    m_shortcuts.reset();
    OtherClient other;
    EXPECT_TRUE(other.grab(XKB_KEY_n, ctrl_alt));
}

TEST(GlobalShortcutsStart, WithoutADisplayFailsWithTheReason) {
    // The second argument names the display to open in place of the usual one, and the error has
    // to quote it.
    auto started = desktop::GlobalShortcuts::start([](const auto&) {}, ":4711");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "cannot open the X display \":4711\"");
}

} // namespace
