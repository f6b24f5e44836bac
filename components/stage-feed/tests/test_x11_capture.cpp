// The capture layer on the rig's Xvfb with openbox, with windows of the test fixture: the
// shareable list exactly as the page receives it, the picture of a window, and a depth-16
// screen of the test's own.
#include "stage_feed/x11_capture.h"
#include "testing/rig.h"
#include "testing/test_windows.h"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <iostream>

using namespace stage_feed;
using namespace std::chrono_literals;

namespace {

const std::string fixture = QUELTO_TEST_WINDOWS;

std::string describe(const std::vector<CaptureWindow>& list) {
    std::string out;
    for (const auto& w : list)
        out += std::to_string(w.id) + " \"" + w.app + "\" \"" + w.title + "\" " + std::to_string(w.width) + "x" +
               std::to_string(w.height) + "\n";
    return out;
}

// A window of this process, with its own _NET_WM_PID: never listed.
struct OwnWindow {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t id = 0;
    OwnWindow() {
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 0, 0, 500, 400, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        const char cls[] = "own\0Own";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof cls, cls);
        auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
        std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, a->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        std::free(a);
        xcb_map_window(c, id);
        xcb_flush(c);
    }
    ~OwnWindow() { xcb_disconnect(c); }
};

bool listed_in_stacking(std::uint32_t id) {
    auto x = X11Connection::open();
    if (!x) return false;
    auto ids = (*x)->client_windows(false);
    return ids && std::find(ids->begin(), ids->end(), id) != ids->end();
}

} // namespace

TEST(ShareableWindows, TheExactListForASetOfWindows) {
    QUELTO_REQUIRE_DISPLAY();
    OwnWindow own;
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
    std::vector<CaptureWindow> want = {
        {windows.id("untitled"), "Zeta", "", 500, 300},
        {windows.id("wide"), "alpha", "wide one", 640, 400},
        {windows.id("small"), "alpha", "small one", 320, 200},
    };
    std::vector<CaptureWindow> got;
    // Minimising reaches _NET_WM_STATE a moment later.
    bool same = testkit::wait_until(
        [&] {
            auto listed = list_shareable_windows();
            if (!listed) return false;
            got = *listed;
            return got == want;
        },
        30s);
    EXPECT_TRUE(same) << "got:\n" << describe(got) << "want:\n" << describe(want);

    // With only windows that are left out, the list is empty.
    windows.close();
    ASSERT_TRUE(testkit::wait_until([&] { return !listed_in_stacking(want[0].id); }, 30s));
    auto empty = list_shareable_windows();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(describe(*empty), "");
}

TEST(ShareableWindows, WithoutADisplayTheLayerSaysWhy) {
    {
        testkit::ScopedEnv none(testkit::EnvChanges{{"DISPLAY", std::nullopt}});
        auto listed = list_shareable_windows();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), "cannot open the X display: DISPLAY is not set");
    }
    {
        testkit::ScopedEnv gone(testkit::EnvChanges{{"DISPLAY", ":4999"}});
        auto listed = list_shareable_windows();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), "cannot open the X display \":4999\"");
    }
}

TEST(WindowCapture, AWindowReadsAsItsColour) {
    QUELTO_REQUIRE_DISPLAY();
    testkit::park_pointer();
    testkit::TestWindows windows(fixture, {"name=blue,class=cap,title=cap,w=401,h=301,rgb=3366cc"});
    ASSERT_TRUE(windows.ready()) << windows.err();
    ASSERT_TRUE(testkit::wait_until([&] { return listed_in_stacking(windows.id("blue")); }, 30s));
    auto x = X11Connection::open();
    ASSERT_TRUE(x) << x.error();
    std::optional<Frame> frame;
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
        while (odd + 4 < frame->rgba.size() && std::equal(frame->rgba.begin() + odd, frame->rgba.begin() + odd + 4, frame->rgba.begin()))
            odd += 4;
        return std::to_string(frame->width) + "x" + std::to_string(frame->height) + " first pixel " +
               std::to_string(frame->rgba[0]) + "," + std::to_string(frame->rgba[1]) + "," + std::to_string(frame->rgba[2]) +
               "; pixel " + std::to_string(odd / 4) + " is " + std::to_string(frame->rgba[odd]) + "," +
               std::to_string(frame->rgba[odd + 1]) + "," + std::to_string(frame->rgba[odd + 2]);
    };
    EXPECT_TRUE(testkit::wait_until([&] { return solid(0x33, 0x66, 0xcc); }, 30s)) << seen();
    ASSERT_TRUE(windows.paint("blue", 0x10e020));
    EXPECT_TRUE(testkit::wait_until([&] { return solid(0x10, 0xe0, 0x20); }, 30s)) << seen();
    Frame none;
    EXPECT_FALSE((*x)->capture(0x7ffffff0, none)) << "no such window";
}

TEST(WindowCapture, ADepth16ScreenReadsTheColourRight) {
    testkit::PrivateXvfb server("640x480x16");
    if (!server.up()) GTEST_SKIP() << "Xvfb did not start";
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
        ASSERT_NEAR(frame->rgba[i], 0x33, 8) << i;
        ASSERT_NEAR(frame->rgba[i + 1], 0x66, 4) << i;
        ASSERT_NEAR(frame->rgba[i + 2], 0xcc, 8) << i;
        ASSERT_EQ(frame->rgba[i + 3], 255);
    }
    std::cout << "depth 16 reads " << int(frame->rgba[0]) << "," << int(frame->rgba[1]) << "," << int(frame->rgba[2])
              << " for 51,102,204\n";
}
