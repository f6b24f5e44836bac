/*
 * Checks the awaited-notes commands and the path filter without a desktop: the tray and the
 * notification service are replaced by a counter and a list. The commands answer null for accepted
 * and refused input alike, so the tests judge by side effects: the pending list, the stored ready
 * note, the refresh count and the recorded notifications. Time is passed in as offsets from one
 * fixed reading, so hours of ageing are tested without waiting.
 */
#include "notes_ready/notes_ready.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <utility>

using namespace quelto;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A failure gets a prefix that is not JSON, so it can never equal an expected answer and its text
// appears in the test output.
std::string shown(const CommandAnswer& answer) {
    return answer.ok() ? answer.json().dump() : "failure: " + answer.failure_text();
}

class NotesReadyCommands : public ::testing::Test {
protected:
    testkit::ScopedEnv env{{{"QUELTO_URL", std::nullopt}}};
    NotesReady notes;
    AppState state;
    int tray_refreshes = 0;
    std::vector<std::pair<std::string, std::string>> shown_notifications;
    // The callbacks capture the fixture itself and write to the two members declared above, which
    // are therefore already constructed when this initialiser runs.
    NotesDesktop services = [this] {
        NotesDesktop s;
        s.refresh_tray = [this] { ++tray_refreshes; };
        s.show_notification = [this](std::string_view title, std::string_view body) {
            shown_notifications.emplace_back(title, body);
        };
        return s;
    }();
    Clock::time_point t0 = Clock::now();

    // Fixes the interface language, because the expected notification title "Summary ready"
    // depends on it.
    NotesReadyCommands() { state.settings_state.lock()->lang = "en"; }

    std::string pending(Clock::time_point now) { return shown(app_pending_notes(notes, now)); }
    std::string ready(std::string_view id, std::string_view title, std::string_view path) {
        return shown(app_note_ready(notes, state, services, id, title, path));
    }
};

struct IdCase {
    const char* label;
    std::string id;
    bool recorded;
};
// GoogleTest finds this overload by argument lookup and prints the label in place of the raw bytes
// of the struct.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.label; }

class TakenIds : public NotesReadyCommands, public ::testing::WithParamInterface<IdCase> {};

// The answer is "null" in either case; only the pending list tells a recorded id from a refused
// one.
TEST_P(TakenIds, RecordsOnlyWellFormedIds) {
    const auto& c = GetParam();
    EXPECT_EQ(shown(app_note_taken(notes, c.id, t0)), "null");
    nlohmann::ordered_json expected = nlohmann::ordered_json::array();
    if (c.recorded) expected.push_back(c.id);
    EXPECT_EQ(pending(t0), expected.dump());
}

// 64 and 65 letters sit on both sides of the length limit. The NUL case passes its length of 5
// explicitly; without it the string would end at the NUL and become the valid id "ab".
INSTANTIATE_TEST_SUITE_P(Cases, TakenIds,
                         ::testing::Values(IdCase{"64 letters", std::string(64, 'a'), true},
                                           IdCase{"letters digits underscore", "Ab_09zZ", true},
                                           IdCase{"single character", "7", true},
                                           IdCase{"65 letters", std::string(65, 'a'), false},
                                           IdCase{"empty", "", false},
                                           IdCase{"dash", "ab-cd", false},
                                           IdCase{"comma", "ab,cd", false},
                                           IdCase{"space", "ab cd", false},
                                           IdCase{"non-ASCII letter", "caf\xC3\xA9", false},
                                           IdCase{"NUL byte", std::string("ab\0cd", 5), false}));

TEST_F(NotesReadyCommands, PendingListsIdsInArrivalOrderOnce) {
    EXPECT_EQ(pending(t0), "[]");
    app_note_taken(notes, "b", t0);
    app_note_taken(notes, "a", t0 + 1s);
    // The second "b" must neither add an entry nor move the first one behind "a".
    app_note_taken(notes, "b", t0 + 2s);
    EXPECT_EQ(pending(t0 + 3s), R"(["b","a"])");
}

TEST_F(NotesReadyCommands, NotesAgeOutAtThreeHoursCountedFromTheFirstTake) {
    app_note_taken(notes, "old", t0);
    app_note_taken(notes, "young", t0 + 10s);
    app_note_taken(notes, "old", t0 + 20s); // keeps its first time
    EXPECT_EQ(pending(t0 + 10799s), R"(["old","young"])");
    // 10799.999 s is cut to 10799 whole seconds, still below the limit of 10800.
    EXPECT_EQ(pending(t0 + 10799s + 999ms), R"(["old","young"])") << "whole seconds of age";
    EXPECT_EQ(pending(t0 + 10800s), R"(["young"])");
    // At this earlier time "old" would be only 10 s old, yet it stays away, because the previous
    // call erased it and did not merely hide it.
    EXPECT_EQ(pending(t0 + 10s), R"(["young"])") << "removed for good";
    // "young" was taken at 10 s, so it reaches 10800 s of age exactly here.
    EXPECT_EQ(pending(t0 + 10810s), "[]");
}

TEST_F(NotesReadyCommands, TakenInTheFutureStays) {
    app_note_taken(notes, "n", t0 + 20000s);
    EXPECT_EQ(pending(t0), R"(["n"])");
}

TEST_F(NotesReadyCommands, ReadyNoteIsStoredTrayRefreshedAndAnnounced) {
    app_note_taken(notes, "n1", t0);
    app_note_taken(notes, "n2", t0);
    EXPECT_EQ(ready("n1", "Weekly sync", "/notes/n1"), "null");
    EXPECT_EQ(*notes.ready_note.copy(), (ReadyNote{"Weekly sync", "/notes/n1"}));
    EXPECT_EQ(tray_refreshes, 1);
    EXPECT_EQ(shown_notifications, (decltype(shown_notifications){{"Summary ready", "Weekly sync"}}));
    // Only the reported id leaves the list; "n2" is still awaited and is used further down.
    EXPECT_EQ(pending(t0), R"(["n2"])");

    // Announced once only.
    EXPECT_EQ(ready("n1", "Weekly sync", "/notes/n1"), "null");
    EXPECT_EQ(shown_notifications.size(), 1u);
    EXPECT_EQ(tray_refreshes, 1);

    // The next one replaces the ready note; the title follows the interface language.
    state.settings_state.lock()->lang = "ja";
    EXPECT_EQ(ready("n2", "Planning", "/"), "null");
    EXPECT_EQ(*notes.ready_note.copy(), (ReadyNote{"Planning", "/"}));
    ASSERT_EQ(shown_notifications.size(), 2u);
    EXPECT_EQ(shown_notifications[1], (std::pair<std::string, std::string>{"要約ができました", "Planning"}));
}

TEST_F(NotesReadyCommands, NeverTakenShowsNothing) {
    // An earlier note is put in place so that "left unchanged" can be told from "cleared".
    notes.ready_note.set(ReadyNote{"Earlier", "/notes/e"});
    EXPECT_EQ(ready("unknown", "Title", "/notes/unknown"), "null");
    EXPECT_EQ(*notes.ready_note.copy(), (ReadyNote{"Earlier", "/notes/e"}));
    EXPECT_EQ(tray_refreshes, 0);
    EXPECT_TRUE(shown_notifications.empty());
}

TEST_F(NotesReadyCommands, UnusablePathDropsTheNoteAndShowsNothing) {
    notes.ready_note.set(ReadyNote{"Earlier", "/notes/e"});
    for (std::string path : {"//evil.example/x", "notes/n", "", "/\\evil.example", "/\t/evil.example",
                             "https://evil.example/", " /notes/n"}) {
        // Taken anew in each round, since the report before it used the entry up even though its
        // path was refused. Without this the later paths would stop at the id check and never
        // reach the path check.
        app_note_taken(notes, "n", t0);
        EXPECT_EQ(ready("n", "Title", path), "null") << path;
        EXPECT_EQ(pending(t0), "[]") << path << ": no longer awaited";
    }
    EXPECT_EQ(*notes.ready_note.copy(), (ReadyNote{"Earlier", "/notes/e"}));
    EXPECT_EQ(tray_refreshes, 0);
    EXPECT_TRUE(shown_notifications.empty());
}

TEST_F(NotesReadyCommands, TitleIsCutAfter120CodePoints) {
    std::string ascii(200, 'x');
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += "\xE2\x82\xAC"; // euro sign, 3 bytes
    // 119 letters, one code point of 4 bytes and a "b". The limit of 120 keeps the wide character
    // whole and drops the "b", which leaves 119 + 4 = 123 bytes. For the euro signs above, 120
    // code points of 3 bytes give 360.
    std::string mixed = std::string(119, 'a') + "\xF0\x9F\x98\x80" + "b"; // 121 code points
    struct Case {
        std::string title, kept;
    } cases[] = {
        {ascii, std::string(120, 'x')},
        {wide, wide.substr(0, 360)},
        {mixed, mixed.substr(0, 123)},
        {"short", "short"},
        {"", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = "n" + std::to_string(n++);
        app_note_taken(notes, id, t0);
        ready(id, c.title, "/notes/" + id);
        EXPECT_EQ(notes.ready_note.copy()->title, c.kept);
        // The notification must carry the same cut title as the stored note, not the full one.
        EXPECT_EQ(shown_notifications.back().second, c.kept);
    }
}

// The setting holds back only the notification; storing the note and refreshing the tray come
// before it is read.
TEST_F(NotesReadyCommands, NotifySummaryOffStillOffersTheNote) {
    state.settings_state.lock()->notify_summary = false;
    app_note_taken(notes, "n", t0);
    EXPECT_EQ(ready("n", "Retro", "/notes/n"), "null");
    EXPECT_EQ(*notes.ready_note.copy(), (ReadyNote{"Retro", "/notes/n"}));
    EXPECT_EQ(tray_refreshes, 1);
    EXPECT_TRUE(shown_notifications.empty());
}

TEST(NotePath, StaysOnTheServiceOrigin) {
    // The base has a path of its own, which shows that only the origin counts: "/" lies outside
    // "/base/" and is still accepted.
    testkit::ScopedEnv env{{{"QUELTO_URL", "https://app.example.test/base/"}}};
    EXPECT_TRUE(is_note_path("/"));
    EXPECT_TRUE(is_note_path("/notes/abc?x=1#y"));
    // An escaped backslash is ordinary path data, not a separator, so it must not be refused like
    // a literal one.
    EXPECT_TRUE(is_note_path("/notes/a%5Cb"));
    EXPECT_FALSE(is_note_path("//other.example/notes"));
    EXPECT_FALSE(is_note_path("/\\other.example/notes"));
    // With the line break dropped this reads "//other.example/notes", which names another host.
    EXPECT_FALSE(is_note_path("/\n/other.example/notes"));
    EXPECT_FALSE(is_note_path("notes/abc"));
    EXPECT_FALSE(is_note_path(""));
}

} // namespace
