/*
 * Checks the steps that turn raw accessibility data into AxNode records, and the rules applied
 * while walking a tree. The hash test compares siphash and node_id with fixed values; the AxRead
 * tests cover roles, states, texts, frames and search text; the WalkRules tests cover child
 * priority and scope flags. All inputs are literals and no test depends on another, so no
 * accessibility bus is needed.
 */
#include "detect/ax_read.h"
#include "detect/ax_scope.h"
#include "detect/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace detect;

TEST(SipHash, MatchesTheReferenceVectors) {
    // SipHash-2-4 from the paper: key 00..0f, messages 00..(n-1).
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    std::string message;
    EXPECT_EQ(siphash(message, k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
    // The 15 bytes 00 to 0e make one full word and a last word of seven bytes plus the length, so
    // both absorbing steps of siphash run.
    for (int i = 0; i < 15; ++i) message += char(i);
    EXPECT_EQ(siphash(message, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
    // SipHash-1-3 under the zero key, as CPython hashes bytes with PYTHONHASHSEED=0.
    EXPECT_EQ(siphash13("a"), 0x407448d2b89b1813ULL);
    // 64 is a multiple of 8, so here the last word holds the length alone.
    std::string sixty_four;
    for (int i = 0; i < 64; ++i) sixty_four += char(i);
    EXPECT_EQ(siphash13(sixty_four), 0x75e05fd5bbc870c6ULL);
    EXPECT_EQ(node_id(":1.5", "/org/a11y/atspi/accessible/root"), 0x4b983d2df007edb9ULL);
    // Two connections may use the same object path, so both the bus name and the path must change
    // the id.
    EXPECT_NE(node_id(":1.5", "/a"), node_id(":1.6", "/a"));
    EXPECT_NE(node_id(":1.5", "/a"), node_id(":1.5", "/b"));
}

// An empty name means that ax_role_name must return nothing for the number.
struct RoleCase {
    std::uint32_t number;
    std::optional<std::string> name;
};

TEST(AxRead, RoleTable) {
    // 129 and 130 stand on either side of an edge: the first still gives AXGroup, the second
    // nothing.
    const RoleCase cases[] = {{43, "AXButton"},       {7, "AXGroup"},      {11, "AXGroup"},   {39, "AXGroup"},
                              {0, "AXGroup"},         {129, "AXGroup"},    {130, std::nullopt}, {900, std::nullopt},
                              {2, "AXWindow"},        {23, "AXWindow"},    {29, "AXStaticText"}, {79, "AXTextField"},
                              {40, "AXSecureTextField"}, {95, "AXWebArea"}, {88, "AXButton"},  {62, "AXButton"},
                              {35, "AXMenuItem"},     {90, "AXRow"},       {75, "AXApplication"}, {66, "AXTable"}};
    for (const auto& c : cases) {
        const auto got = ax_role_name(c.number);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.name) << c.number;
    }
}

TEST(AxRead, StateWords) {
    // The states come as two 32-bit words. In AT-SPI, state 7 is editable and state 8 is enabled,
    // both in the first word.
    const std::uint32_t enabled_editable[] = {(1u << 8) | (1u << 7), 0};
    auto s = decode_states(enabled_editable);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->enabled);
    EXPECT_TRUE(s->editable);
    // Bit 11 of the second word is state 32 + 11 = 43, which is still accepted.
    const std::uint32_t bit43[] = {0, 1u << 11};
    EXPECT_TRUE(decode_states(bit43));
    // State 44 makes the whole set be refused, although the first word holds a state accepted
    // above.
    const std::uint32_t bit44[] = {1u << 8, 1u << 12};
    EXPECT_FALSE(decode_states(bit44));
    // The number of words counts too: three are refused even when the extra ones are zero, and so
    // is an empty list.
    const std::uint32_t three[] = {1u << 8, 0, 0};
    EXPECT_FALSE(decode_states(three));
    EXPECT_FALSE(decode_states({}));
}

TEST(AxRead, EditableLabelBecomesTextAreaAndEntryIsTextInput) {
    AxNode label;
    label.role = "AXStaticText";
    // The role must be set before this call, which may rewrite it and also uses it to decide
    // is_text_input.
    apply_states(label, AxStates{.enabled = true, .editable = true});
    EXPECT_EQ(label.role, "AXTextArea");
    EXPECT_TRUE(label.is_text_input);
    EXPECT_TRUE(wants_frame(label));

    AxNode entry;
    entry.role = "AXTextField";
    // A text field is a text input by its role, even when its states say that it is not editable.
    apply_states(entry, AxStates{.enabled = false, .editable = false});
    EXPECT_TRUE(entry.is_text_input);
    EXPECT_EQ(entry.enabled, false);

    AxNode button;
    button.role = "AXButton";
    // Without states, enabled stays empty, which is distinct from the false of the entry above.
    apply_states(button, std::nullopt);
    EXPECT_FALSE(button.is_text_input);
    EXPECT_EQ(button.enabled, std::nullopt);

    AxNode editable_button; // EDITABLE only rewrites plain and static roles
    editable_button.role = "AXButton";
    apply_states(editable_button, AxStates{.enabled = true, .editable = true});
    EXPECT_EQ(editable_button.role, "AXButton");
    EXPECT_TRUE(editable_button.is_text_input);

    AxNode unknown; // no role, no states: neither a group nor a text input
    apply_states(unknown, std::nullopt);
    EXPECT_FALSE(unknown.is_text_input);
    EXPECT_FALSE(wants_frame(unknown));
}

TEST(AxRead, TextAndAttributes) {
    // These bytes are U+FFFC, which stands for an embedded object in a text. It turns into a
    // blank, so the words on either side do not run together.
    EXPECT_EQ(clean_text_content("Hello\xEF\xBF\xBCworld"), "Hello world");
    // When only such marks and blanks are present, the result is nothing and not an empty string.
    EXPECT_EQ(clean_text_content(" \xEF\xBF\xBC \xEF\xBF\xBC "), std::nullopt);
    EXPECT_EQ(clean_text_content(""), std::nullopt);
    // An id that is present but empty still wins over the class, whereas an empty placeholder
    // below counts as none.
    EXPECT_EQ(attribute_identifier({{"id", ""}, {"class", "btn"}}), "");
    EXPECT_EQ(attribute_identifier({{"class", "btn"}}), "btn");
    EXPECT_EQ(attribute_identifier({{"toolkit", "gtk"}}), std::nullopt);
    EXPECT_EQ(attribute_placeholder({{"placeholder-text", ""}}), std::nullopt);
    EXPECT_EQ(attribute_placeholder({{"placeholder-text", "Search"}}), "Search");
}

TEST(AxRead, FrameWantedForControlsAndTheMessageLine) {
    struct Case {
        std::optional<std::string> role;
        std::optional<std::string> name;
        bool wanted;
    };
    // Controls want a frame whatever their name. A static text wants one only if its name goes on
    // after "write a message to", with case and leading blanks ignored.
    const Case cases[] = {{"AXButton", std::nullopt, true},
                          {"AXMenuItem", std::nullopt, true},
                          {"AXGroup", std::nullopt, false},
                          {"AXWindow", "Zoom Meeting", false},
                          {"AXStaticText", "write a message to ", false},
                          {"AXStaticText", "  Write a Message to Bob", true},
                          {"AXStaticText", "write a message to", false},
                          {"AXStaticText", std::nullopt, false}};
    for (const auto& c : cases) {
        AxNode node;
        node.role = c.role;
        node.name = c.name;
        EXPECT_EQ(wants_frame(node), c.wanted) << c.role.value_or("-") << " " << c.name.value_or("-");
    }
}

TEST(AxRead, SearchTextLeavesOutTheValueOfTextInputs) {
    AxNode button;
    button.role = "AXButton";
    button.name = "Leave";
    EXPECT_EQ(build_search_text(button), "axbutton leave");
    AxNode field;
    field.role = "AXTextField";
    field.is_text_input = true;
    field.value = "typed";
    field.placeholder = "Ünicode";
    // The typed value stays out while the placeholder goes in. The lower-case "ü" shows that
    // lowering reaches beyond ASCII.
    EXPECT_EQ(build_search_text(field), "axtextfield ünicode");
    EXPECT_EQ(build_search_text(AxNode{}), "");
}

TEST(WalkRules, ChildPriority) {
    // Case and outer blanks do not matter. "Send a message" also counts with more text after it,
    // but "hang up" has to be the whole name: "hang up now" gets 1.
    const std::pair<const char*, int> cases[] = {
        {"Send a message", 0}, {"SEND A MESSAGE to Bob", 0}, {"Leave", 1},      {"Leave meeting", 0},
        {"  CHAT  ", 0},       {"chats", 1},                 {"Hang Up", 0},    {"hang up now", 1},
        {"Show/Hide Thread", 0}, {"", 1},                    {"open the chat panel", 0}};
    for (auto [name, priority] : cases) EXPECT_EQ(child_priority(name), priority) << name;
}

AxNode node_with(std::optional<std::string> role, std::optional<std::string> name) {
    AxNode node;
    node.role = std::move(role);
    node.name = std::move(name);
    return node;
}

TEST(WalkRules, ScopeFlags) {
    auto window = node_with("AXWindow", "ZOOM MEETING - host");
    // With no ancestors given, the window's own title has to open the meeting scope, and the chat
    // scope comes with it.
    apply_scope_flags(window, {});
    EXPECT_TRUE(window.meeting_scope);
    EXPECT_TRUE(window.chat_scope);

    auto group = node_with("AXGroup", "Zoom Meeting");
    apply_scope_flags(group, {});
    EXPECT_FALSE(group.meeting_scope) << "only a window is a meeting window itself";
    // "Mute" says nothing about a meeting, so the button can get its scope only from the
    // ancestor's label.
    const std::vector<AxAncestor> under_meeting = {{{}, {"Zoom Meeting"}}};
    auto child = node_with("AXButton", "Mute");
    apply_scope_flags(child, under_meeting);
    EXPECT_TRUE(child.meeting_scope);
    EXPECT_TRUE(child.chat_scope);

    // A chat list opens the chat scope alone; the meeting scope does not follow from it.
    auto list = node_with("AXList", " Chat History ");
    apply_scope_flags(list, {});
    EXPECT_TRUE(list.chat_scope);
    EXPECT_FALSE(list.meeting_scope);
    auto cell = node_with("AXCell", std::nullopt);
    // The cell has no name, so the identifier alone has to open the chat scope.
    cell.identifier = "ZMTextMessageCellView";
    apply_scope_flags(cell, {});
    EXPECT_TRUE(cell.chat_scope);

    // The bare word does not count on a button but does on a group; a button named "Open huddle
    // chat" counts.
    auto huddle_button = node_with("AXButton", "huddle");
    apply_scope_flags(huddle_button, {});
    EXPECT_FALSE(huddle_button.huddle_scope);
    auto huddle_group = node_with("AXGroup", "Huddle");
    apply_scope_flags(huddle_group, {});
    EXPECT_TRUE(huddle_group.huddle_scope);
    auto open_chat = node_with("AXButton", "Open huddle chat");
    apply_scope_flags(open_chat, {});
    EXPECT_TRUE(open_chat.huddle_scope);
    auto deep = node_with(std::nullopt, std::nullopt);
    // The node has neither role nor name, so the huddle scope comes from the ancestor, whose label
    // matches in spite of its capitals and plural.
    apply_scope_flags(deep, std::vector<AxAncestor>{{{0}, {"My HUDDLES"}}});
    EXPECT_TRUE(deep.huddle_scope);
    EXPECT_FALSE(deep.meeting_scope);
}

} // namespace
