// The capture layer on the rig's Xvfb with openbox, with windows of the test fixture: the
// shareable list exactly as the page receives it, the picture of a window wherever it is (over
// an edge, covered, minimised, on a second screen), with and without Composite, and a
// depth-16 screen of the test's own.
#include "stage_feed/x11_capture.h"
#include "testing/rig.h"
#include "testing/test_windows.h"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <iostream>
#include <map>

using namespace stage_feed;
using namespace std::chrono_literals;

namespace {

const std::string fixture = QUELTO_TEST_WINDOWS;

// One line per window. Comparing this text instead of the vector makes a failed check print the
// windows themselves.
std::string describe(const std::vector<CaptureWindow>& list) {
    std::string out;
    for (const auto& w : list)
        out += std::to_string(w.id) + " \"" + w.app + "\" \"" + w.title + "\" " + std::to_string(w.width) + "x" +
               std::to_string(w.height) + "\n";
    return out;
}

// A window of this process, with its own _NET_WM_PID: never listed.
struct OwnWindow {
    // Opens the display that DISPLAY names. Being a member initialiser, it runs before the
    // constructor body that uses the connection.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t id = 0;
    OwnWindow() {
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        id = xcb_generate_id(c);
        // At 500 x 400 and with a class set below, the window is big enough and named like the
        // listed ones, which leaves its process id as the reason for its absence.
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 0, 0, 500, 400, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        // WM_CLASS is two zero-terminated strings, instance and class. sizeof counts the literal's
        // final zero as well, giving the 8 bytes the property needs.
        const char cls[] = "own\0Own";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof cls, cls);
        // The 0 asks the server to create the atom if it does not exist yet. The reply belongs to
        // the caller, hence the free below.
        auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
        std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, a->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        std::free(a);
        // Mapped only after both properties are set, so the window is not shown at any moment
        // without its process id.
        xcb_map_window(c, id);
        // xcb buffers requests, and nothing after this waits for a reply, so without the flush the
        // map request could stay unsent.
        xcb_flush(c);
    }
    // The server destroys a client's windows when its connection closes, so the window needs no
    // destroy call of its own.
    ~OwnWindow() { xcb_disconnect(c); }
};

// Opens a fresh connection for each question. A display that does not open or a list that cannot
// be read counts as not listed, so a caller that polls simply tries again.
bool listed_in_stacking(std::uint32_t id) {
    auto x = X11Connection::open();
    if (!x) return false;
    auto ids = (*x)->client_windows(false);
    return ids && std::find(ids->begin(), ids->end(), id) != ids->end();
}

} // namespace

TEST(ShareableWindows, TheExactListForASetOfWindows) {
    QUELTO_REQUIRE_DISPLAY();
    // Must be on the display and in the stacking list before the lists are compared; otherwise its
    // absence from the result would prove nothing.
    OwnWindow own;
    // `small` sits exactly on the 320 x 200 limit, while `narrow` and `low` miss it by one pixel
    // on one side each. The other left-out windows are large enough and each lacks or carries one
    // thing: no process id, no class, one of two particular class names, or being minimised.
    // `untitled` shows that a missing title does not exclude a window.
    testkit::TestWindows windows(fixture, {
        "name=small,class=alpha,title=small one,w=320,h=200",
        "name=narrow,class=beta,title=narrow,w=319,h=200",
        "name=low,class=beta,title=low,w=320,h=199",
        "name=hidden,class=gamma,title=hidden,w=400,h=300",
        "name=nopid,class=delta,title=no pid,w=400,h=300,pid=0",
        "name=noclass,title=no class,w=400,h=300",
        "name=dock,class=Dock,title=dock,w=400,h=300",
        "name=centre,class=Notification Center,title=centre,w=400,h=300",
        "name=untitled,class=Zeta,w=500,h=300",
        "name=wide,class=alpha,title=wide one,w=640,h=400",
    });
    ASSERT_TRUE(windows.ready()) << windows.err();
    // The window manager publishes the windows once it manages them.
    ASSERT_TRUE(testkit::wait_until([&] { return listed_in_stacking(windows.id("wide")) && listed_in_stacking(own.id); }, 30s));
    ASSERT_TRUE(windows.minimise("hidden"));
    // Vector equality makes the order part of the check: Zeta first, then the two alpha windows
    // with the wide one ahead of the small one.
    std::vector<CaptureWindow> want = {
        {windows.id("untitled"), "Zeta", "", 500, 300},
        {windows.id("wide"), "alpha", "wide one", 640, 400},
        {windows.id("small"), "alpha", "small one", 320, 200},
    };
    // Lives outside the lambda so that the failure message can show the list from the last
    // attempt.
    std::vector<CaptureWindow> got;
    // Minimising reaches _NET_WM_STATE a moment later.
    bool same = testkit::wait_until(
        [&] {
            auto listed = list_shareable_windows();
            // A failed listing counts as not there yet and is retried until the time runs out.
            if (!listed) return false;
            got = *listed;
            return got == want;
        },
        30s);
    EXPECT_TRUE(same) << "got:\n" << describe(got) << "want:\n" << describe(want);

    // With only windows that are left out, the list is empty.
    windows.close();
    // The id comes from `want`, which was filled before the close. `own` is still open at this
    // point, so the empty list below also shows that it is left out.
    ASSERT_TRUE(testkit::wait_until([&] { return !listed_in_stacking(want[0].id); }, 30s));
    auto empty = list_shareable_windows();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(describe(*empty), "");
}

// Needs no X server: DISPLAY is replaced in both blocks, so unlike most tests here it does not ask
// for the rig's display.
TEST(ShareableWindows, WithoutADisplayTheLayerSaysWhy) {
    {
        testkit::ScopedEnv none(testkit::EnvChanges{{"DISPLAY", std::nullopt}});
        auto listed = list_shareable_windows();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), "cannot open the X display: DISPLAY is not set");
    }
    {
        // This time the variable is set but no server is expected behind it, so the message has to
        // name the display instead of calling it unset.
        testkit::ScopedEnv gone(testkit::EnvChanges{{"DISPLAY", ":4999"}});
        auto listed = list_shareable_windows();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), "cannot open the X display \":4999\"");
    }
}

TEST(WindowCapture, AWindowReadsAsItsColour) {
    QUELTO_REQUIRE_DISPLAY();
    testkit::park_pointer();
    // Both sides are odd, so a capture that rounded to even numbers would fail the size check.
    testkit::TestWindows windows(fixture, {"name=blue,class=cap,title=cap,w=401,h=301,rgb=3366cc"});
    ASSERT_TRUE(windows.ready()) << windows.err();
    ASSERT_TRUE(testkit::wait_until([&] { return listed_in_stacking(windows.id("blue")); }, 30s));
    auto x = X11Connection::open();
    ASSERT_TRUE(x) << x.error();
    // Shared by the two lambdas below: `solid` replaces it at each attempt and `seen` describes
    // whatever the last attempt left.
    std::optional<Frame> frame;
    // Raises the window and captures anew each time, beginning with an empty Frame so that pixels
    // of an earlier attempt cannot pass. A failed capture clears the optional, which `seen`
    // reports as no picture.
    auto solid = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        windows.raise("blue");
        frame.emplace();
        if (!(*x)->capture(windows.id("blue"), *frame)) frame.reset();
        if (!frame || frame->width != 401 || frame->height != 301) return false;
        for (std::size_t i = 0; i < frame->rgba.size(); i += 4)
            if (frame->rgba[i] != r || frame->rgba[i + 1] != g || frame->rgba[i + 2] != b || frame->rgba[i + 3] != 255)
                return false;
        return true;
    };
    auto seen = [&] {
        if (!frame) return std::string("no picture");
        std::size_t odd = 0;
        // Walks on while pixels equal the first one. The bound stops on the last pixel, not behind
        // it, so the indexing below stays inside: with three pixels, `odd` goes 0, 4, 8 and ends
        // there.
        while (odd + 4 < frame->rgba.size() && std::equal(frame->rgba.begin() + odd, frame->rgba.begin() + odd + 4, frame->rgba.begin()))
            odd += 4;
        return std::to_string(frame->width) + "x" + std::to_string(frame->height) + " first pixel " +
               std::to_string(frame->rgba[0]) + "," + std::to_string(frame->rgba[1]) + "," + std::to_string(frame->rgba[2]) +
               "; pixel " + std::to_string(odd / 4) + " is " + std::to_string(frame->rgba[odd]) + "," +
               std::to_string(frame->rgba[odd + 1]) + "," + std::to_string(frame->rgba[odd + 2]);
    };
    EXPECT_TRUE(testkit::wait_until([&] { return solid(0x33, 0x66, 0xcc); }, 30s)) << seen();
    // The second colour goes through the same connection, so a capture that kept handing out the
    // first picture would fail.
    ASSERT_TRUE(windows.paint("blue", 0x10e020));
    EXPECT_TRUE(testkit::wait_until([&] { return solid(0x10, 0xe0, 0x20); }, 30s)) << seen();
    Frame none;
    // A window can vanish between being listed and being read, so an id without a window must come
    // back as a plain false.
    EXPECT_FALSE((*x)->capture(0x7ffffff0, none)) << "no such window";
}

TEST(WindowCapture, ADepth16ScreenReadsTheColourRight) {
    testkit::PrivateXvfb server("640x480x16");
    if (!server.up()) GTEST_SKIP() << "Xvfb did not start";
    // X11Connection::open takes no argument and finds its server through DISPLAY, so the variable
    // has to change before the call. The fixture is given the same environment separately.
    testkit::ScopedEnv display(server.env());
    testkit::TestWindows windows(fixture, {"name=w,class=deep,title=deep,w=320,h=200,rgb=3366cc"}, server.env());
    ASSERT_TRUE(windows.ready()) << windows.err();
    auto x = X11Connection::open();
    ASSERT_TRUE(x) << x.error();
    std::optional<Frame> frame;
    frame.emplace();
    ASSERT_TRUE(testkit::wait_until([&] { return (*x)->capture(windows.id("w"), *frame); }, 30s));
    ASSERT_EQ(frame->width, 320u);
    ASSERT_EQ(frame->height, 200u);
    // 5-6-5 bits per channel: within one step of the asked colour.
    for (std::size_t i = 0; i < frame->rgba.size(); i += 4) {
        // Red and blue keep 5 bits, a step of about 8, and green keeps 6, a step of about 4. Red
        // 51, for example, is stored as 51 >> 3 = 6, which stands for about 48.
        ASSERT_NEAR(frame->rgba[i], 0x33, 8) << i;
        ASSERT_NEAR(frame->rgba[i + 1], 0x66, 4) << i;
        ASSERT_NEAR(frame->rgba[i + 2], 0xcc, 8) << i;
        // Alpha is exact because a 5-6-5 pixel has no bits for it; the capture has to fill it in.
        ASSERT_EQ(frame->rgba[i + 3], 255);
    }
    std::cout << "depth 16 reads " << int(frame->rgba[0]) << "," << int(frame->rgba[1]) << "," << int(frame->rgba[2])
              << " for 51,102,204\n";
}

namespace {

// Where a window is put and which part of it the screen shows (window coordinates, exclusive
// ends).
struct Placed {
    const char* what;
    int x, y;
    // The defaults describe an empty rectangle, meaning that no part of the window is shown. Tests
    // that expect the whole window leave them unset and pass a separate rectangle.
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Whether the frame is the window's size, `rgb` inside the shown part and black elsewhere.
std::string mismatch(const Frame& f, std::uint32_t width, std::uint32_t height, std::uint32_t rgb, const Placed& shown) {
    // Size comes first, because the pixel index below relies on the frame having exactly these
    // sides.
    if (f.width != width || f.height != height)
        return "size " + std::to_string(f.width) + "x" + std::to_string(f.height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool inside = x >= shown.left && x < shown.right && y >= shown.top && y < shown.bottom;
            // `rgb` is packed as 0xRRGGBB, so 0x3366cc means 51, 102, 204. Outside the shown part
            // the colour is 0, yet alpha must still be 255.
            const std::uint32_t want = inside ? rgb : 0;
            const std::uint8_t* p = &f.rgba[(std::size_t(y) * width + x) * 4];
            if (p[0] != (want >> 16 & 255) || p[1] != (want >> 8 & 255) || p[2] != (want & 255) || p[3] != 255)
                return "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " + std::to_string(p[0]) + "," +
                       std::to_string(p[1]) + "," + std::to_string(p[2]);
        }
    // An empty string means the picture matches; otherwise the text names the first wrong pixel in
    // row order.
    return "";
}

// Captures until the frame is as wanted; the reason when it never is.
std::string wait_for_picture(X11Connection& x, std::uint32_t id, std::uint32_t width, std::uint32_t height,
                             std::uint32_t rgb, const Placed& shown) {
    Frame f;
    std::string why = "no picture";
    // The result of the wait is not needed: `why` is rewritten at each attempt, so it ends up
    // empty on success and otherwise holds the reason from the last attempt.
    testkit::wait_until(
        [&] {
            why = x.capture(id, f) ? mismatch(f, width, height, rgb, shown) : "no picture";
            return why.empty();
        },
        30s);
    return why;
}

} // namespace

// With Composite (the rig's Xvfb has it, openbox does not composite) the window reads whole
// wherever it is: over each edge, under another window, back from minimised.
TEST(WindowCapture, AWindowReadsWholeOverAnEdgeAndUnderAnother) {
    QUELTO_REQUIRE_DISPLAY();
    testkit::park_pointer();
    testkit::TestWindows windows(fixture, {"name=w,class=edge,title=edge,w=400,h=300,rgb=3366cc",
                                           "name=cover,class=cover,title=cover,w=500,h=400,rgb=c04020"});
    ASSERT_TRUE(windows.ready()) << windows.err();
    ASSERT_TRUE(testkit::wait_until([&] { return listed_in_stacking(windows.id("w")); }, 30s));
    auto x = X11Connection::open();
    ASSERT_TRUE(x) << x.error();
    // Everything below depends on redirection, so the test ends here without it. Shared memory is
    // only expected, since the picture checks remain meaningful either way.
    ASSERT_TRUE((*x)->redirects()) << "the rig's display has Composite";
    EXPECT_TRUE((*x)->shares_memory()) << "a local display shares memory";
    // Covers the full 400 x 300, so no black pixel is tolerated at any of the places.
    const Placed whole{"", 0, 0, 0, 0, 400, 300};
    const std::uint32_t id = windows.id("w");
    const Placed places[] = {
        {"over the right edge", 1701, 100},  {"over the left edge", -150, 100}, {"over the top edge", 300, -120},
        {"over the bottom edge", 300, 900}, {"over a corner", 1800, 1000},    {"back on the screen", 300, 200},
    };
    std::uint32_t colour = 0x102030;
    for (const auto& place : places) {
        ASSERT_TRUE(windows.move("w", place.x, place.y));
        // A new colour at each place, painted after the move, means that a picture left from the
        // previous place cannot pass and that the part beyond the edge has to be current as well.
        colour += 0x203010;
        ASSERT_TRUE(windows.paint("w", colour));
        EXPECT_EQ(wait_for_picture(**x, id, 400, 300, colour, whole), "") << place.what;
    }
    // Under another window: still its own pixels, neither black nor the other window's.
    ASSERT_TRUE(windows.move("cover", 250, 150));
    ASSERT_TRUE(windows.raise("cover"));
    // Raising takes effect through the window manager, so the test waits until the cover is the
    // last entry, the top of the stacking order.
    ASSERT_TRUE(testkit::wait_until([&] {
        auto ids = (*x)->client_windows(false);
        return ids && !ids->empty() && ids->back() == windows.id("cover");
    }, 30s));
    // Painted only once it is covered, so a picture kept from before does not match.
    ASSERT_TRUE(windows.paint("w", 0x22aa44));
    EXPECT_EQ(wait_for_picture(**x, id, 400, 300, 0x22aa44, whole), "") << "covered";
    // Minimised it cannot be read; restored it reads again, painted while it was away.
    ASSERT_TRUE(windows.minimise("w"));
    Frame f;
    // Minimising also takes a moment, so captures may still succeed at first; the wait runs until
    // one is refused.
    EXPECT_TRUE(testkit::wait_until([&] { return !(*x)->capture(id, f); }, 30s)) << "read while minimised";
    ASSERT_TRUE(windows.paint("w", 0x8844ee));
    ASSERT_TRUE(windows.restore("w"));
    EXPECT_EQ(wait_for_picture(**x, id, 400, 300, 0x8844ee, whole), "") << "restored";
}

// Without Composite the part on the screen is read and the rest is black, at the window's size.
TEST(WindowCapture, WithoutCompositeTheOnScreenPartIsReadAndTheRestIsBlack) {
    testkit::PrivateXvfb server("1920x1080x24", {"-extension", "Composite"});
    if (!server.up()) GTEST_SKIP() << "Xvfb did not start";
    testkit::ScopedEnv display(server.env());
    testkit::TestWindows windows(fixture, {"name=w,class=edge,title=edge,w=400,h=300,rgb=3366cc"}, server.env());
    ASSERT_TRUE(windows.ready()) << windows.err();
    auto x = X11Connection::open();
    ASSERT_TRUE(x) << x.error();
    // With redirection the hidden parts would be read as well, and the black areas expected below
    // would be wrong.
    ASSERT_FALSE((*x)->redirects());
    // The shown parts follow from the 1920 x 1080 screen: at x = 1701 there are 1920 - 1701 = 219
    // columns left, at x = -150 the first visible column is 150, and at y = 900 there are 180
    // rows. Wholly off the screen, the capture must still succeed and give a black frame of full
    // size.
    const Placed places[] = {
        {"on the screen", 100, 100, 0, 0, 400, 300},
        {"over the right edge", 1701, 100, 0, 0, 219, 300},
        {"over the left edge", -150, 100, 150, 0, 400, 300},
        {"over the top edge", 100, -120, 0, 120, 400, 300},
        {"over the bottom edge", 100, 900, 0, 0, 400, 180},
        {"over a corner", 1800, 1000, 0, 0, 120, 80},
        {"off the screen", 2000, 100, 0, 0, 0, 0},
    };
    for (const auto& place : places) {
        ASSERT_TRUE(windows.move("w", place.x, place.y));
        // No repaint is needed between places: each one shows a different rectangle, so the
        // picture from the previous place does not match.
        EXPECT_EQ(wait_for_picture(**x, windows.id("w"), 400, 300, 0x3366cc, place), "") << place.what;
    }
}

// On the rig's two-screen Xorg: on the second screen, across both, and over the second
// screen's edges where no screen shows it.
TEST(WindowCapture, AWindowReadsWholeOnASecondScreenAndAcrossTwo) {
    const char* screens = std::getenv("QUELTO_RIG_SCREENS_DISPLAY");
    if (!screens || !*screens) GTEST_SKIP() << "no multi-monitor display (QUELTO_RIG_SCREENS_DISPLAY)";
    const std::map<std::string, std::string> on{{"DISPLAY", screens}};
    // The result of each xrandr call is ignored, since adding a mode that is already there may
    // fail. What counts is whether the monitor list shows DUMMY1 at 800 wide, and that is checked
    // once more after the wait.
    testkit::wait_until([&] {
        testkit::run({"xrandr", "--addmode", "DUMMY1", "800x600"}, on);
        testkit::run({"xrandr", "--output", "DUMMY1", "--mode", "800x600", "--right-of", "DUMMY0"}, on);
        return testkit::run({"xrandr", "--listmonitors"}, on).out.find("DUMMY1 800/") != std::string::npos;
    }, 10s);
    ASSERT_NE(testkit::run({"xrandr", "--listmonitors"}, on).out.find("DUMMY1 800/"), std::string::npos);
    // Switches the second output off again even when an assertion leaves the test early. Declared
    // before the windows and the connection, it is destroyed after them, and it carries its own
    // environment so it does not depend on the changed DISPLAY.
    struct Alone {
        std::map<std::string, std::string> on;
        ~Alone() { testkit::run({"xrandr", "--output", "DUMMY1", "--off"}, on); }
    } alone{on};
    testkit::ScopedEnv display(testkit::EnvChanges{{"DISPLAY", screens}});
    testkit::TestWindows windows(fixture, {"name=w,class=two,title=two,w=400,h=300,rgb=3366cc"},
                                 testkit::EnvChanges{{"DISPLAY", screens}});
    ASSERT_TRUE(windows.ready()) << windows.err();
    auto x = X11Connection::open();
    ASSERT_TRUE(x) << x.error();
    const Placed whole{"", 0, 0, 0, 0, 400, 300};
    // DUMMY1 is 600 rows high, so a window at y = 500 with 300 rows reaches 200 rows below it,
    // where no screen shows it.
    const Placed places[] = {
        {"on the second screen", 2100, 100}, {"across both screens", 1700, 100}, {"below the second screen", 2200, 500},
        {"over the second screen's right edge", 2500, 100},
    };
    std::uint32_t colour = 0x3366cc;
    for (const auto& place : places) {
        ASSERT_TRUE(windows.move("w", place.x, place.y));
        // Flips one bit in each channel, so the colour alternates between 0x73268c and 0x3366cc
        // and differs from that of the place before.
        colour ^= 0x404040;
        ASSERT_TRUE(windows.paint("w", colour));
        EXPECT_EQ(wait_for_picture(**x, windows.id("w"), 400, 300, colour, whole), "") << place.what;
    }
}
