/*
 * Tests what surrounds the ticker: decoding events from JSON, reading dates, picking upcoming
 * events and building labels. Decoding and dates are mostly table driven, a row holding the input
 * and the exact fault text or the result. The agenda test puts lists into an AgendaState through
 * replace_agenda and reads them back with a fixed now. Label tests depend on the process's time
 * zone, so their fixture sets TZ for the test and restores it afterwards.
 */
#include "agenda/agenda.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono;
using qagenda::Event;
using qagenda::WallTime;
using Json = nlohmann::json;

// Reads any offset, not just Z. A bad text marks the test failed but returns the epoch so that the
// test goes on; ASSERT_TRUE cannot be used in a function that returns a value.
WallTime utc(std::string_view text) {
    auto t = qagenda::parse_date_time(text);
    EXPECT_TRUE(t) << text;
    return t ? *t : WallTime{};
}

// Fills all nine fields. FieldsAndArrayForm spells out the same values as an array and compares
// the two events, so a change here has to be made there too.
Json full_event() {
    return Json::parse(R"({"id":"e1","name":"Standup","start":"2026-01-01T10:00:00Z","end":"2026-01-01T10:30:00Z",
      "url":"https://meet.example.com/x","platform":"zoom","platform_label":"Zoom","bot":false,
      "prep":{"text":"Agenda","url":"/notes/1"}})");
}

// The name becomes part of the test's name, so googletest needs it unique and made of letters,
// digits or underscores. The failure is compared as a whole, not as a fragment.
struct DecodeCase {
    const char* name;
    const char* json;
    const char* failure; // nullptr: decodes
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Event) {
    auto c = GetParam();
    auto e = qagenda::decode_event(Json::parse(c.json));
    if (c.failure) {
        // Must be ASSERT: the next line reads error(), which has a meaning only when decoding
        // failed.
        ASSERT_FALSE(e) << c.json;
        EXPECT_EQ(e.error(), c.failure);
    } else {
        EXPECT_TRUE(e) << e.error();
    }
}

// Each row is meant to carry one deciding fault. In ArrayOfTen, for instance, the ninth element is
// null, which prep accepts, so the surplus tenth is all that is left to refuse. In NoOffset the
// start stops after the seconds, where an offset is still due, and the date reader's own message
// comes through.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    testing::Values(
        DecodeCase{"MissingUrl", R"({"id":"a","name":"n","start":"2026-01-01T10:00:00Z","end":"2026-01-01T11:00:00Z"})",
                   "missing field `url`"},
        DecodeCase{"MissingFirstInOrder", R"({"url":"","name":"n"})", "missing field `id`"},
        DecodeCase{"EmptyUrl", R"({"id":"a","name":"n","start":"2026-01-01T10:00:00Z","end":"2026-01-01T11:00:00Z","url":""})",
                   nullptr},
        DecodeCase{"PlatformNull",
                   R"({"id":"a","name":"n","start":"2026-01-01T10:00:00Z","end":"2026-01-01T11:00:00Z","url":"","platform":null})",
                   "invalid type: null, expected a string"},
        DecodeCase{"BotText",
                   R"({"id":"a","name":"n","start":"2026-01-01T10:00:00Z","end":"2026-01-01T11:00:00Z","url":"","bot":"yes"})",
                   "invalid type: string \"yes\", expected a boolean"},
        // A type fault is found before a missing key.
        DecodeCase{"TypeBeforeMissing", R"({"name":5})", "invalid type: integer `5`, expected a string"},
        DecodeCase{"PrepWithoutUrl",
                   R"({"id":"a","name":"n","start":"2026-01-01T10:00:00Z","end":"2026-01-01T11:00:00Z","url":"","prep":{"text":"t"}})",
                   "missing field `url`"},
        DecodeCase{"PrepNull",
                   R"({"id":"a","name":"n","start":"2026-01-01T10:00:00Z","end":"2026-01-01T11:00:00Z","url":"","prep":null})",
                   nullptr},
        DecodeCase{"PrepArray",
                   R"(["a","n","2026-01-01T10:00:00Z","2026-01-01T11:00:00Z","","zoom","Zoom",false,["t","/p"]])", nullptr},
        DecodeCase{"PrepArrayOfThree",
                   R"(["a","n","2026-01-01T10:00:00Z","2026-01-01T11:00:00Z","","zoom","Zoom",false,["t","/p","x"]])",
                   "invalid length 3, expected fewer elements in array"},
        DecodeCase{"ArrayOfFive", R"(["a","n","2026-01-01T10:00:00Z","2026-01-01T11:00:00Z",""])", nullptr},
        DecodeCase{"ArrayOfFour", R"(["a","n","2026-01-01T10:00:00Z","2026-01-01T11:00:00Z"])",
                   "invalid length 4, expected struct Event with 9 elements"},
        DecodeCase{"ArrayOfTen",
                   R"(["a","n","2026-01-01T10:00:00Z","2026-01-01T11:00:00Z","","zoom","Zoom",false,null,1])",
                   "invalid length 10, expected fewer elements in array"},
        DecodeCase{"NotARecord", "1", "invalid type: integer `1`, expected struct Event"},
        DecodeCase{"NoOffset", R"({"id":"a","name":"n","start":"2026-01-01T10:00:00","end":"2026-01-01T11:00:00Z","url":""})",
                   "premature end of input"},
        DecodeCase{"StartNull", R"({"id":"a","name":"n","start":null,"end":"2026-01-01T11:00:00Z","url":""})",
                   "invalid type: null, expected a formatted date and time string"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Decode, FieldsAndArrayForm) {
    auto e = qagenda::decode_event(full_event());
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->id, "e1");
    EXPECT_EQ(e->platform_label, "Zoom");
    ASSERT_TRUE(e->prep);
    EXPECT_EQ(e->prep->url, "/notes/1");
    auto a = qagenda::decode_event(Json::parse(
        R"(["e1","Standup","2026-01-01T10:00:00Z","2026-01-01T10:30:00Z","https://meet.example.com/x","zoom","Zoom",false,["Agenda","/notes/1"]])"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, *e);
    // The first item decodes, yet the result is a failure: a list is taken whole or not at all.
    auto list = qagenda::decode_events(Json::array({full_event(), 2}));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "invalid type: integer `2`, expected struct Event");
}

struct DateCase {
    const char* text;
    const char* utc; // nullptr: refused
};

TEST(DateTime, LenientForms) {
    // Expected times are the local time minus the offset: 10:00 at +07:00 is 03:00Z, 10:00 at
    // -01:30 is 11:30Z. Among the refused rows, hour 24 and 30 February are well formed but out of
    // range, while "10:00Z" has no seconds.
    const DateCase cases[] = {
        {"2026-01-01T10:00:00+07:00", "2026-01-01T03:00:00Z"},
        {"2026-01-01t10:00:00z", "2026-01-01T10:00:00Z"},
        {"2026-01-01 10:00:00 UTC", "2026-01-01T10:00:00Z"},
        {"2026-01-01T10:00:00uTc  ", "2026-01-01T10:00:00Z"},
        {"2026-01-01  T  10:00:00 -01:30 ", "2026-01-01T11:30:00Z"},
        {"2026-01-01T10:00:00.123456789123Z", nullptr},
        {"2026-01-01T10:00:00", nullptr},
        {"2026-01-01T10:00:00Zx", nullptr},
        {"2026-02-30T10:00:00Z", nullptr},
        {"2026-01-01T24:00:00Z", nullptr},
        {"2026-01-01T10:00Z", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto t = qagenda::parse_date_time(c.text);
        if (!c.utc) {
            // The row with a fraction has no utc text although it must be read. It is recognised
            // by its ".123", so a further row containing that would be treated the same way.
            if (std::string_view(c.text).find(".123") != std::string_view::npos) {
                // Nanoseconds kept, digits beyond nine dropped.
                ASSERT_TRUE(t) << t.error();
                // The remainder by one second leaves just the fraction; the twelve digits given
                // must shrink to nine.
                EXPECT_EQ(t->time_since_epoch() % seconds(1), nanoseconds(123456789));
                continue;
            }
            EXPECT_FALSE(t) << c.text;
            continue;
        }
        ASSERT_TRUE(t) << c.text << ": " << t.error();
        auto expected = qagenda::parse_date_time(c.utc);
        EXPECT_EQ(*t, *expected) << c.text;
    }
    // The table compares the reader with itself, so an error shared by both texts would not show
    // there. This check ties it to a time built from calendar arithmetic.
    EXPECT_EQ(*qagenda::parse_date_time("2026-01-01T03:00:00Z"),
              WallTime(sys_days(year(2026) / 1 / 1) + hours(3)));
    EXPECT_EQ(qagenda::parse_date_time("2026-01-01T10:00:00").error(), "premature end of input");
    EXPECT_EQ(qagenda::parse_date_time("2026-01-01T10:00:00Z junk").error(), "trailing input");
    EXPECT_EQ(qagenda::parse_date_time("2026-02-30T10:00:00Z").error(), "input is out of range");
    EXPECT_EQ(qagenda::parse_date_time("2026/01/01T10:00:00Z").error(), "input contains invalid characters");
}

// Sets just the id and the end, the values the upcoming test relies on; the start keeps its
// default.
Event event_ending(std::string id, WallTime end) {
    Event e;
    e.id = std::move(id);
    e.end = end;
    return e;
}

TEST(Agenda, UpcomingAndCalendars) {
    qagenda::AgendaState state;
    // Before the first list the count is nullopt, which differs from the 0 expected below once a
    // list with no calendars has arrived.
    EXPECT_EQ(qagenda::connected_calendars(state), std::nullopt);
    WallTime now = utc("2026-03-01T12:00:00Z");
    std::vector<Event> events;
    // The ends run from now itself back to seven minutes ago, so eight finished events stand in
    // front of the two that still count.
    for (int i = 0; i < 8; ++i) events.push_back(event_ending("past" + std::to_string(i), now - minutes(i)));
    events.push_back(event_ending("a", now + seconds(1)));
    events.push_back(event_ending("b", now + hours(1)));
    events[0].end = now; // ends this instant: not upcoming
    qagenda::replace_agenda(state, events, 2);
    // The limit of 3 applies to events not yet over: the eight finished ones in front do not use
    // it up, and two are returned.
    auto up = qagenda::upcoming_events(state, 3, now);
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].id, "a");
    EXPECT_EQ(up[1].id, "b");
    EXPECT_EQ(qagenda::upcoming_events(state, 1, now).size(), 1u);
    EXPECT_EQ(qagenda::connected_calendars(state), 2u);
    qagenda::replace_agenda(state, {}, 0);
    EXPECT_TRUE(qagenda::upcoming_events(state, 3, now).empty());
    EXPECT_EQ(qagenda::connected_calendars(state), 0u);
}

class Labels : public testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied into a string because the pointer from getenv may no longer hold the old value
        // after setenv.
        if (tz) m_old = tz;
        ::setenv("TZ", "Asia/Ho_Chi_Minh", 1); // +07:00, no daylight saving
        ::tzset();
    }
    void TearDown() override {
        // An empty m_old means TZ was not set at all, so it is removed again rather than set to an
        // empty text, which would be a different setting.
        if (m_old) ::setenv("TZ", m_old->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    std::optional<std::string> m_old;
};

// Walks through the label's parts: the time alone for today, a weekday in front for another day, a
// bullet once the meeting has begun, and the bot text at the end.
TEST_F(Labels, TimePartNameAndBot) {
    // Monday 2026-03-02 08:00 local; tomorrow is a Tuesday.
    WallTime now = utc("2026-03-02T08:00:00+07:00");
    Event e;
    e.name = "Standup";
    e.start = utc("2026-03-02T09:05:00+07:00");
    EXPECT_EQ(qagenda::event_label(e, "en", "x", now), "09:05  Standup");
    e.start = utc("2026-03-03T09:05:00+07:00");
    EXPECT_EQ(qagenda::event_label(e, "vi", "x", now), "T3 09:05  Standup");
    EXPECT_EQ(qagenda::event_label(e, "en", "x", now), "Tue 09:05  Standup");
    // A language without its own weekday names gets the English ones.
    EXPECT_EQ(qagenda::event_label(e, "fr", "x", now), "Tue 09:05  Standup");
    // A start equal to now already counts as begun, so the bullet takes the place of the time.
    e.start = now;
    EXPECT_EQ(qagenda::event_label(e, "en", "x", now), "\u2022  Standup");
    e.bot = true;
    // The bot text comes from the caller and shows only for a bot's event; the "x" passed above
    // with bot false leaves no trace.
    EXPECT_EQ(qagenda::event_label(e, "en", "Quelto bot joining", now), "\u2022  Standup \u00B7 Quelto bot joining");
    e.bot = false;
    std::string sixty;
    // Alternates one-byte and two-byte characters, giving 60 code points in 90 bytes, so that
    // counting bytes and counting characters lead to different cuts.
    for (int i = 0; i < 60; ++i) sixty += (i % 2) ? "\u00E9" : "a";
    e.name = sixty;
    // 24 pairs of 3 bytes make 72 bytes, which is 48 code points: the longest name shown before
    // the ellipsis.
    std::string cut = sixty.substr(0, 24 * 3); // 24 one-byte and 24 two-byte points
    EXPECT_EQ(qagenda::event_label(e, "en", "x", now), "\u2022  " + cut + "\u2026");
    // Exactly 48 code points stay whole, without an ellipsis.
    std::string forty_eight = sixty.substr(0, cut.size());
    e.name = forty_eight;
    EXPECT_EQ(qagenda::event_label(e, "en", "x", now), "\u2022  " + forty_eight);
}

TEST_F(Labels, OneWeekdayPerLanguage) {
    WallTime now = utc("2026-03-01T08:00:00+07:00"); // a Sunday
    // Column 0 holds the language code, so column d is the weekday d days after the Sunday in now.
    // Sunday itself would collide with the code and has its own array.
    const char* rows[][7] = {
        {"en", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
        {"vi", "T2", "T3", "T4", "T5", "T6", "T7"},
        {"ja", "月", "火", "水", "木", "金", "土"},
        {"ko", "월", "화", "수", "목", "금", "토"},
        {"zh", "周一", "周二", "周三", "周四", "周五", "周六"},
    };
    const char* sundays[] = {"Sun", "CN", "日", "일", "周日"};
    Event e;
    e.name = "M";
    for (int r = 0; r < 5; ++r) {
        for (int d = 1; d <= 6; ++d) {
            e.start = now + days(d) + hours(1);
            EXPECT_EQ(qagenda::event_label(e, rows[r][0], "", now), std::string(rows[r][d]) + " 09:00  M");
        }
        // A week later is a Sunday again, yet the weekday must appear: today is decided by the
        // date, not by the weekday.
        e.start = now + days(7);
        EXPECT_EQ(qagenda::event_label(e, rows[r][0], "", now), std::string(sundays[r]) + " 08:00  M");
    }
}

} // namespace
