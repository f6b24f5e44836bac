// Card prompts and answers with the real card component and its GTK windows under the rig.
#include "cards/cards.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "notification/callbacks.h"
#include "notification/component.h"
#include "notification/gtk/card_windows.h"
#include "notification/gtk/tests/card_widgets.h"
#include "testing/rig.h"
#include "runtime/main_loop.h"

namespace {

using namespace std::chrono_literals;
using quelto::CardPrompt;

// Turns the main loop by hand until ready() holds, because the test's own thread is the one that
// runs the windows. ready() is asked before the loop turns, so a condition that already holds
// returns true at once; past the timeout the result is false.
bool spin_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // FALSE keeps the iteration from blocking when nothing is queued, so the deadline above is
        // still checked.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Lets the queued window work run, then the closed windows go.
void settle() {
    // The time is fixed because callers go on to check that a window is gone or never came, which
    // leaves no event to wait for.
    auto end = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
}

// Runs quelto::Cards on real GTK windows with recording actions: they write a short line into
// m_effects, and quiet_ms returns m_quiet_ms, so a test reads from effects() what an answer did.
// An answer from a window passes its id to dispatch_card_answer, which hands the parsed number on
// to handle_card_answer.
class Cards : public ::testing::Test {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_DISPLAY();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        // Owning the default context makes this thread the one that dispatches its sources; other
        // threads can queue work there but can't iterate it meanwhile.
        ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
        qrt::mark_main_thread();
        m_acquired = true;
        m_actions.start_recording_note = [this](const std::optional<std::string>& t) { note("note " + t.value_or("-")); };
        m_actions.invite_bot = [this](std::string_view link, const std::optional<std::string>& t) {
            note("bot " + std::string(link) + " " + t.value_or("-"));
        };
        m_actions.snooze_meeting_app = [this](std::string_view id) { note("snooze " + std::string(id)); };
        m_actions.open_meeting_link = [this](std::string_view id) { note("join " + std::string(id)); };
        m_actions.navigate_main = [this](std::string_view url) { note("navigate " + std::string(url)); };
        m_actions.send_end = [this] { note("end"); };
        m_actions.hold_end_check = [this] { note("keep"); };
        m_actions.install_update_now = [this] { note("install"); };
        m_actions.defer_update = [this](std::string_view v) { note("defer " + std::string(v)); };
        m_actions.quiet_ms = [this] { return m_quiet_ms; };
        m_cards.install_card_callbacks([this](const std::string& id, qcard::CardAnswer code) {
            quelto::dispatch_card_answer(id, code, [this](std::uint64_t n, qcard::CardAnswer c) {
                m_cards.handle_card_answer(m_actions, n, c);
            });
        });
    }
    void TearDown() override {
        // googletest runs TearDown even when SetUp stopped at a failed assertion, and a context
        // that was not acquired must not be released.
        if (!m_acquired) return;
        qcard::close_all_cards();
        settle();
        g_main_context_release(g_main_context_default());
    }

    void note(std::string what) {
        std::lock_guard lock(m_mutex);
        m_effects.push_back(std::move(what));
    }
    std::vector<std::string> effects() {
        std::lock_guard lock(m_mutex);
        return m_effects;
    }
    CardPrompt prompt(std::string kind) {
        CardPrompt p;
        p.kind = std::move(kind);
        p.language = "en";
        // The number is used up here, whether or not the prompt is shown later, and tests build
        // the card id from it before showing.
        p.id = m_cards.next_number();
        return p;
    }
    std::shared_ptr<CardPrompt> pending() { return m_cards.pending(); }

    std::shared_ptr<qstage::Stages> m_stages = std::make_shared<qstage::Stages>();
    // A component of each case's own: no case holds back the card ids of another.
    std::shared_ptr<qcard::CardComponent> m_component = std::make_shared<qcard::CardComponent>(qcard::gtk_card_windows());
    // Members are initialised in the order they are declared, so m_component and m_stages have to
    // stay above m_cards.
    quelto::Cards m_cards{m_component, m_stages};
    quelto::CardActions m_actions;
    std::uint64_t m_quiet_ms = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_effects;
    bool m_acquired = false;
};

TEST_F(Cards, PendingCardIsShownAndItsAnswerActsOnce) {
    auto p = prompt("start");
    p.app_id = "us.zoom.Zoom";
    p.app_name = "us.zoom.Zoom";
    p.detail = "Standup";
    auto id = quelto::card_id(p.id);
    ASSERT_TRUE(m_cards.show_card(p));
    // show_card leaves the window work queued for the main loop, so the window has to be waited
    // for even after it returned true.
    ASSERT_TRUE(spin_until([&] { return qcard::open_card_window(id) != nullptr; }));
    GtkWindow* window = qcard::open_card_window(id);
    EXPECT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    GtkWidget* button = find_class(GTK_WIDGET(window), "action-button");
    ASSERT_TRUE(button);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Take notes");
    gtk_button_clicked(GTK_BUTTON(button)); // the main button: answer 0
    qcard::fire_on_action(id); // a second answer with the same id finds nothing pending
    // The effect and the closed card are checked without turning the loop: the click runs its
    // handlers before it returns.
    EXPECT_EQ(effects(), (std::vector<std::string>{"note Standup"}));
    EXPECT_FALSE(pending());
    EXPECT_TRUE(qcard::open_card_keys().empty());
}

// Every card stays 360 px wide with the longest texts the prompts can produce (an 80-character
// meeting title in wide letters, the access footer), in every interface language, and its
// buttons lie inside it.
TEST_F(Cards, LongestTextsKeepTheCardWidthInEveryLanguage) {
    std::string long_title;
    for (int i = 0; i < 80; ++i) long_title += "\u5168"; // a wide letter
    auto right_edge = [](GtkWidget* widget) {
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        int x = 0, y = 0;
        // Maps the widget's top right corner into the window's coordinates, so the result can be
        // compared with the card width of 360.
        gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), a.width, 0, &x, &y);
        return x;
    };
    for (const char* lang : {"en", "vi", "ja", "ko", "zh"}) {
        // Variant 0 is a start card with the bot footer, 1 a start card with the access footer,
        // and 2 a soon card, which has no prep and so no footer.
        for (int variant = 0; variant < 3; ++variant) {
            auto p = prompt(variant == 2 ? "soon" : "start");
            p.language = lang;
            p.app_id = "org.chromium.Chromium";
            p.app_name = "Microsoft Teams";
            p.detail = long_title;
            p.ask_access = variant == 1;
            p.amount = 10;
            if (variant == 0) p.bot_link = "https://meet.google.com/abc-defg-hij";
            SCOPED_TRACE(std::string(lang) + " variant " + std::to_string(variant));
            auto id = quelto::card_id(p.id);
            ASSERT_TRUE(m_cards.show_card(p));
            ASSERT_TRUE(spin_until([&] {
                GtkWindow* w = qcard::open_card_window(id);
                // GTK reports a width of 1 for a widget before its first layout, so being mapped
                // is not enough to measure it.
                return w && gtk_widget_get_mapped(GTK_WIDGET(w)) && gtk_widget_get_allocated_width(GTK_WIDGET(w)) > 1;
            }));
            GtkWidget* window = GTK_WIDGET(qcard::open_card_window(id));
            settle();
            EXPECT_EQ(gtk_widget_get_allocated_width(window), 360);
            int x = 0, y = 0;
            gtk_window_get_position(GTK_WINDOW(window), &x, &y);
            GdkRectangle screen{};
            gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
            // The monitor's own offset counts: on one that starts at 0 and is 1920 wide, the card
            // may start at 1560 at most.
            EXPECT_LE(x + 360, screen.x + screen.width);
            for (const char* button : {"action-button", "footer-action-button"})
                if (GtkWidget* b = find_class(window, button)) {
                    EXPECT_LE(right_edge(b), 360) << button;
                }
            qcard::close_all_cards();
            settle();
        }
    }
}

// Hands the answers to Cards without clicking, so a case is one prompt, one answer code and the
// effects expected from it, in order.
TEST_F(Cards, AnswerEffectsByKind) {
    struct Case {
        const char* label;
        std::function<void(CardPrompt&)> fill;
        qcard::CardAnswer answer;
        std::uint64_t quiet_ms;
        std::vector<std::string> effects;
    };
    auto kind = [](const char* k) { return [k](CardPrompt& p) { p.kind = k; }; };
    // The order of effects counts: the bot answer snoozes the app first, then invites the bot. An
    // end card that ran out ends the recording when quiet_ms is at least amount x 1000, so with 60
    // a quiet of 59,999 does nothing and 60,000 ends it; an unset amount is 0, and a quiet of 0 is
    // then enough.
    const Case cases[] = {
        {"start pressed", [](CardPrompt& p) { p.kind = "start"; }, 1, 0, {"note -"}},
        {"start closed", [](CardPrompt& p) { p.kind = "start"; p.app_id = "us.zoom.Zoom"; }, 2, 0, {"snooze us.zoom.Zoom"}},
        {"start ran out", [](CardPrompt& p) { p.kind = "start"; p.app_id = "z"; }, 3, 0, {}},
        {"start bot",
         [](CardPrompt& p) { p.kind = "start"; p.app_id = "z"; p.bot_link = "https://zoom.us/j/1?pwd=a b"; }, 4, 0,
         {"snooze z", "bot https://zoom.us/j/1?pwd=a b -"}},
        {"start allow access", [](CardPrompt& p) { p.kind = "start"; p.ask_access = true; }, 4, 0, {}},
        {"start bot without link", [](CardPrompt& p) { p.kind = "start"; }, 4, 0, {}},
        {"soon join", [](CardPrompt& p) { p.kind = "soon"; p.event_id = "ev1"; }, 0, 0, {"join ev1"}},
        {"soon join without event", kind("soon"), 0, 0, {}},
        {"soon prepare", [](CardPrompt& p) { p.kind = "soon"; p.prep = quelto::CardPrep{"Brief", "/prep/1"}; }, 4, 0,
         {"navigate /prep/1"}},
        {"end finish", kind("end"), 0, 0, {"end"}},
        {"end pressed keeps", kind("end"), 1, 0, {"keep"}},
        {"end closed keeps", kind("end"), 2, 0, {"keep"}},
        {"end ran out, heard 59,999 ms ago", [](CardPrompt& p) { p.kind = "end"; p.amount = 60; }, 3, 59'999, {}},
        {"end ran out, quiet 60,000 ms", [](CardPrompt& p) { p.kind = "end"; p.amount = 60; }, 3, 60'000, {"end"}},
        {"end ran out, no recording", [](CardPrompt& p) { p.kind = "end"; p.amount = 60; }, 3, 0, {}},
        {"end ran out, amount 0", kind("end"), 3, 0, {"end"}},
        {"update", [](CardPrompt& p) { p.kind = "update"; p.detail = "1.2.3"; }, 0, 0, {"install"}},
        {"update deferred", [](CardPrompt& p) { p.kind = "update"; p.detail = "1.2.3"; }, 2, 0, {"defer 1.2.3"}},
        {"update deferred without version", kind("update"), 2, 0, {}},
        {"update_info", kind("update_info"), 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto p = prompt("");
        c.fill(p);
        m_quiet_ms = c.quiet_ms;
        auto number = p.id;
        ASSERT_TRUE(m_cards.show_card(p));
        m_effects.clear();
        // An answer for another number must change nothing: the prompt stays pending, and the
        // effects check below would show an action it had run.
        m_cards.handle_card_answer(m_actions, number + 1, c.answer); // not the pending card
        EXPECT_TRUE(pending());
        // The plus sign takes the answer through the id parser in its less usual form: for number
        // 5, "quelto-card-+5" still gives 5 and so matches the pending card.
        quelto::dispatch_card_answer("quelto-card-+" + std::to_string(number), c.answer, [&](std::uint64_t n, auto a) {
            m_cards.handle_card_answer(m_actions, n, a);
        });
        EXPECT_EQ(effects(), c.effects);
        EXPECT_FALSE(pending()); // every answer consumes the card
    }
    settle();
}

TEST_F(Cards, SoonCardFromTheAgendaJoinsOrPrepares) {
    qagenda::SoonCard soon{"ev-1", "Zoom", "Standup", qagenda::PrepLine{"Read the notes", "/prep/1"}, 1};
    ASSERT_TRUE(m_cards.show_soon_card("en", soon));
    auto p = pending();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, "soon");
    EXPECT_EQ(p->app_id, "");
    EXPECT_EQ(p->app_name, "Zoom");
    EXPECT_EQ(p->detail, "Standup");
    EXPECT_EQ(p->event_id, "ev-1");
    EXPECT_EQ(p->prep, (quelto::CardPrep{"Read the notes", "/prep/1"}));
    EXPECT_EQ(p->amount, 1u);
    EXPECT_EQ(p->id, m_cards.last_number());
    auto card = quelto::build_card(*p);
    EXPECT_EQ(card.title, "Standup starts in 1 min");
    EXPECT_EQ(card.message, "Join on Zoom. Notes auto-start.");
    auto id = quelto::card_id(p->id);
    ASSERT_TRUE(spin_until([&] { return qcard::open_card_window(id) != nullptr; }));
    // Goes through the callbacks installed in SetUp and consumes the pending card, so the refused
    // card below starts with nothing pending.
    qcard::fire_on_action(id);
    EXPECT_EQ(effects(), (std::vector<std::string>{"join ev-1"}));

    // Refused while a stage window is open: nothing pending, the counter moved on.
    m_stages->windows.lock()->emplace("stage-x", qstage::StageWindow{"x", "/events/1/stage"});
    EXPECT_FALSE(m_cards.show_soon_card("en", soon));
    EXPECT_FALSE(pending());
}

TEST_F(Cards, StageWindowHoldsCardsBack) {
    auto first = prompt("update");
    ASSERT_TRUE(m_cards.show_card(first));
    // The lock is a temporary that ends with this statement, so it is no longer held when
    // show_card runs below.
    m_stages->windows.lock()->emplace("stage-HDMI-1-1920x1080", qstage::StageWindow{"HDMI-1@1920x1080", "/events/1/stage"});
    // An end card normally replaces an update card, as the next test shows. Here the refusal must
    // leave the first prompt pending and its window open.
    auto second = prompt("end");
    EXPECT_FALSE(m_cards.show_card(second));
    EXPECT_EQ(pending()->id, first.id);
    settle();
    EXPECT_EQ(qcard::open_card_keys(), (std::vector<std::string>{quelto::card_id(first.id)}));
}

TEST_F(Cards, ReplacingPromptDismissesTheOldCardFirstAndClearingLeavesNone) {
    auto first = prompt("update");
    ASSERT_TRUE(m_cards.show_card(first));
    ASSERT_TRUE(spin_until([&] { return qcard::open_card_window(quelto::card_id(first.id)); }));
    GtkWidget* old_window = GTK_WIDGET(qcard::open_card_window(quelto::card_id(first.id)));
    // The extra reference keeps the widget readable after the card is closed and GTK has dropped
    // its own reference.
    g_object_ref(old_window);
    auto second = prompt("end");
    second.amount = 60;
    ASSERT_TRUE(m_cards.show_card(second));
    bool old_was_closed_first = false;
    ASSERT_TRUE(spin_until([&] {
        GtkWindow* w = qcard::open_card_window(quelto::card_id(second.id));
        // At the first poll that finds the new window, the old one must already be insensitive;
        // that is how the test sees that the old card was closed first.
        if (w && !old_was_closed_first) old_was_closed_first = !gtk_widget_get_sensitive(old_window);
        return w != nullptr;
    }));
    EXPECT_TRUE(old_was_closed_first);
    EXPECT_EQ(qcard::open_card_keys(), (std::vector<std::string>{quelto::card_id(second.id)}));
    g_object_unref(old_window);

    // Two prompts at once leave only the pending one.
    auto a = prompt("update"), b = prompt("update_info");
    // Either prompt may end up pending, so the check below asks pending() which one it was. The
    // main loop stands still during the joins, so show_card has to return without waiting for its
    // window work.
    std::thread ta([&] { m_cards.show_card(a); });
    std::thread tb([&] { m_cards.show_card(b); });
    ta.join();
    tb.join();
    settle();
    EXPECT_EQ(qcard::open_card_keys(), (std::vector<std::string>{quelto::card_id(pending()->id)}));

    m_cards.clear_card_prompt();
    EXPECT_FALSE(pending());
    settle();
    EXPECT_TRUE(qcard::open_card_keys().empty());
    // Nothing pending: clearing leaves open cards alone.
    qcard::CardNotification other;
    other.title = "not a prompt";
    // Shown through the component directly, so Cards holds no prompt for it; with no id set, its
    // key is the title.
    m_component->show_notification(other);
    m_cards.clear_card_prompt();
    settle();
    EXPECT_EQ(qcard::open_card_keys(), (std::vector<std::string>{"not a prompt"}));
    EXPECT_TRUE(effects().empty());
}

TEST_F(Cards, RaiseAndClearRacesEndWithNoCard) {
    auto round = [this](int) {
        for (int i = 0; i < 100; ++i) {
            m_cards.show_card(prompt(i % 2 ? "update" : "end"));
            // Both threads clear after their own last show, so the later of the two final clears
            // follows every show, and nothing can be left pending.
            m_cards.clear_card_prompt();
        }
    };
    std::thread t1(round, 1), t2(round, 2);
    // The main loop keeps turning while the threads race, so windows come and go meanwhile.
    spin_until([&] { return m_cards.last_number() >= 200; }, 60s);
    t1.join();
    t2.join();
    // Window work queued by the threads may still be waiting, and the list of open cards is final
    // once it has run.
    settle();
    EXPECT_FALSE(pending());
    EXPECT_TRUE(qcard::open_card_keys().empty());
}

} // namespace
