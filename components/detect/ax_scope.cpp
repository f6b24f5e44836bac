/*
 * Ranks children by name for the tree walk and works out three scope flags for a node.
 * apply_scope_flags settles meeting_scope first because chat_scope follows from it; huddle_scope
 * is judged separately. Meeting and huddle scope pass downward through the ancestors' labels, not
 * their flags, so the caller must supply the ancestor chain with its labels filled in.
 */
#include "detect/ax_scope.h"

#include <array>
#include <string>

#include "detect/meeting_controls.h"
#include "detect/unicode_text.h"
#include "text/white_space.h"

namespace detect {

namespace {

constexpr std::array<std::string_view, 16> chat_phrases = {
    "in-call messages", "meeting chat",      "send a message",     "type a message",
    "type a new message", "type message here", "message everyone",  "write a message",
    "chat message list",  "chat with everyone", "huddle chat",       "open chat",
    "open the chat panel", "close the chat panel", "show chat",      "show/hide thread"};

constexpr std::array<std::string_view, 7> leave_and_chat_words = {
    "chat", "hang up", "leave call", "end huddle", "end meeting", "leave huddle", "leave meeting"};

// The test gets each label in ASCII lower case but untrimmed, so its literals must be lower case
// and any trimming is its own job.
bool ancestor_label_has(std::span<const AxAncestor> ancestors, auto&& test) {
    for (const auto& ancestor : ancestors)
        for (const auto& label : ancestor.labels)
            if (test(ascii_lower(label))) return true;
    return false;
}

bool is_one_of(std::string_view role, std::initializer_list<std::string_view> roles) {
    for (auto r : roles)
        if (role == r) return true;
    return false;
}

} // namespace

int child_priority(std::string_view name) {
    const auto key = ascii_lower(qtext::trim_white_space(name));
    for (auto phrase : chat_phrases)
        if (key.find(phrase) != std::string::npos) return 0;
    // These words must be the whole name, unlike the phrases above: "Leave call" ranks 0, "Leave
    // call settings" ranks 1.
    for (auto word : leave_and_chat_words)
        if (key == word) return 0;
    return 1;
}

void apply_scope_flags(AxNode& node, std::span<const AxAncestor> ancestors) {
    node.meeting_scope = ancestor_label_has(ancestors, [](const std::string& label) {
                             return label.find("zoom meeting") != std::string::npos ||
                                    qtext::trim_white_space(label) == "meeting";
                         }) ||
                         is_meeting_window(node);

    const std::string_view role = node.role ? std::string_view(*node.role) : std::string_view();
    if (node.identifier && *node.identifier == "ZMTextMessageCellView") {
        // Meeting scope implies chat scope, so the list and table labels below matter only outside
        // a meeting.
        node.chat_scope = true;
    } else if (node.meeting_scope) {
        node.chat_scope = true;
    } else if (node.role && (role == "AXList" || role == "AXTable")) {
        node.chat_scope = false;
        for (auto label : node_labels(node)) {
            const auto l = ascii_lower(qtext::trim_white_space(label));
            if (l == "chat history" || l == "chat list") node.chat_scope = true;
        }
    } else {
        node.chat_scope = false;
    }

    // Blank texts are skipped so that a name "Huddle" with an empty description still equals
    // "huddle" exactly. Joining also lets a phrase span two fields: name "Huddle" and description
    // "Chat" give "huddle chat".
    std::string label_text;
    for (const auto* text : {&node.name, &node.value, &node.description, &node.placeholder}) {
        if (!*text) continue;
        const auto t = qtext::trim_white_space(**text);
        if (t.empty()) continue;
        if (!label_text.empty()) label_text += ' ';
        label_text += t;
    }
    label_text = to_lower_full(label_text);
    auto has = [&](std::string_view part) { return label_text.find(part) != std::string::npos; };
    // Containers match by what they are called, buttons and menu items only by an offer to open
    // the chat; a button named just "Huddle chat" does not pass this step.
    bool huddle = false;
    if (node.role && is_one_of(role, {"AXList", "AXGroup", "AXSheet", "AXWindow", "AXWebArea", "AXScrollArea"}))
        huddle = label_text == "huddle" || has("huddle chat") || has("huddle thread") || has("huddle messages") ||
                 has("huddle conversation");
    else if (node.role && is_one_of(role, {"AXButton", "AXMenuItem"}))
        huddle = has("open huddle chat") || has("show huddle chat");
    // An ancestor label needs only to contain "huddle", so whatever lies below such a window is in
    // scope, whatever its role.
    if (!huddle)
        huddle = ancestor_label_has(ancestors,
                                    [](const std::string& label) { return label.find("huddle") != std::string::npos; });
    node.huddle_scope = huddle;
}

} // namespace detect
