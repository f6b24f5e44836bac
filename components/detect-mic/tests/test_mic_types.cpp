/*
 * Checks the parts of the microphone detection that need no sound server: the printed forms of
 * events and errors, the test for the program's own builds, the shaping of a list of streams and
 * the reading of an application from a stream's properties. Each case passes plain values or a
 * hand-made property list to one function and compares the result. The two larger sets of cases
 * are parameter tables, in which a new rule is covered by adding a row.
 */
#include "detect_mic/detail/enumeration.h"
#include "detect_mic/mic_types.h"
#include "detect_mic/source_outputs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pulse/proplist.h>

namespace {

using detect_mic::InstalledApp;
using detect_mic::MicDetectorError;
using detect_mic::MicEvent;

TEST(MicTypes, PrintedForms) {
    // The detector's tests expect exactly this text in the `event` field of the log, so a change
    // of the form changes the log as well.
    EXPECT_EQ(detect_mic::debug_text(MicEvent{MicEvent::Kind::MicStarted, {{"foo", "Foo"}}}),
              R"(MicStarted([InstalledApp { id: "foo", name: "Foo" }]))");
    EXPECT_EQ(detect_mic::debug_text(MicEvent{MicEvent::Kind::MicStopped, {{"a", "A"}, {"b", "B"}}}),
              R"(MicStopped([InstalledApp { id: "a", name: "A" }, InstalledApp { id: "b", name: "B" }]))");
    // Kinds without a message print as the bare name; those below add their text, quoted, in
    // parentheses.
    EXPECT_EQ(detect_mic::debug_text(MicDetectorError{MicDetectorError::Kind::PulseMainloop, {}}), "PulseMainloop");
    EXPECT_EQ(detect_mic::debug_text(MicDetectorError{MicDetectorError::Kind::PulseContext, {}}), "PulseContext");
    EXPECT_EQ(detect_mic::debug_text(MicDetectorError{MicDetectorError::Kind::PulseConnect, {}}), "PulseConnect");
    EXPECT_EQ(detect_mic::debug_text(MicDetectorError::operation("timed out waiting for context readiness")),
              R"(PulseOperation("timed out waiting for context readiness"))");
    EXPECT_EQ(detect_mic::debug_text(MicDetectorError{MicDetectorError::Kind::AudioProcessQuery, "x"}),
              R"(AudioProcessQuery("x"))");
}

// Names come from other processes: they must not break out of their quotes or the log line.
TEST(MicTypes, QuotedTextsEscapeQuotesBackslashesAndControls) {
    EXPECT_EQ(detect_mic::quote_text("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(detect_mic::quote_text("l1\nl2\r\t\x1b[31m\x7f"), R"("l1\nl2\r\t\u{1b}[31m\u{7f}")");
    // The length is given because a string built from the bare literal would end before the NUL.
    EXPECT_EQ(detect_mic::quote_text(std::string("nul\0", 4)), R"("nul\u{0}")");
    // Text beyond ASCII passes unchanged: the two bytes of this accented letter are not taken for
    // control characters.
    EXPECT_EQ(detect_mic::quote_text("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

struct OwnCase {
    InstalledApp app;
    bool own;
};

void PrintTo(const OwnCase& c, std::ostream* os) { *os << '{' << c.app.id << ", " << c.app.name << '}'; }

class OwnBuildTable : public ::testing::TestWithParam<OwnCase> {};

TEST_P(OwnBuildTable, ByIdNameOrBundlePath) { EXPECT_EQ(detect_mic::is_own_build(GetParam().app), GetParam().own); }

// Ids and names are compared whole and without regard to case, while a bundle path matches by a
// directory within it. The false rows mark the edges: an own id with one more letter, a longer
// name that only begins like an edition, and a word that counts as a name but not as an id.
INSTANTIATE_TEST_SUITE_P(
    Cases, OwnBuildTable,
    ::testing::Values(OwnCase{{"COM.DOVRANE.DEV", "x"}, true}, OwnCase{{"com.talsemir.nightly", "x"}, true},
                      OwnCase{{"x", "dovrane nightly"}, true}, OwnCase{{"x", "Pruv Staging"}, true},
                      OwnCase{{"x", "TALSEMIR"}, true},
                      OwnCase{{"/Applications/Dovrane Nightly.app/Contents/MacOS/x", "x"}, true},
                      OwnCase{{"/opt/pruv.app/bin", "x"}, true},
                      OwnCase{{"x", "dovrane-nightly-x"}, false}, OwnCase{{"com.dovrane.devx", "x"}, false},
                      OwnCase{{"dovrane", "x"}, false}, OwnCase{{"parecord", "dovrane app"}, false},
                      OwnCase{{"x", "\u0130pruv"}, false}));

TEST(Shape, DeduplicatesByIdThenSortsByNameThenId) {
    const std::vector<InstalledApp> streams{
        {"zoom", "Zoom"},     {"slack", "Slack B"}, {"slack", "Slack A"}, {"b-rec", "Recorder"},
        {"a-rec", "Recorder"}, {"zoom", "Other"},    {"ab", "Ab"},         {"a", "Ab"},
    };
    const std::vector<InstalledApp> expected{
        {"a", "Ab"}, {"ab", "Ab"}, {"a-rec", "Recorder"}, {"b-rec", "Recorder"}, {"slack", "Slack B"}, {"zoom", "Zoom"},
    };
    // Eight streams shrink to six entries. For a repeated id the first stream wins, even where the
    // later name would sort earlier, so deduplication has to come before sorting. Equal names fall
    // back to the id: "a-rec" goes before "b-rec" although it came later.
    EXPECT_EQ(detect_mic::detail::shape_source_outputs(streams), expected);
}

TEST(Shape, OwnBuildsLeaveAfterDeduplication) {
    // The first stream of an id names it; when that name is an own edition the whole id goes.
    const std::vector<InstalledApp> streams{{"x", "Dovrane"}, {"x", "Recorder"}, {"y", "Y"}};
    // Filtering first would remove only the first "x" and let the second one through as
    // "Recorder".
    EXPECT_EQ(detect_mic::detail::shape_source_outputs(streams), (std::vector<InstalledApp>{{"y", "Y"}}));
    EXPECT_TRUE(detect_mic::detail::shape_source_outputs({}).empty());
}

// An empty `expected` means that the stream must not be reported at all.
struct StreamCase {
    const char* label;
    std::vector<std::pair<const char*, const char*>> props;
    std::optional<InstalledApp> expected;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.label; }

class StreamAppTable : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamAppTable, IdAndNameFromProperties) {
    // The values are stored below without a terminating NUL, so `pa_proplist_gets`, which wants
    // one, would return nothing for them; the code under test has to read them by length.
    std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> props(pa_proplist_new(), &pa_proplist_free);
    // Set as raw bytes: another process may store any bytes there.
    for (const auto& [key, value] : GetParam().props) pa_proplist_set(props.get(), key, value, std::strlen(value));
    // "4242" plays the part of this process's own id. The whole text has to match, so a stream
    // carrying "42" belongs to another process and is kept.
    EXPECT_EQ(detect_mic::detail::stream_app(props.get(), "4242"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamAppTable,
    ::testing::Values(
        StreamCase{"both", {{"application.process.binary", "zoom"}, {"application.name", "Zoom"}}, InstalledApp{"zoom", "Zoom"}},
        StreamCase{"only binary", {{"application.process.binary", "zoom"}}, InstalledApp{"zoom", "zoom"}},
        StreamCase{"only name", {{"application.name", "Zoom"}}, InstalledApp{"Zoom", "Zoom"}},
        StreamCase{"empty name", {{"application.process.binary", "zoom"}, {"application.name", ""}}, std::nullopt},
        StreamCase{"empty binary", {{"application.process.binary", ""}, {"application.name", "Zoom"}}, std::nullopt},
        StreamCase{"neither", {{"media.name", "x"}}, std::nullopt},
        StreamCase{"bytes that are not UTF-8", {{"application.process.binary", "z\xffm"}, {"application.name", "Caf\xe9"}},
                   InstalledApp{"z\uFFFDm", "Caf\uFFFD"}},
        StreamCase{"this process",
                   {{"application.process.binary", "zoom"}, {"application.name", "Zoom"}, {"application.process.id", "4242"}},
                   std::nullopt},
        StreamCase{"another process",
                   {{"application.process.binary", "zoom"}, {"application.name", "Zoom"}, {"application.process.id", "42"}},
                   InstalledApp{"zoom", "Zoom"}}));

} // namespace
