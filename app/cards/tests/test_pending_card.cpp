// The pending prompt and the prompt numbers, on a card component whose windows only record.
#include "cards/cards.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Recorded {
    std::vector<std::string> seen;
    std::shared_ptr<qcard::CardComponent> component = std::make_shared<qcard::CardComponent>(qcard::CardWindows{
        [this](qcard::CardNotification n) { seen.push_back("show " + qcard::card_key(n)); },
        [this] { seen.push_back("dismiss"); }});
    quelto::Cards cards{component, std::make_shared<qstage::Stages>()};

    // Runs the queued window work.
    std::vector<std::string> windows() {
        EXPECT_TRUE(g_main_context_acquire(g_main_context_default()));
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_main_context_release(g_main_context_default());
        return seen;
    }
};

TEST(PendingCard, NumbersStartAtOneAndTheEndCardTakesTheNext) {
    Recorded r;
    EXPECT_EQ(r.cards.last_number(), 0u);
    EXPECT_EQ(r.cards.next_number(), 1u);
    r.cards.show_end_card("vi", 60);
    auto p = r.cards.pending();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, "end");
    EXPECT_EQ(p->id, 2u);
    EXPECT_EQ(p->language, "vi");
    EXPECT_EQ(p->amount, 60u);
    EXPECT_EQ(r.cards.last_number(), 2u);
    EXPECT_EQ(r.windows(), (std::vector<std::string>{"show quelto-card-2"}));
}

// An update card never replaces a meeting card; a meeting card replaces an update card after
// the old card's windows were dismissed.
TEST(PendingCard, UpdateCardWaitsBehindAMeetingCard) {
    Recorded r;
    r.cards.show_start_card("en", "us.zoom.xos", "Zoom", std::nullopt, std::nullopt, false);
    r.cards.show_update_card("en", "1.2.3");
    EXPECT_EQ(r.cards.pending()->kind, "start");
    r.cards.clear_card_prompt();
    r.cards.show_update_card("en", "1.2.3");
    r.cards.show_end_card("en", 60);
    EXPECT_EQ(r.cards.pending()->kind, "end");
    EXPECT_EQ(r.windows(), (std::vector<std::string>{"show quelto-card-1", "dismiss", "show quelto-card-2", "dismiss",
                                                     "show quelto-card-3"}));
}

} // namespace
