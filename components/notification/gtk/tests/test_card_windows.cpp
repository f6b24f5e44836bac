// Card windows under the rig's X server and window manager: geometry read back with xwininfo,
// hints with xprop, clicks and window closes through xdotool, pixels from screenshots.
#include "notification/gtk/card_windows.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "notification/callbacks.h"
#include "notification/component.h"
#include "notification/gtk/card_icons.h"
#include "notification/gtk/tests/card_widgets.h"
#include "resources/assets.h"
#include "testing/rig.h"
#include "runtime/main_loop.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls a condition while turning the GTK main loop, and returns false once the timeout has
// passed. The condition is tested first, so one that already holds returns without running any
// event. A condition that is always false makes it a timed run of the loop, as TearDown uses it.
bool spin_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 20s) {
    auto end = Clock::now() + timeout;
    while (!ready()) {
        if (Clock::now() > end) return false;
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        // Neither iteration blocks, so the deadline is still checked when no event comes; the
        // short sleep keeps the wait from using a whole core.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Runs a command while the main loop keeps going (the windows must answer the X server).
testkit::CommandResult run_spinning(const std::vector<std::string>& argv) {
    // The command runs on another thread with its own copy of the arguments. Should the 30 s pass,
    // get() still waits for it, but the loop no longer turns.
    auto result = std::async(std::launch::async, [argv] { return testkit::run(argv); });
    spin_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 30s);
    return result.get();
}

// One callback as it arrived. The code tells which callback it was (see SetUp), and the time is
// taken inside the callback, so later polling does not distort the measured durations.
struct Answer {
    int code;
    std::string id;
    Clock::time_point at;
};

// The defaults match no expected place, and viewable stays false when xwininfo finds no such
// window. The tests rely on that to see that a window has gone.
struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
    bool viewable = false;
};

// Nothing for window 0 (a card that never showed): `xwininfo -id 0` would wait for a click.
Geometry geometry(unsigned long xid) {
    if (xid == 0) return {};
    auto r = testkit::run({"xwininfo", "-id", std::to_string(xid)});
    Geometry g;
    // Takes the first number after the label, or -1 without a match. The match is case sensitive,
    // so "Width" does not pick up xwininfo's "Border width" line.
    auto number = [&](const char* name) {
        std::smatch m;
        std::regex re(std::string(name) + R"(:\s+(-?\d+))");
        return std::regex_search(r.out, m, re) ? std::stoi(m[1]) : -1;
    };
    g.x = number("Absolute upper-left X");
    g.y = number("Absolute upper-left Y");
    g.width = number("Width");
    g.height = number("Height");
    g.viewable = r.out.find("IsViewable") != std::string::npos;
    return g;
}

void dump(GtkWidget* w, int depth) {
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    int min = 0, nat = 0;
    gtk_widget_get_preferred_height(w, &min, &nat);
    std::printf("%*s%s y=%d h=%d min=%d nat=%d\n", depth * 2, "", G_OBJECT_TYPE_NAME(w), a.y, a.height, min, nat);
    if (!GTK_IS_CONTAINER(w)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = children; l; l = l->next) dump(GTK_WIDGET(l->data), depth + 1);
    g_list_free(children);
}

// Out of the cards' way. Without --sync: that waits for a motion, and there is none when the
// pointer is already there.
void park_pointer() { testkit::run({"xdotool", "mousemove", "5", "1000"}); }

// Gives a test a card component on the real GTK windows and records the answers that come back. A
// typical test shows a card, acts on it through the X server, then spins the loop until the answer
// or the window's end is seen.
class CardWindows : public ::testing::Test {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_DISPLAY();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        // Makes this thread the owner of the default context that spin_until iterates; TearDown
        // releases it again.
        ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
        qrt::mark_main_thread();
        qcard::add_program_icon(resources::default_window_icon(), resources::default_window_icon_size);
        // Builds a callback that files its id under a fixed code: 0 action button, 1 card pressed,
        // 2 closed, 3 timed out, 4 footer button. ClickCase and the tests' assertions use the same
        // numbers.
        auto record = [this](int code) {
            return [this, code](const std::string& id) {
                std::lock_guard lock(m_mutex);
                m_answers.push_back({code, id, Clock::now()});
            };
        };
        qcard::set_on_action(record(0));
        qcard::set_on_pressed(record(1));
        qcard::set_on_closed(record(2));
        qcard::set_on_timed_out(record(3));
        qcard::set_on_footer(record(4));
        park_pointer();
        // Set last, because googletest calls TearDown even after a skipped or failed SetUp, and
        // releasing a context that was not acquired would be an error.
        m_acquired = true;
    }
    void TearDown() override {
        if (!m_acquired) return;
        qcard::close_all_cards();
        spin_until([] { return false; }, 300ms); // let closed windows go
        park_pointer();
        g_main_context_release(g_main_context_default());
    }

    // Returns a copy made under the lock, so callers can index it while callbacks go on adding
    // answers.
    std::vector<Answer> answers() {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }

    // Without a timeout set here, a test that wants a countdown sets its own. The footer changes
    // the card's height from 64 to 92 and so the step to the next card.
    static qcard::CardNotification card(std::string id, bool footer = false) {
        qcard::CardNotification n;
        n.id = id;
        n.title = "Title " + id;
        n.message = "Message " + id;
        n.action_label = "Go";
        if (footer) n.footer = qcard::CardFooter{qcard::SymbolName{"sparkles"}, "Footer text", "More"};
        return n;
    }

    // Shows a card and waits until the X server shows its window (GTK calls it mapped as soon as
    // it asked; the window manager maps it later, on a loaded machine much later): a window that
    // is not viewable yet cannot be told from one that closed. 0 (and a failure) when it never is.
    unsigned long show(const qcard::CardNotification& n) {
        m_cards.show_notification(n);
        std::string key = qcard::card_key(n);
        unsigned long id = 0;
        EXPECT_TRUE(spin_until([&] {
            GtkWindow* w = qcard::open_card_window(key);
            // The window has no X id to read before it is realized, so this check comes before
            // GDK_WINDOW_XID.
            if (!w || !gtk_widget_get_mapped(GTK_WIDGET(w))) return false;
            id = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w)));
            return geometry(id).viewable;
        })) << "card " << key << " never showed";
        return id;
    }

    static bool at(unsigned long xid, int x, int y) {
        auto g = geometry(xid);
        return g.viewable && g.x == x && g.y == y;
    }


    // Root coordinates of a point inside a widget (dx, dy from its top-left; -1 for the centre).
    static std::pair<int, int> root_point(GtkWidget* widget, int dx = -1, int dy = -1) {
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        int wx = 0, wy = 0, ox = 0, oy = 0;
        // First from the widget to its toplevel, then from the toplevel to the screen: with the
        // window at (1536, 15), the point (180, 40) in it becomes (1716, 55).
        gtk_widget_translate_coordinates(widget, top, dx < 0 ? a.width / 2 : dx, dy < 0 ? a.height / 2 : dy, &wx, &wy);
        gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
        return {ox + wx, oy + wy};
    }

    // A failed assertion here leaves only this function, so callers still wait for the effect of
    // the click themselves.
    void click_at(std::pair<int, int> p) {
        auto r = run_spinning({"xdotool", "mousemove", "--sync", std::to_string(p.first), std::to_string(p.second),
                               "click", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The command's status is not checked: callers wait for the close button to appear or vanish,
    // which shows that the card noticed the pointer.
    void hover(std::pair<int, int> p) {
        run_spinning({"xdotool", "mousemove", "--sync", std::to_string(p.first), std::to_string(p.second)});
    }

    // Shows cards through the component, not through create_notification_window, so its handling
    // of ids and answers is under test too.
    qcard::CardComponent m_cards{qcard::gtk_card_windows()};
    std::mutex m_mutex;
    std::vector<Answer> m_answers;
    bool m_acquired = false;
};

// Covers the first card's place and window manager hints, then a second card that expands when
// pressed. On a screen 1920 px wide, 1536 + 360 = 1896 leaves 24 px at the right.
TEST_F(CardWindows, FirstCardSizeHintsAndPlace) {
    auto xid = show(card("one"));
    ASSERT_TRUE(spin_until([&] { return at(xid, 1536, 15); })) << geometry(xid).x << "," << geometry(xid).y;
    auto g = geometry(xid);
    EXPECT_EQ(g.width, 360);
    EXPECT_EQ(g.height, 64);
    auto props = testkit::run({"xprop", "-id", std::to_string(xid)}).out;
    EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_NOTIFICATION"), std::string::npos) << props;
    for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_NE(props.find(state), std::string::npos) << state << "\n" << props;
    EXPECT_NE(props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << props; // sticky
    GtkWidget* window = GTK_WIDGET(qcard::open_card_window("one"));
    EXPECT_FALSE(find_class(window, "notification-footer"));
    // The hidden button is still a child of the card, so find_class finds it.
    EXPECT_FALSE(gtk_widget_get_visible(find_class(window, "close-button"))); // shown only on hover

    auto expanded = card("expanded");
    expanded.invite = qcard::InviteDetails{"Planning", "Europe/Berlin", std::nullopt};
    auto big = show(expanded);
    // The next card starts 74 px lower: 64 for the compact card above and a gap of 10.
    ASSERT_TRUE(spin_until([&] { return at(big, 1536, 15 + 74); })); // in place before it is pressed
    GtkWidget* big_window = GTK_WIDGET(qcard::open_card_window("expanded"));
    // Pressing expands it. On a loaded machine a press can come before the window takes the
    // pointer: press again until it grows (a press on the expanded view does nothing).
    auto expanded_in_place = [&] { auto g = geometry(big); return g.height == 380 && g.y == 15 + 74; };
    bool grown = false;
    for (int i = 0; i < 5 && !grown; ++i) {
        click_at(root_point(find_class(big_window, "notification-title")));
        // Up to five tries of 4 s. Height and place are checked together, since the card must grow
        // downwards without leaving its slot.
        grown = spin_until(expanded_in_place, 4s);
    }
    auto g2 = geometry(big);
    ASSERT_TRUE(grown) << answers().size() << " answers; at " << g2.x << "," << g2.y << " " << g2.width << "x" << g2.height;
    EXPECT_EQ(geometry(big).width, 360);
    // Pressing a card that carries an invite switches its view and gives no answer, whereas
    // CardClicks expects code 1 from a plain card.
    EXPECT_TRUE(answers().empty());
}

// Checks that cards start below a reserved strip, and that closing the middle one moves the card
// below up at once while the closed window stays a little longer.
TEST_F(CardWindows, ColumnUnderStrutClosesMiddleAtOnceAndLingers) {
    // A dock window reserving 32 pixels at the top of the screen.
    GtkWidget* dock = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_type_hint(GTK_WINDOW(dock), GDK_WINDOW_TYPE_HINT_DOCK);
    gtk_window_set_default_size(GTK_WINDOW(dock), 1920, 32);
    gtk_window_move(GTK_WINDOW(dock), 0, 0);
    // Realizing creates the X window without showing it, so the strut properties are already in
    // place when the window manager first sees it.
    gtk_widget_realize(dock);
    GdkWindow* gdk_dock = gtk_widget_get_window(dock);
    // Entry 2 reserves 32 px at the top, and entries 8 and 9 give its span, 0 to 1919. The array
    // must be gulong: format 32 properties are passed as C longs, even where those are 64 bits
    // wide.
    gulong strut[12] = {0, 0, 32, 0, 0, 0, 0, 0, 0, 1919, 0, 0};
    gdk_property_change(gdk_dock, gdk_atom_intern("_NET_WM_STRUT_PARTIAL", FALSE), gdk_atom_intern("CARDINAL", FALSE), 32,
                        GDK_PROP_MODE_REPLACE, reinterpret_cast<guchar*>(strut), 12);
    // The older property takes just the first four entries of the same array.
    gdk_property_change(gdk_dock, gdk_atom_intern("_NET_WM_STRUT", FALSE), gdk_atom_intern("CARDINAL", FALSE), 32,
                        GDK_PROP_MODE_REPLACE, reinterpret_cast<guchar*>(strut), 4);
    gtk_widget_show(dock);
    // 32 + 15 = 47. Cards are shown only after the work area has changed, or the first one would
    // be placed by the old one.
    ASSERT_TRUE(spin_until([] { auto p = qcard::card_position(0); return p && p->second == 47; }))
        << "the window manager did not take the strut";

    unsigned long xids[3];
    const char* keys[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) xids[i] = show(card(keys[i], true));
    // The step is 92 + 10 = 102, giving 47, 149 and 251. It stays so even when the theme makes the
    // windows slightly higher than 92.
    ASSERT_TRUE(spin_until([&] { return at(xids[0], 1536, 47) && at(xids[1], 1536, 149) && at(xids[2], 1536, 251); }));
    // 92 high, unless the theme's content needs more (this rig's button borders round up).
    int needed = 0;
    gtk_widget_get_preferred_height(gtk_bin_get_child(GTK_BIN(qcard::open_card_window("a"))), &needed, nullptr);
    std::printf("footer card: content needs %d px\n", needed);
    EXPECT_EQ(geometry(xids[0]).height, std::max(92, needed));
    // At 94 px a card still leaves 8 px free before the next one.
    EXPECT_LE(needed, 94);

    GtkWidget* middle = GTK_WIDGET(qcard::open_card_window("b"));
    // Keeps the widget object alive after its card is closed, so that its sensitivity can still be
    // read below.
    g_object_ref(middle);
    hover(root_point(find_class(middle, "notification-card"), 180, 40));
    GtkWidget* close = find_class(middle, "close-button");
    // The close button can only be clicked once the hover has made it visible.
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(close); }));
    click_at(root_point(close));
    ASSERT_TRUE(spin_until([&] { return !answers().empty(); }));
    auto clicked = answers()[0].at; // the card closed then, and the column's moves were asked for
    // The main loop stands still while the window manager moves the card below up, so the closed
    // card's linger (a timer of this loop) cannot end before: a loaded window manager can take
    // longer than the linger.
    gdk_display_flush(gdk_display_get_default());
    // This wait does not turn the main loop, unlike spin_until. Reading the geometry still works,
    // because xwininfo asks the X server and not this program.
    ASSERT_TRUE(testkit::wait_until([&] { return at(xids[2], 1536, 149); }, 20s));
    EXPECT_TRUE(geometry(xids[1]).viewable) << "the closed card lingers";
    // A lingering card is insensitive, so a second press on it cannot give another answer.
    EXPECT_FALSE(gtk_widget_get_sensitive(middle));
    // The loop turns again from here, which lets the linger timer fire and the window go.
    ASSERT_TRUE(spin_until([&] { return !geometry(xids[1]).viewable; }));
    auto linger = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked);
    std::printf("closed card lingered about %lld ms\n", static_cast<long long>(linger.count()));
    // Only a lower bound: the loop stood still for a while, so the measured time can be much
    // longer than the linger itself.
    EXPECT_GE(linger, 190ms);
    g_object_unref(middle);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].code, 2);
    EXPECT_EQ(answers()[0].id, "b");
    EXPECT_EQ(qcard::open_card_keys(), (std::vector<std::string>{"a", "c"}));
    // Gives the reserved strip back, as other tests expect the first card at y = 15.
    gtk_widget_destroy(dock);
}

struct ClickCase {
    const char* label;
    const char* style_class; // what is clicked
    int code;
};
// Found by googletest through the argument's type; it prints the label where the struct's raw
// bytes would appear otherwise.
void PrintTo(const ClickCase& c, std::ostream* os) { *os << c.label; }
class CardClicks : public CardWindows, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(CardClicks, GiveTheirAnswerOnceAndClose) {
    // An id of its own: the cases share one process, and a repeated id is held back a minute.
    const std::string id = std::string("k ") + GetParam().label;
    auto xid = show(card(id, true));
    // show() reports a card that never appeared but does not end the test, so it stops here before
    // the widgets are looked up.
    ASSERT_NE(xid, 0u);
    ASSERT_TRUE(spin_until([&] { return at(xid, 1536, 15); }));
    GtkWidget* window = GTK_WIDGET(qcard::open_card_window(id));
    GtkWidget* target = find_class(window, GetParam().style_class);
    ASSERT_TRUE(target);
    // Only this target starts hidden; a hidden widget would take no click.
    if (std::string(GetParam().style_class) == "close-button") {
        hover(root_point(find_class(window, "notification-card"), 180, 40));
        ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(target); }));
    }
    click_at(root_point(target));
    // Waits for the window to go as well as for the answer, so a second answer given during the
    // linger would be counted below.
    ASSERT_TRUE(spin_until([&] { return !answers().empty() && !geometry(xid).viewable; }));
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].code, GetParam().code);
    EXPECT_EQ(answers()[0].id, id);
    EXPECT_TRUE(qcard::open_card_keys().empty());
}

// Code 3 is missing because no click leads to it. The title stands for the card area: a press on
// it reaches the card and counts as pressing the card.
INSTANTIATE_TEST_SUITE_P(Cases, CardClicks,
                         ::testing::Values(ClickCase{"main button", "action-button", 0},
                                           ClickCase{"card area", "notification-title", 1},
                                           ClickCase{"close button", "close-button", 2},
                                           ClickCase{"footer button", "footer-action-button", 4}));

TEST_F(CardWindows, CountdownRunsOutOnceAndHoverHoldsIt) {
    auto n = card("timed");
    n.timeout = 3s;
    // Taken before the card is shown, so the time measured until the answer cannot come out
    // shorter than the countdown.
    auto shown_at = Clock::now();
    auto xid = show(n);
    ASSERT_TRUE(spin_until([&] { return !answers().empty(); }));
    auto taken = answers()[0].at - shown_at;
    std::printf("3 s card answered after %.3f s\n", std::chrono::duration<double>(taken).count());
    EXPECT_EQ(answers()[0].code, 3);
    EXPECT_GE(taken, 3s);
    ASSERT_TRUE(spin_until([&] { return !geometry(xid).viewable; }));
    EXPECT_EQ(answers().size(), 1u);

    // Hovered from 1 s to 3 s: it runs out two seconds later, and stands still meanwhile.
    n.id = "hovered";
    auto start = Clock::now();
    auto second = show(n);
    GtkWidget* window = GTK_WIDGET(qcard::open_card_window("hovered"));
    GtkWidget* bar = find_class(window, "notification-card");
    GtkWidget* close = find_class(window, "close-button");
    GList* kids = gtk_container_get_children(GTK_CONTAINER(bar));
    // The progress bar is looked up by its position, the last child of the card. The assertion
    // below catches a change in that layout.
    GtkWidget* progress = GTK_WIDGET(g_list_last(kids)->data);
    g_list_free(kids);
    ASSERT_TRUE(GTK_IS_PROGRESS_BAR(progress));
    spin_until([&] { return Clock::now() - start >= 1s; }, 5s);
    hover(root_point(bar, 180, 30));
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(close); }));
    auto entered = Clock::now();
    spin_until([&] { return Clock::now() - entered >= 200ms; }, 5s); // a tick has drawn the paused value
    double held = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(progress));
    spin_until([&] { return Clock::now() - start >= 3s; }, 5s);
    // Compares the bar about two seconds later with the value read just after the pause began; any
    // progress under the pointer would change it.
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(progress)), held);
    EXPECT_TRUE(gtk_widget_get_visible(close));
    hover({5, 1000});
    ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(close); }));
    auto left = Clock::now();
    // The answer of the first card is still in the list, so the second one makes it two.
    ASSERT_TRUE(spin_until([&] { return answers().size() == 2; }));
    // Both ends are read when the close button is seen to change, slightly after the pointer
    // crossed the edge, hence the slack of 100 ms. With a pause of 2 s the answer may come no
    // earlier than 3 + 2 - 0.1 = 4.9 s.
    auto paused = left - entered;
    auto total = answers()[1].at - start;
    std::printf("hovered card answered after %.3f s (hovered %.3f s)\n", std::chrono::duration<double>(total).count(),
                std::chrono::duration<double>(paused).count());
    EXPECT_EQ(answers()[1].code, 3);
    // The pause is judged by the hover the test saw, which starts late on a loaded machine.
    EXPECT_GE(total, 3s + paused - 100ms);
    ASSERT_TRUE(spin_until([&] { return !geometry(second).viewable; }));
    EXPECT_EQ(answers().size(), 2u);
}

// Neither way of pushing a card out, by a sixth card or by one with the same key, may call a
// callback; the empty list of answers at the end covers both.
TEST_F(CardWindows, SixthCardClosesTheOldestSilentlyAndSameKeyReplaces) {
    std::vector<unsigned long> xids;
    for (int i = 1; i <= 6; ++i) xids.push_back(show(card("c" + std::to_string(i))));
    EXPECT_EQ(qcard::open_card_keys(), (std::vector<std::string>{"c2", "c3", "c4", "c5", "c6"}));
    ASSERT_TRUE(spin_until([&] { return !geometry(xids[0]).viewable; }));
    // With c1 gone the column moves up: c2 takes y = 15, and c6, the fifth, stands at 15 + 4 * 74
    // = 311.
    ASSERT_TRUE(spin_until([&] { return at(xids[1], 1536, 15) && at(xids[5], 1536, 15 + 4 * 74); }));
    // The same key again (a card without id goes by its title; an id would be held back for
    // a minute): the old window goes without an answer, the new one joins the bottom.
    qcard::CardNotification untitled;
    untitled.title = "same";
    untitled.message = "first";
    auto first = show(untitled);
    // Five cards were open already, so this one pushes out c2.
    EXPECT_EQ(qcard::open_card_keys(), (std::vector<std::string>{"c3", "c4", "c5", "c6", "same"}));
    untitled.message = "second";
    // Called directly and not through show(), which could find the old window under the same key.
    m_cards.show_notification(untitled);
    ASSERT_TRUE(spin_until([&] { return !geometry(first).viewable; }));
    GtkWindow* replaced = qcard::open_card_window("same");
    ASSERT_TRUE(replaced);
    auto replaced_xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(replaced)));
    EXPECT_NE(replaced_xid, first);
    // The replaced card frees its own place, so c3 is not pushed out.
    EXPECT_EQ(qcard::open_card_keys(), (std::vector<std::string>{"c3", "c4", "c5", "c6", "same"}));
    ASSERT_TRUE(spin_until([&] { return at(replaced_xid, 1536, 15 + 4 * 74); }));
    EXPECT_TRUE(answers().empty());
}

TEST_F(CardWindows, WindowDestroyedFromOutsideCountsAsClosed) {
    auto first = show(card("first", true));
    auto second = show(card("second", true));
    // 15 + 92 + 10 = 117, the second place under a card with a footer.
    ASSERT_TRUE(spin_until([&] { return at(second, 1536, 15 + 102); }));
    // Takes the X window away without going through close_card. The card must still leave the
    // list, answer with code 2 and let the next one move up.
    auto r = run_spinning({"xdotool", "windowclose", std::to_string(first)});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(spin_until([&] { return !answers().empty(); }));
    ASSERT_TRUE(spin_until([&] { return at(second, 1536, 15); }));
    EXPECT_EQ(qcard::open_card_keys(), (std::vector<std::string>{"second"}));
    qcard::close_card("second", qcard::CloseReason::Dismissed);
    ASSERT_TRUE(spin_until([&] { return !geometry(second).viewable; }));
    // Closing the second card as Dismissed gives no answer, so the first card's is still the only
    // one.
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].code, 2);
    EXPECT_EQ(answers()[0].id, "first");
}

// ---- pixels

struct Rgb {
    int r, g, b;
};

// Returns a pixbuf that the caller must unref, or null when the capture or the loading fails. The
// picture is decoded into memory before the temporary directory goes out of scope.
GdkPixbuf* screenshot() {
    testkit::TempDir dir;
    auto file = (dir / "shot.png").string();
    auto r = run_spinning({"import", "-window", "root", file});
    if (r.status != 0) return nullptr;
    return gdk_pixbuf_new_from_file(file.c_str(), nullptr);
}

Rgb pixel(GdkPixbuf* shot, int x, int y) {
    // Rows are stepped by the rowstride because they may carry padding, and the channel count
    // covers pictures with and without alpha.
    const guint8* p = gdk_pixbuf_read_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
    return {p[0], p[1], p[2]};
}

// Allows 6 either way per channel, so 243 accepts 237 to 249.
void expect_near(Rgb got, Rgb want, const char* what) {
    EXPECT_NEAR(got.r, want.r, 6) << what;
    EXPECT_NEAR(got.g, want.g, 6) << what;
    EXPECT_NEAR(got.b, want.b, 6) << what;
}

// Checks the light card's colours, and that the card styles stay within card windows: a plain
// window must look the same, byte for byte, before and after a card is shown.
TEST_F(CardWindows, LightCardPixelsAndPlainWindowsUntouched) {
    // A plain window of the program with a progress bar, drawn before any card exists.
    GtkWidget* plain = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(plain), 300, 120);
    gtk_window_move(GTK_WINDOW(plain), 100, 300);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* bar = gtk_progress_bar_new();
    // Half full, so that both the filled and the empty part of the bar are compared.
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), 0.5);
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new("plain"), TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(plain), box);
    gtk_widget_show_all(plain);
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(plain); }));
    GdkWindow* pw = gtk_widget_get_window(plain);
    unsigned long plain_xid = GDK_WINDOW_XID(pw);
    ASSERT_TRUE(spin_until([&] { return geometry(plain_xid).viewable; }));
    spin_until([] { return false; }, 300ms);
    GdkPixbuf* before = gdk_pixbuf_get_from_window(pw, 0, 0, 300, 120);
    ASSERT_TRUE(before);

    auto n = card("light");
    n.destructive = true;
    n.action_label = "Finish now";
    auto xid = show(n);
    ASSERT_TRUE(spin_until([&] { return at(xid, 1536, 15); }));
    GtkWidget* window = GTK_WIDGET(qcard::open_card_window("light"));
    GtkWidget* button = find_class(window, "destructive-action-button");
    ASSERT_TRUE(button);
    // Without a redraw the plain window would keep its old pixels, and a leaked style would go
    // unnoticed.
    gtk_widget_queue_draw(plain);
    spin_until([] { return false; }, 500ms);
    GdkPixbuf* shot = screenshot();
    ASSERT_TRUE(shot);
    expect_near(pixel(shot, 1536 + 180, 15 + 3), {243, 243, 243}, "card body");
    // The corners are cut away: one pixel in from the corner is black, not the body colour. In a
    // card of 360 by 64 the opposite point is (358, 62).
    expect_near(pixel(shot, 1536 + 1, 15 + 1), {0, 0, 0}, "top-left corner");
    expect_near(pixel(shot, 1536 + 358, 15 + 62), {0, 0, 0}, "bottom-right corner");
    // Three pixels from the button's left edge, at half its height, to meet the background and not
    // the label.
    auto [bx, by] = root_point(button, 3);
    expect_near(pixel(shot, bx, by), {197, 52, 37}, "destructive button");
    g_object_unref(shot);

    GdkPixbuf* after = gdk_pixbuf_get_from_window(pw, 0, 0, 300, 120);
    ASSERT_TRUE(after);
    const guint8* a = gdk_pixbuf_read_pixels(before);
    const guint8* b = gdk_pixbuf_read_pixels(after);
    gsize length = gdk_pixbuf_get_byte_length(before);
    ASSERT_EQ(length, gdk_pixbuf_get_byte_length(after));
    EXPECT_TRUE(std::equal(a, a + length, b)) << "a plain window changed when the card stylesheet came";
    g_object_unref(before);
    g_object_unref(after);
    gtk_widget_destroy(plain);
}

TEST_F(CardWindows, DarkCardPixels) {
    // The setting holds for the whole process and stays on after this test, so the test that
    // expects light colours has to run before it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    auto xid = show(card("dark"));
    ASSERT_TRUE(spin_until([&] { return at(xid, 1536, 15); }));
    // The window carries the class "dark", so the choice of colours can be checked apart from the
    // pixels.
    EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(GTK_WIDGET(qcard::open_card_window("dark"))), "dark"));
    spin_until([] { return false; }, 300ms);
    GdkPixbuf* shot = screenshot();
    ASSERT_TRUE(shot);
    expect_near(pixel(shot, 1536 + 180, 15 + 3), {37, 37, 39}, "dark card body");
    expect_near(pixel(shot, 1536 + 1, 15 + 1), {0, 0, 0}, "corner");
    g_object_unref(shot);
}

} // namespace
