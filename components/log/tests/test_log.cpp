#include "log/log.h"

#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

struct FilterCase {
    const char* directives;
    qlog::Level level;
    const char* target;
    bool shown;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << '"' << c.directives << "\" " << qlog::level_name(c.level) << ' ' << c.target;
}

class FilterTable : public ::testing::TestWithParam<FilterCase> {
protected:
    void TearDown() override { qlog::set_filter(""); }
};

TEST_P(FilterTable, DecidesByMostSpecificTarget) {
    const auto& c = GetParam();
    qlog::set_filter(c.directives);
    EXPECT_EQ(qlog::enabled(c.level, c.target), c.shown) << c.directives << " " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Log, FilterTable,
    ::testing::Values(
        FilterCase{"", qlog::Level::info, "audio_actual::mic", true},
        FilterCase{"", qlog::Level::debug, "audio_actual::mic", false},
        FilterCase{"", qlog::Level::info, "shell::window", false},
        FilterCase{"", qlog::Level::warn, "webview", true},
        FilterCase{"debug", qlog::Level::debug, "detect::mic::linux", true},
        FilterCase{"warn,audio_actual=debug", qlog::Level::debug, "audio_actual::mic", true},
        FilterCase{"warn,audio_actual=debug", qlog::Level::info, "audio_actualx", false},
        FilterCase{"info,audio_actual=error,audio_actual::mic=debug", qlog::Level::debug,
                   "audio_actual::mic", true},
        FilterCase{"info,audio_actual=error,audio_actual::mic=debug", qlog::Level::warn,
                   "audio_actual::pipewire", false},
        FilterCase{"off", qlog::Level::error, "anything", false},
        FilterCase{" info , x = nonsense ", qlog::Level::debug, "x", false}));

TEST(Log, CaptureSeesFieldsAndThreadName) {
    qlog::Capture capture;
    std::thread([] {
        qlog::set_thread_name("quelto-capture-devices");
        qlog::warn("audio_actual::mic", "mic_queue_overflow",
                   {{"dropped", 3}, {"device", "TestMic"}, {"ok", true}, {"ms", 12.5}});
    }).join();
    auto r = capture.wait_for("mic_queue_overflow", 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->thread, "quelto-capture-devices");
    EXPECT_EQ(r->field("dropped"), "3");
    EXPECT_EQ(r->field("device"), "TestMic");
    EXPECT_EQ(r->field("ok"), "true");
    EXPECT_EQ(r->field("ms"), "12.5");
    EXPECT_FALSE(r->field("missing"));
}

TEST(Log, ThreadNamesDefaultToMainOrUnknown) {
    EXPECT_EQ(qlog::thread_name(), "main");
    std::string other;
    std::thread([&] { other = qlog::thread_name(); }).join();
    EXPECT_EQ(other, "?");
}

TEST(Log, FilteredRecordsReachNoSink) {
    qlog::Capture capture;
    qlog::debug("audio_actual::mic", "hidden");
    EXPECT_FALSE(capture.has("hidden"));
}

struct StrictCase {
    const char* directives;
    bool accepted;
};

void PrintTo(const StrictCase& c, std::ostream* os) { *os << '"' << c.directives << '"'; }

class StrictFilter : public ::testing::TestWithParam<StrictCase> {
protected:
    void TearDown() override { qlog::set_filter(""); }
};

TEST_P(StrictFilter, AcceptsOnlyWhenEveryDirectiveParses) {
    qlog::set_filter("debug");
    EXPECT_EQ(qlog::try_set_filter(GetParam().directives), GetParam().accepted) << GetParam().directives;
    // A refused text leaves the filter as it was.
    if (!GetParam().accepted) {
        EXPECT_TRUE(qlog::enabled(qlog::Level::debug, "anything"));
    }
}

INSTANTIATE_TEST_SUITE_P(Log, StrictFilter,
                         ::testing::Values(StrictCase{"", true}, StrictCase{"info", true}, StrictCase{"TRACE", true},
                                           StrictCase{"warn,audio_actual=debug", true},
                                           StrictCase{"audio_actual::mic", true}, StrictCase{" info , x=off ", true},
                                           StrictCase{"info,,", true}, StrictCase{"x=loud", false},
                                           StrictCase{"=info", false}, StrictCase{"a b=info", false},
                                           StrictCase{"info,x=", false}, StrictCase{"x=info=debug", false}));

TEST(Log, StrictEmptyFilterShowsErrorsOnly) {
    ASSERT_TRUE(qlog::try_set_filter(""));
    EXPECT_TRUE(qlog::enabled(qlog::Level::error, "quelto_desktop"));
    EXPECT_FALSE(qlog::enabled(qlog::Level::warn, "quelto_desktop"));
    ASSERT_TRUE(qlog::try_set_filter("audio=debug"));
    EXPECT_TRUE(qlog::enabled(qlog::Level::debug, "audio::mic"));
    EXPECT_FALSE(qlog::enabled(qlog::Level::warn, "quelto_desktop"));
    qlog::set_filter("");
}

TEST(Log, LaterDirectiveForTheSameTargetWins) {
    ASSERT_TRUE(qlog::try_set_filter("info,x=debug,x=warn"));
    EXPECT_FALSE(qlog::enabled(qlog::Level::info, "x"));
    EXPECT_TRUE(qlog::enabled(qlog::Level::warn, "x"));
    qlog::set_filter("");
}

struct UrlCase {
    const char* text;
    const char* logged;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.text; }

class LoggableUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(LoggableUrl, DropsUserinfoQueryAndFragment) { EXPECT_EQ(qlog::loggable_url(GetParam().text), GetParam().logged); }

INSTANTIATE_TEST_SUITE_P(
    Log, LoggableUrl,
    ::testing::Values(UrlCase{"https://user:pass@host/path?code=x#frag", "https://host/path"},
                      UrlCase{"https://user@host:8443/a/b", "https://host:8443/a/b"},
                      UrlCase{"https://u:p@host?token=1", "https://host"},
                      UrlCase{"https://host#section", "https://host"},
                      UrlCase{"https://host/a@b?c@d", "https://host/a@b"},
                      UrlCase{"http://[::1]:8080/x?y", "http://[::1]:8080/x"},
                      UrlCase{"quelto://login?code=abc", "quelto://login"},
                      UrlCase{"mailto:someone@example.com?subject=hi", "mailto:someone@example.com"},
                      UrlCase{"zoommtg://zoom.us/join?confno=1&pwd=secret", "zoommtg://zoom.us/join"},
                      UrlCase{"https://meet.example/j/1", "https://meet.example/j/1"},
                      // Not URLs: folder paths stay whole, even with "?" or "#" in a name.
                      UrlCase{"/home/u/Recordings #2?", "/home/u/Recordings #2?"},
                      UrlCase{"relative/path:with colon", "relative/path:with colon"},
                      UrlCase{"", ""}));
