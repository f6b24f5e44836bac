/*
 * Checks how texts and addresses are mapped to meeting platforms. title_meeting_platforms tests
 * one title against an ordered set of rules and can name several platforms; is_meet_code_title
 * decides on the code form of a Google Meet title; url_meeting_platform looks at the host of an
 * address. texts_meeting_platforms strings the title check together over a window title, the
 * labels of a web area and further texts, and node_labels shows which texts of a node count as
 * labels.
 */
#include "detect/platform_texts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using detect::MeetingPlatform;
using Platforms = std::vector<MeetingPlatform>;

struct PlatformTitleCase {
    std::string title;
    // Order matters in the comparison, and an empty list means that the title names no platform.
    Platforms expected;
};

void PrintTo(const PlatformTitleCase& c, std::ostream* os) { *os << '"' << c.title << '"'; }

class PlatformTitleTable : public ::testing::TestWithParam<PlatformTitleCase> {};

TEST_P(PlatformTitleTable, NamesPlatformsInRuleOrder) {
    EXPECT_EQ(detect::title_meeting_platforms(GetParam().title), GetParam().expected);
}

// The result follows the order of the rules and not that of the words: "Zoom Meeting and Google
// Meet" gives GoogleMeet first, just like the title that mentions them the other way round. A bare
// "Zoom", "Slack", "Discord" or "Webex" yields nothing, since the application's name alone does
// not speak of a meeting; a second hint such as "Huddle" or "Call" is needed. Letter case is
// ignored, so a Meet code in capitals is found as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformTitleTable,
    ::testing::Values(PlatformTitleCase{"Zoom Meeting", {MeetingPlatform::Zoom}}, PlatformTitleCase{"Zoom", {}},
                      PlatformTitleCase{"Meet - abc-defg-hij - Google Chrome", {MeetingPlatform::GoogleMeet}},
                      PlatformTitleCase{"Meet - ABC-DEFG-HIJ - Google Chrome", {MeetingPlatform::GoogleMeet}},
                      PlatformTitleCase{"Zoom Meeting and Google Meet", {MeetingPlatform::GoogleMeet, MeetingPlatform::Zoom}},
                      PlatformTitleCase{"Google Meet, then a Zoom meeting", {MeetingPlatform::GoogleMeet, MeetingPlatform::Zoom}},
                      PlatformTitleCase{"Standup | Microsoft Teams", {MeetingPlatform::Teams}},
                      PlatformTitleCase{"Teams meeting notes", {MeetingPlatform::Teams}},
                      PlatformTitleCase{"Huddle: design - Slack", {MeetingPlatform::Slack}}, PlatformTitleCase{"Slack", {}},
                      PlatformTitleCase{"Discord", {}}, PlatformTitleCase{"Discord | Voice Connected", {MeetingPlatform::Discord}},
                      PlatformTitleCase{"Call - Discord", {MeetingPlatform::Discord}},
                      PlatformTitleCase{"Cisco Webex", {MeetingPlatform::Webex}},
                      PlatformTitleCase{"Webex Meeting", {MeetingPlatform::Webex}}, PlatformTitleCase{"Webex", {}},
                      PlatformTitleCase{"", {}}));

// The text is passed on as written, which lets the rows show that this check is sensitive to case.
struct CodeCase {
    std::string text;
    bool expected;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class MeetCodeTable : public ::testing::TestWithParam<CodeCase> {};

TEST_P(MeetCodeTable, Decides) { EXPECT_EQ(detect::is_meet_code_title(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, MeetCodeTable,
                         ::testing::Values(CodeCase{"meet - abc-defg-hij", true},
                                           CodeCase{"meet - abc-defg-hij - google chrome", true},
                                           CodeCase{"meet - abc-defg-hij and more words", true},
                                           CodeCase{"meet - abc-defg-hij\u00a0x", true},
                                           CodeCase{"Meet - ABC-DEFG-HIJ", false},
                                           CodeCase{"meet - abc-defg-hi", false},
                                           CodeCase{"meet - abc-defg-hij-klm", false},
                                           CodeCase{"meet - abc-d3fg-hij", false}, CodeCase{"meet - ", false},
                                           CodeCase{"meet -  abc-defg-hij", true},
                                           CodeCase{"meet- abc-defg-hij", false}));

struct AddressCase {
    std::optional<std::string> address;
    // nullopt covers a missing address, an unusable one and a host that belongs to no platform.
    std::optional<MeetingPlatform> expected;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << '"' << c.address.value_or("(none)") << '"'; }

class PlatformAddressTable : public ::testing::TestWithParam<AddressCase> {};

TEST_P(PlatformAddressTable, ClassifiesByHost) {
    EXPECT_EQ(detect::url_meeting_platform(GetParam().address), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformAddressTable,
    ::testing::Values(AddressCase{std::nullopt, std::nullopt},
                      AddressCase{"https://zoom.us/j/1", MeetingPlatform::Zoom},
                      AddressCase{"https://us02web.zoom.us/wc/1", MeetingPlatform::Zoom},
                      AddressCase{"HTTPS://US02WEB.ZOOM.US/", MeetingPlatform::Zoom},
                      AddressCase{"http://zoom.us/j/1", std::nullopt},
                      AddressCase{"https://zoom.us.example.com/", std::nullopt},
                      AddressCase{"https://notzoom.us/", std::nullopt},
                      AddressCase{"https://meet.google.com/abc-defg-hij", MeetingPlatform::GoogleMeet},
                      AddressCase{"https://calendar.google.com/", std::nullopt},
                      AddressCase{"https://teams.microsoft.com/v2/", MeetingPlatform::Teams},
                      AddressCase{"https://teams.live.com/", MeetingPlatform::Teams},
                      AddressCase{"https://x.teams.microsoft.com/", std::nullopt},
                      AddressCase{"https://slack.com/", MeetingPlatform::Slack},
                      AddressCase{"https://app.slack.com/huddle/T1/C2", MeetingPlatform::Slack},
                      AddressCase{"https://acme.slack.com/", std::nullopt},
                      AddressCase{"https://discord.com/channels/1/2", MeetingPlatform::Discord},
                      AddressCase{"https://ptb.discord.com/", MeetingPlatform::Discord},
                      AddressCase{"https://canary.discord.com/", MeetingPlatform::Discord},
                      AddressCase{"https://x.discord.com/", std::nullopt},
                      AddressCase{"https://acme.webex.com/meet/x", MeetingPlatform::Webex},
                      AddressCase{"https://webex.com/", MeetingPlatform::Webex},
                      AddressCase{"https://user:pw@zoom.us:8443/x?y#z", MeetingPlatform::Zoom},
                      AddressCase{"zoom.us/j/1", std::nullopt}, AddressCase{"", std::nullopt}));

TEST(TextPlatforms, TitleThenLabelsThenFurtherTexts) {
    // Each label names a different platform, so the result shows both which labels were read and
    // in what order.
    detect::AxNode area;
    area.role = "AXWebArea";
    area.name = "Zoom Meeting";
    area.description = "Google Meet";
    area.value = "Microsoft Teams";
    // The middle text matches nothing and must leave no gap; the last one names Zoom again.
    const std::vector<std::string> further{"Discord voice", "nothing", "Zoom meeting"};

    auto seq = detect::texts_meeting_platforms("Huddle in Slack", &area, further);
    // Slack comes from the title, Zoom, GoogleMeet and Teams from name, description and value, and
    // Discord and the second Zoom from the further texts. Repeats are kept, so a caller that wants
    // each platform once has to remove duplicates itself.
    EXPECT_EQ(seq.collect(), (Platforms{MeetingPlatform::Slack, MeetingPlatform::Zoom, MeetingPlatform::GoogleMeet,
                                        MeetingPlatform::Teams, MeetingPlatform::Discord, MeetingPlatform::Zoom}));

    // A text input's value is the user's typing, not a label.
    area.is_text_input = true;
    // A new sequence is made after the change to the area. Teams is gone because it stood only in
    // the value.
    EXPECT_EQ(detect::texts_meeting_platforms(std::nullopt, &area, std::nullopt).collect(),
              (Platforms{MeetingPlatform::Zoom, MeetingPlatform::GoogleMeet}));
    // Title, area and further texts may each be absent; next() then reports the end at once with
    // nullopt.
    EXPECT_EQ(detect::texts_meeting_platforms(std::nullopt, nullptr, std::nullopt).next(), std::nullopt);
}

// Labels come in the fixed order name, placeholder, description, value. They are string views, so
// the node has to outlive them and must not be changed while they are in use; each check here
// therefore asks for a new list.
TEST(NodeLabels, OrderAndTextInputs) {
    detect::AxNode node;
    node.name = "n";
    node.placeholder = "p";
    node.description = "d";
    node.value = "v";
    EXPECT_EQ(detect::node_labels(node), (std::vector<std::string_view>{"n", "p", "d", "v"}));
    // The role alone is enough to leave out the value; is_text_input is not set in this test.
    node.role = "AXTextField";
    EXPECT_EQ(detect::node_labels(node), (std::vector<std::string_view>{"n", "p", "d"}));
    node.role = "AXButton";
    // A missing name is skipped and does not leave an empty entry, and with the button role the
    // value is back.
    node.name.reset();
    EXPECT_EQ(detect::node_labels(node), (std::vector<std::string_view>{"p", "d", "v"}));
}

} // namespace
