/*
 * Turns a prompt into the card that shows it, and an answer to that card into the action it calls
 * for. Both build_card and card_action branch on the prompt's kind string, so a new kind needs a
 * branch in each: without one it would read as an update result and its answers would do nothing.
 * The number in the card id links the two halves, written by card_id and read back by
 * parse_card_id.
 */
#include "cards/card_prompt.h"

#include <charconv>

#include "core/ui_text.h"

namespace quelto {

// With the text "{a}" and the pairs a = "{a}{b}", b = "x", the first pass gives "{a}{b}" and the
// second "{a}x". A value is not searched again for its own name, so a title containing its own
// placeholder cannot loop.
std::string card_text(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& pairs) {
    std::string out(text);
    for (const auto& [name, value] : pairs) {
        std::string placeholder = "{" + std::string(name) + "}";
        std::string next;
        std::size_t from = 0;
        for (auto at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, from)) {
            next.append(out, from, at - from);
            next += value;
            from = at + placeholder.size();
        }
        next.append(out, from);
        out = std::move(next);
    }
    return out;
}

std::string card_id(std::uint64_t number) { return std::string(card_id_prefix) + std::to_string(number); }

// "quelto-card-7" and "quelto-card-+7" both give 7; "quelto-card-", "quelto-card-7x" and numbers
// above 64 bits give nothing.
std::optional<std::uint64_t> parse_card_id(std::string_view id) {
    if (!id.starts_with(card_id_prefix)) return std::nullopt;
    id.remove_prefix(card_id_prefix.size());
    // from_chars takes no plus sign itself, so one is removed here; a second one makes the parse
    // fail.
    if (id.starts_with('+')) id.remove_prefix(1);
    if (id.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, err] = std::from_chars(id.data(), id.data() + id.size(), value, 10);
    if (err != std::errc{} || end != id.data() + id.size()) return std::nullopt;
    return value;
}

// "org.example.Talk" gives "Talk", while "Talk 2.0" keeps its full name because of the space.
std::string start_short_name(std::string_view app_name) {
    auto dot = app_name.rfind('.');
    if (dot == std::string_view::npos || app_name.find(' ') != std::string_view::npos) return std::string(app_name);
    return std::string(app_name.substr(dot + 1));
}

namespace {

// `lang` only views the prompt's language, so an instance must not outlive the prompt.
struct Texts {
    std::string_view lang;
    std::string operator()(std::string_view key, const std::vector<std::pair<std::string_view, std::string>>& pairs = {}) const {
        return card_text(ui_text(lang, key), pairs);
    }
};

qcard::CardFooter footer(qcard::CardImage icon, std::string text, std::string button) {
    return {std::move(icon), std::move(text), std::move(button)};
}

} // namespace

qcard::CardNotification build_card(const CardPrompt& p) {
    using namespace std::chrono;
    Texts t{p.language};
    qcard::CardNotification n;
    n.id = card_id(p.id);
    std::string detail = p.detail.value_or("");
    if (p.kind == "start") {
        std::string app = start_short_name(p.app_name);
        n.title = p.detail ? t("card_startT", {{"title", detail}, {"app", app}}) : t("card_start", {{"app", app}});
        // A bot link takes precedence over asking for access, here, in the footer below and in
        // card_action. The three must agree, or the footer button would do something other than it
        // says.
        n.message = !p.bot_link && p.ask_access ? t("card_bodyAccess") : t("card_body");
        n.action_label = t("card_go");
        if (p.bot_link)
            n.footer = footer(qcard::ThemeIcon{"app.quelto.desktop"}, t("card_sendBotTip"), t("card_sendBot"));
        else if (p.ask_access)
            n.footer = footer(qcard::SymbolName{"lock.open"}, "", t("card_askAccess"));
        // A full stop marks the id as a reverse-domain one that can name a theme icon; other ids
        // leave the icon unset.
        if (p.app_id.find('.') != std::string::npos) n.icon = qcard::Badged{qcard::ThemeIcon{p.app_id}, qcard::OwnIcon{}};
        n.timeout = seconds(30);
    } else if (p.kind == "soon") {
        // A meeting starting this very minute is announced as 1 minute away, not 0.
        std::string minutes = std::to_string(p.amount == 0 ? 1 : p.amount);
        n.title = t("card_soon", {{"title", detail}, {"n", minutes}});
        n.message = p.app_name.empty() ? t("card_soonBodyNoApp") : t("card_soonBody", {{"app", p.app_name}});
        n.action_label = t("card_join");
        if (p.prep) n.footer = footer(qcard::SymbolName{"sparkles"}, p.prep->text, t("card_prepare"));
        n.timeout = seconds(60);
    } else if (p.kind == "end") {
        std::string amount = std::to_string(p.amount);
        n.title = t("card_end");
        n.message = p.app_name.empty() ? t("card_endBodyNoApp", {{"n", amount}})
                                       : t("card_endBody", {{"app", p.app_name}, {"n", amount}});
        n.action_label = t("card_finish");
        n.destructive = true;
        // The countdown is also the quiet time asked for when the card runs out: an amount of 15
        // shows it for 15 seconds, then needs 15000 ms of quiet. Zero leaves the timeout at its
        // default.
        if (p.amount > 0) n.timeout = seconds(p.amount);
    } else if (p.kind == "update") {
        n.title = t("card_upd", {{"version", detail}});
        n.message = t("card_updBody");
        n.action_label = t("card_updGo");
        n.timeout = seconds(60);
    } else {
        // For this kind app_name carries the status word; anything but "failed" gets the "latest"
        // texts.
        bool failed = p.app_name == "failed";
        n.title = t(failed ? "card_updFailed" : "card_updLatest");
        n.message = t(failed ? "card_updFailedBody" : "card_updLatestBody", {{"version", detail}});
        n.action_label = t("card_ok");
        n.timeout = seconds(20);
    }
    return n;
}

CardAction card_action(const CardPrompt& p, qcard::CardAnswer answer) {
    using A = CardAction;
    // The rows below have five entries, indexed by answer code in the order action, pressed,
    // closed, timed out, footer. A larger code would read past their end.
    if (answer > qcard::answer_footer) return A::none;
    if (p.kind == "start") {
        // The footer asks for access only when it offers no bot; a "Send Quelto bot" footer
        // sends the bot whatever the access flag says.
        const A row[] = {A::start_note, A::start_note, A::dismiss, A::none, p.bot_link || !p.ask_access ? A::bot : A::none};
        return row[answer];
    }
    if (p.kind == "soon") {
        const A row[] = {A::join, A::join, A::none, A::none, A::prepare};
        return row[answer];
    }
    if (p.kind == "end") {
        // Only the button ends at once. Pressing the card or closing it keeps things going, and
        // running out leaves the decision to the quiet test.
        const A row[] = {A::end, A::keep, A::keep, A::end_if_quiet, A::none};
        return row[answer];
    }
    if (p.kind == "update") {
        // Closing the card defers the version, but letting it time out does neither.
        const A row[] = {A::install_now, A::install_now, A::defer, A::none, A::none};
        return row[answer];
    }
    return A::none;
}

} // namespace quelto
