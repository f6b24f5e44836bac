/*
 * Checks the parts of a card that need no window: placeholder filling, the number inside a card
 * id, the layout built for a prompt's kind, and the table from kind and answer code to action. The
 * layout tests start from prompt(), flatten the built card into a Shown and compare it field by
 * field with expect(). A prompt is changed step by step within a test, so later expectations
 * depend on the fields set or cleared before them.
 */
#include "cards/card_prompt.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/ui_text.h"

namespace {

using quelto::CardAction;
using quelto::CardPrompt;
using namespace std::chrono_literals;

// Pairs are applied one after another, so a value put in early may hold a placeholder that a later
// pair fills: {title} becomes "{app} sync", then {app} becomes Zoom.
TEST(CardText, FillsPairsInOrder) {
    EXPECT_EQ(quelto::card_text("{title} has started", {{"title", "{app} sync"}, {"app", "Zoom"}}), "Zoom sync has started");
    EXPECT_EQ(quelto::card_text("{app} then {app}", {{"app", "X"}}), "X then X");
    EXPECT_EQ(quelto::card_text("a{n}b", {{"n", ""}}), "ab");
    // The inner {n} is replaced by n, which leaves a new {n} that the same pair doesn't fill
    // again.
    EXPECT_EQ(quelto::card_text("{{n}}", {{"n", "n"}}), "{n}");
    EXPECT_EQ(quelto::card_text("Check again.", {{"version", "1.2.3"}}), "Check again.");
    EXPECT_EQ(quelto::card_text("{n", {{"n", "1"}}), "{n");
}

TEST(CardId, ParsesOnlyPlainUnsignedNumbers) {
    EXPECT_EQ(quelto::card_id(7), "quelto-card-7");
    EXPECT_EQ(quelto::parse_card_id("quelto-card-7"), 7u);
    // One leading plus is accepted; AnswerEffectsByKind in test_cards.cpp sends its answers with
    // ids of this form.
    EXPECT_EQ(quelto::parse_card_id("quelto-card-+7"), 7u);
    EXPECT_EQ(quelto::parse_card_id("quelto-card-18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    // 18446744073709551616 is one above the 64-bit maximum and is refused rather than wrapped to
    // 0.
    for (const char* bad : {"quelto-card-", "quelto-card-+", "quelto-card--7", "quelto-card-7x", "quelto-card- 7",
                            "quelto-card-18446744073709551616", "quelto-card-++7", "card-7", "Quelto-card-7"})
        EXPECT_FALSE(quelto::parse_card_id(bad)) << bad;
}

CardPrompt prompt(std::string kind) {
    CardPrompt p;
    p.kind = std::move(kind);
    p.language = "en";
    p.id = 3;
    return p;
}

struct Shown {
    std::string title, message, action;
    std::string footer_text, footer_button; // empty when no footer
    std::chrono::nanoseconds timeout;       // zero when none
    bool destructive;
};

Shown shown(const CardPrompt& p) {
    auto n = quelto::build_card(p);
    EXPECT_EQ(n.id, "quelto-card-3");
    // A missing timeout and a timeout of 0 seconds both come out as zero here, so a Shown can't
    // tell them apart.
    Shown s{n.title, n.message, n.action_label.value_or("?"), "", "", n.timeout.value_or(0s), n.destructive};
    if (n.footer) {
        s.footer_text = n.footer->text;
        s.footer_button = n.footer->button_label;
    }
    EXPECT_FALSE(n.starts_at || n.participants || n.invite || n.options || n.context);
    return s;
}

void expect(const Shown& s, const Shown& want) {
    EXPECT_EQ(s.title, want.title);
    EXPECT_EQ(s.message, want.message);
    EXPECT_EQ(s.action, want.action);
    EXPECT_EQ(s.footer_text, want.footer_text);
    EXPECT_EQ(s.footer_button, want.footer_button);
    EXPECT_EQ(s.timeout, want.timeout);
    EXPECT_EQ(s.destructive, want.destructive);
}

TEST(BuildCard, StartLayouts) {
    auto p = prompt("start");
    p.app_id = "us.zoom.Zoom";
    p.app_name = "us.zoom.Zoom";
    expect(shown(p), {"Zoom meeting started", "Take notes from your mic and the call?", "Take notes", "", "", 30s, false});
    auto n = quelto::build_card(p);
    EXPECT_EQ(n.icon, (qcard::CardImage{qcard::Badged{qcard::ThemeIcon{"us.zoom.Zoom"}, qcard::OwnIcon{}}}));

    p.detail = "Standup";
    EXPECT_EQ(shown(p).title, "Standup has started");
    p.detail = "{app} sync";
    EXPECT_EQ(shown(p).title, "Zoom sync has started");
    p.detail.reset();
    p.app_name = "Google Meet";
    EXPECT_EQ(shown(p).title, "Google Meet meeting started");
    // The name shown is what follows the last dot: us.zoom.Zoom gives Zoom, Google Meet has no dot
    // and stays whole, and "zoom." gives an empty name.
    p.app_name = "zoom.";
    EXPECT_EQ(shown(p).title, " meeting started");

    p.app_id = "zoom";
    p.bot_link = "https://zoom.us/j/1";
    // With both set, the bot link decides the footer and the message stays the ordinary one; the
    // access request shows once the link is gone.
    p.ask_access = true;
    expect(shown(p), {" meeting started", "Take notes from your mic and the call?", "Take notes",
                      "so you can leave the call", "Send Quelto bot", 30s, false});
    EXPECT_FALSE(quelto::build_card(p).icon);
    EXPECT_EQ(quelto::build_card(p).footer->icon, (qcard::CardImage{qcard::ThemeIcon{"app.quelto.desktop"}}));
    p.bot_link.reset();
    expect(shown(p), {" meeting started",
                      "Take notes now. Allow access so Quelto can identify the meeting and send the Quelto bot.",
                      "Take notes", "", "Allow access", 30s, false});
    EXPECT_EQ(quelto::build_card(p).footer->icon, (qcard::CardImage{qcard::SymbolName{"lock.open"}}));
}

TEST(BuildCard, SoonEndUpdateLayouts) {
    auto soon = prompt("soon");
    soon.detail = "Standup";
    soon.app_name = "Zoom";
    // The amount was not set, and the title still says 1 min.
    expect(shown(soon), {"Standup starts in 1 min", "Join on Zoom. Notes auto-start.", "Join", "", "", 60s, false});
    soon.amount = 5;
    soon.app_name.clear();
    soon.prep = quelto::CardPrep{"Read the brief", "https://quelto.app/prep/1"};
    expect(shown(soon), {"Standup starts in 5 min", "Notes auto-start when call begins.", "Join", "Read the brief",
                         "Prepare", 60s, false});
    soon.detail.reset();
    EXPECT_EQ(shown(soon).title, " starts in 5 min");

    auto end = prompt("end");
    // The amount, in seconds, gives both the number in the message and the timeout. Unlike the
    // soon card's minutes it has no lower limit: 0 is written as 0s.
    end.amount = 60;
    expect(shown(end), {"Has the meeting ended?", "Call went quiet; stopping in 60s.", "Finish now", "", "", 60s, true});
    end.app_name = "Zoom";
    EXPECT_EQ(shown(end).message, "Zoom stopped mic; stopping in 60s.");
    end.amount = 0;
    end.app_name.clear();
    expect(shown(end), {"Has the meeting ended?", "Call went quiet; stopping in 0s.", "Finish now", "", "", 0s, true});

    auto update = prompt("update");
    update.detail = "1.2.3";
    expect(shown(update), {"Quelto 1.2.3 is ready", "App will restart. Notes are safe.", "Update", "", "", 60s, false});
    auto info = prompt("update_info");
    // For this kind app_name carries the result of the check, latest or failed, and not the name
    // of an app.
    info.app_name = "latest";
    info.detail = "1.2.3";
    expect(shown(info), {"Quelto is up to date", "You are on the latest version, 1.2.3.", "OK", "", "", 20s, false});
    info.app_name = "failed";
    expect(shown(info), {"Update check failed", "Check your connection and try again.", "OK", "", "", 20s, false});
    // An unknown kind gets the update_info layout, while card_action gives an unknown kind such as
    // "Start" no action.
    auto odd = prompt("something");
    EXPECT_EQ(shown(odd).title, "Quelto is up to date");
}

TEST(BuildCard, TextsComeFromThePromptLanguage) {
    auto end = prompt("end");
    end.language = "ja";
    end.amount = 60;
    auto n = quelto::build_card(end);
    EXPECT_EQ(n.title, quelto::ui_text("ja", "card_end"));
    // Without this line the test would also pass if ui_text answered "ja" with the English text,
    // since both sides of the check above would agree.
    EXPECT_NE(n.title, "Has the meeting ended?");
    EXPECT_EQ(n.action_label, quelto::ui_text("ja", "card_finish"));
}

TEST(CardAnswerTable, ByKindAndCode) {
    struct Row {
        const char* kind;
        std::vector<CardAction> by_code;
    };
    using A = CardAction;
    // The position in by_code is the answer code: 0 and 1 for a press, 2 for closing, 3 for
    // running out, 4 for the footer button. For "end" the two presses differ: 0 ends the
    // recording, 1 keeps it.
    const Row rows[] = {
        {"start", {A::start_note, A::start_note, A::dismiss, A::none, A::bot}},
        {"soon", {A::join, A::join, A::none, A::none, A::prepare}},
        {"end", {A::end, A::keep, A::keep, A::end_if_quiet, A::none}},
        {"update", {A::install_now, A::install_now, A::defer, A::none, A::none}},
        {"update_info", {A::none, A::none, A::none, A::none, A::none}},
        {"Start", {A::none, A::none, A::none, A::none, A::none}},
    };
    for (const auto& row : rows) {
        auto p = prompt(row.kind);
        for (std::uint8_t code = 0; code < 5; ++code)
            EXPECT_EQ(quelto::card_action(p, code), row.by_code[code]) << row.kind << " " << int(code);
        EXPECT_EQ(quelto::card_action(p, 5), A::none);
    }
    auto access = prompt("start");
    access.ask_access = true;
    EXPECT_EQ(quelto::card_action(access, 4), A::none); // "Allow access": nothing more here
    access.bot_link = "https://zoom.us/j/1";
    EXPECT_EQ(quelto::card_action(access, 4), A::bot); // the footer offers the bot
}

TEST(CardAnswerTable, QuietTest) {
    EXPECT_FALSE(quelto::quiet_long_enough(59'999, 60));
    // The limit is inclusive: 60 s are 60 x 1000 = 60,000 ms, and one millisecond less is not
    // enough.
    EXPECT_TRUE(quelto::quiet_long_enough(60'000, 60));
    EXPECT_TRUE(quelto::quiet_long_enough(0, 0));
    EXPECT_FALSE(quelto::quiet_long_enough(0, 60)); // no recording held
}

} // namespace
