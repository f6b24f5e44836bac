// Window geometry across "runs" under the rig's Xvfb and openbox: one keeper saves, a new
// keeper restores onto a new window.
#include "gtk_spin.h"
#include "desktop/gtk/window_state_gtk.h"

#include "testing/rig.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using desktop::WindowGeometry;

bool kept(std::string_view label) { return label == "main" || label == "recorder"; }

struct Shown {
    int x = 0, y = 0, width = 0, height = 0;
    bool maximized = false;
    bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << s.width << "x" << s.height << "+" << s.x << "+" << s.y << (s.maximized ? " maximized" : "");
}

Shown shown(GtkWindow* w) {
    Shown s;
    gtk_window_get_position(w, &s.x, &s.y);
    gtk_window_get_size(w, &s.width, &s.height);
    s.maximized = gtk_window_is_maximized(w);
    return s;
}

class WindowStateGtk : public ::testing::Test {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_DISPLAY();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    void TearDown() override {
        for (auto* w : m_windows) gtk_widget_destroy(GTK_WIDGET(w));
        spin_settled();
    }

    GtkWindow* new_window() {
        auto* w = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        m_windows.push_back(w);
        return w;
    }
    void destroy(GtkWindow* w) {
        std::erase(m_windows, w);
        gtk_widget_destroy(GTK_WIDGET(w));
        spin_settled();
    }
    // A new window labelled "main", tracked, that asks for this geometry; not shown yet.
    GtkWindow* tracked_main(desktop::WindowStateKeeper& keeper, int x, int y, int width, int height) {
        auto* w = new_window();
        keeper.track(w, "main");
        gtk_window_move(w, x, y);
        gtk_window_resize(w, width, height);
        return w;
    }
    bool wait_maximized(GtkWindow* w) {
        bool maximized = spin_until([&] { return gtk_window_is_maximized(w); }, 30s);
        spin_settled(); // the keeper hears of it when the state event is handled
        return maximized;
    }
    // Waits until the window shows this geometry; reports what it shows otherwise.
    void expect_shown(GtkWindow* w, Shown want) {
        bool ok = spin_until([&] { return shown(w) == want; }, 30s);
        EXPECT_TRUE(ok) << "wanted " << want << ", shown " << shown(w);
        spin_settled(); // the position is asked of the server: its configure events may still wait
    }

    testkit::TempDir m_dir;
    std::filesystem::path m_file = m_dir / ".window-state.json";
    std::vector<GtkWindow*> m_windows;
};

TEST_F(WindowStateGtk, SizeAndPositionComeBack) {
    {
        desktop::WindowStateKeeper keeper(m_file, kept);
        auto* w = tracked_main(keeper, 100, 120, 640, 480);
        gtk_widget_show(GTK_WIDGET(w));
        expect_shown(w, {100, 120, 640, 480, false});
        gtk_window_move(w, 210, 160);
        gtk_window_resize(w, 700, 500);
        expect_shown(w, {210, 160, 700, 500, false});
        ASSERT_EQ(keeper.save(), std::nullopt);
        destroy(w);
    }
    EXPECT_EQ(desktop::read_window_states(m_file), (desktop::WindowStates{{"main", {210, 160, 700, 500, false}}}));

    desktop::WindowStateKeeper keeper(m_file, kept);
    auto* w = new_window();
    keeper.track(w, "main");
    gtk_widget_show(GTK_WIDGET(w));
    expect_shown(w, {210, 160, 700, 500, false});
}

TEST_F(WindowStateGtk, MaximizedComesBackAndUnmaximizesToTheNormalGeometry) {
    {
        desktop::WindowStateKeeper keeper(m_file, kept);
        auto* w = tracked_main(keeper, 150, 160, 700, 500);
        gtk_widget_show(GTK_WIDGET(w));
        expect_shown(w, {150, 160, 700, 500, false});
        // Maximized sooner, the keeper would have only a guess at the normal geometry: the
        // window manager's report of where it put the window may not have been handled yet.
        ASSERT_TRUE(spin_until([&] { return keeper.states().contains("main"); }, 30s));
        gtk_window_maximize(w);
        ASSERT_TRUE(wait_maximized(w));
        ASSERT_EQ(keeper.save(), std::nullopt);
        destroy(w);
    }
    EXPECT_EQ(desktop::read_window_states(m_file), (desktop::WindowStates{{"main", {150, 160, 700, 500, true}}}));

    desktop::WindowStateKeeper keeper(m_file, kept);
    auto* w = new_window();
    keeper.track(w, "main");
    gtk_widget_show(GTK_WIDGET(w));
    ASSERT_TRUE(wait_maximized(w));
    gtk_window_unmaximize(w);
    expect_shown(w, {150, 160, 700, 500, false});
    ASSERT_EQ(keeper.save(), std::nullopt);
    EXPECT_EQ(desktop::read_window_states(m_file), (desktop::WindowStates{{"main", {150, 160, 700, 500, false}}}));
}

// Maximized moments after it first shows, before a normal geometry settled: what is kept as
// the normal geometry is where the window manager placed the window (where it returns on
// unmaximizing), never the position the window reported before it was placed.
TEST_F(WindowStateGtk, MaximizedRightAfterShowingKeepsWhereTheWindowWasPlaced) {
    desktop::WindowStateKeeper keeper(m_file, kept);
    auto* w = tracked_main(keeper, 150, 160, 700, 500);
    gtk_widget_show(GTK_WIDGET(w));
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }, 30s));
    gtk_window_maximize(w);
    ASSERT_TRUE(wait_maximized(w));
    ASSERT_EQ(keeper.save(), std::nullopt);
    const auto saved = desktop::read_window_states(m_file);
    ASSERT_TRUE(saved.contains("main"));
    gtk_window_unmaximize(w);
    expect_shown(w, {150, 160, 700, 500, false});
    EXPECT_EQ(saved.at("main"), (WindowGeometry{150, 160, 700, 500, true}));
}

// Shown maximized, the window never reports a normal geometry: what it asked for is kept.
TEST_F(WindowStateGtk, MaximizedBeforeShowingKeepsTheRequestedGeometry) {
    desktop::WindowStateKeeper keeper(m_file, kept);
    auto* w = tracked_main(keeper, 150, 160, 700, 500);
    gtk_window_maximize(w);
    gtk_widget_show(GTK_WIDGET(w));
    ASSERT_TRUE(wait_maximized(w));
    ASSERT_EQ(keeper.save(), std::nullopt);
    EXPECT_EQ(desktop::read_window_states(m_file), (desktop::WindowStates{{"main", {150, 160, 700, 500, true}}}));
}

// The position kept is the one GTK gives and takes for the window's gravity, whichever
// report of the window manager it came from.
TEST_F(WindowStateGtk, AWindowAnchoredBottomRightKeepsItsOwnPosition) {
    desktop::WindowStateKeeper keeper(m_file, kept);
    auto* w = new_window();
    gtk_window_set_gravity(w, GDK_GRAVITY_SOUTH_EAST);
    keeper.track(w, "recorder");
    gtk_window_move(w, 1500, 900);
    gtk_window_resize(w, 320, 96);
    gtk_widget_show(GTK_WIDGET(w));
    expect_shown(w, {1500, 900, 320, 96, false});
    ASSERT_TRUE(spin_until([&] { return keeper.states().contains("recorder"); }, 30s));
    EXPECT_EQ(keeper.states().at("recorder"), (WindowGeometry{1500, 900, 320, 96, false}));
}

TEST_F(WindowStateGtk, OnlyChosenLabelsAreKeptAndClosedWindowsKeepTheirEntry) {
    desktop::WindowStates before{{"stage-1", {10, 10, 300, 300, false}}, {"recorder", {40, 50, 320, 96, false}}};
    ASSERT_EQ(desktop::write_window_states(m_file, before), std::nullopt);

    desktop::WindowStateKeeper keeper(m_file, kept);
    auto* stage = new_window();
    keeper.track(stage, "stage-1");
    gtk_window_resize(stage, 200, 150);
    gtk_window_move(stage, 400, 300);
    gtk_widget_show(GTK_WIDGET(stage));
    expect_shown(stage, {400, 300, 200, 150, false}); // nothing applied

    auto* recorder = new_window();
    keeper.track(recorder, "recorder");
    gtk_widget_show(GTK_WIDGET(recorder));
    expect_shown(recorder, {40, 50, 320, 96, false});
    gtk_window_move(recorder, 60, 70);
    expect_shown(recorder, {60, 70, 320, 96, false});
    destroy(recorder);

    ASSERT_EQ(keeper.save(), std::nullopt);
    EXPECT_EQ(desktop::read_window_states(m_file), (desktop::WindowStates{{"recorder", {60, 70, 320, 96, false}}}));
}

TEST_F(WindowStateGtk, APositionOnNoMonitorIsNotApplied) {
    ASSERT_EQ(desktop::write_window_states(m_file, {{"main", {6000, 4000, 500, 400, false}}}), std::nullopt);
    desktop::WindowStateKeeper keeper(m_file, kept);
    auto* w = new_window();
    keeper.track(w, "main");
    gtk_widget_show(GTK_WIDGET(w));
    ASSERT_TRUE(spin_until([&] { return shown(w).width == 500 && shown(w).height == 400; }, 30s));
    auto s = shown(w);
    EXPECT_LT(s.x, 1920);
    EXPECT_LT(s.y, 1080);
}

} // namespace
