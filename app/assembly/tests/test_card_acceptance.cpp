// The program's cards end to end, through the card demo (the assembly's card wiring in a shell
// app whose main window shows a loopback web application): texts read over the accessibility
// bus, buttons pressed over it, answers and their effects on the page, the detection state and
// a real recording on the rig's sound server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "core/ui_text.h"
#include "testing/a11y_tree.h"
#include "testing/http_server.h"
#include "testing/program_run.h"
#include "testing/rig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The card demo on standard input (a named pipe), with folders of its own.
class Demo {
public:
    explicit Demo(const std::string& base_url, const testkit::EnvChanges& extra = {}) {
        const auto fifo = m_dir / "in";
        mkfifo(fifo.c_str(), 0600);
        auto env = testkit::program_folders(m_dir.path());
        env.merge(testkit::EnvChanges{{"QUELTO_URL", base_url},
                                      {"NO_AT_BRIDGE", std::nullopt},
                                      {"GDK_BACKEND", std::nullopt},
                                      {"WAYLAND_DISPLAY", std::nullopt}});
        for (const auto& [k, v] : extra) env[k] = v;
        m_child = testkit::Child::spawn({"/bin/sh", "-c", "exec \"$0\" < \"$1\"", CARD_DEMO, fifo.string()}, env);
        m_in = open(fifo.c_str(), O_WRONLY | O_CLOEXEC); // waits for the demo's shell to open it
    }
    ~Demo() {
        if (m_in >= 0) {
            send("quit");
            close(m_in);
        }
        if (m_child) m_child->wait(10s);
    }
    bool ready() { return m_child && m_in >= 0 && next("READY", 60s, 0); }
    pid_t pid() const { return m_child->pid(); }
    const fs::path& dir() const { return m_dir.path(); }

    void send(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::vector<std::string> lines(const std::string& prefix) const {
        return testkit::lines_with(m_child->out(), prefix);
    }
    // The line with `prefix` after the first `seen` of them, once it is there.
    std::optional<std::string> next(const std::string& prefix, std::chrono::milliseconds timeout, std::size_t seen) {
        std::optional<std::string> line;
        testkit::wait_until(
            [&] {
                auto all = lines(prefix);
                if (all.size() > seen) line = all[seen];
                return line.has_value();
            },
            timeout);
        return line;
    }
    // Sends a command and gives its answer (the next line with `prefix`).
    std::string ask(const std::string& command, const std::string& prefix) {
        auto seen = lines(prefix).size();
        send(command);
        return next(prefix, 30s, seen).value_or("(no answer to " + command + ")");
    }
    // The card id of a prompt shown.
    std::string show(const std::string& prompt_json) {
        auto answer = ask("show " + prompt_json, "SHOWN ");
        std::smatch m;
        std::regex_search(answer, m, std::regex("SHOWN (\\S+) 1"));
        return m.size() > 1 ? m[1].str() : answer;
    }
    bool wait_for(const std::string& line, std::chrono::milliseconds timeout = 30s) {
        return testkit::wait_until([&] { return contains(out(), line); }, timeout);
    }
    std::string out() const { return m_child->out(); }
    std::string err() const { return m_child->err(); }
    std::string log() const { return testkit::program_log(m_dir.path()); }
    // Waits until no card window is open.
    bool no_cards() {
        return testkit::wait_until([&] { return ask("cards", "CARDS") == "CARDS"; }, 30s);
    }

private:
    testkit::TempDir m_dir;
    std::unique_ptr<testkit::Child> m_child;
    int m_in = -1;
};

// ---- the accessibility tree --------------------------------------------------------------

// The card windows of the demo: every window of its process but the main one.
testkit::A11yScope cards_of(pid_t pid) { return {pid, "card demo"}; }

// Off the cards' column, so no card counts as hovered.
void move_pointer_away() { testkit::run({"xdotool", "mousemove", "10", "1000"}); }

// The middle of a node on screen, once it is shown there.
std::optional<std::pair<int, int>> middle_of(const testkit::A11yNode& node) {
    AtspiStateSet* states = atspi_accessible_get_state_set(node.object);
    bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    if (states) g_object_unref(states);
    if (!showing) return std::nullopt;
    AtspiComponent* component = atspi_accessible_get_component_iface(node.object);
    if (!component) return std::nullopt;
    AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
    g_object_unref(component);
    std::optional<std::pair<int, int>> at;
    if (r && r->width > 0 && r->height > 0 && r->x >= 0) at = std::pair{r->x + r->width / 2, r->y + r->height / 2};
    g_free(r);
    return at;
}

// Where a node of the cards is on screen, once it is shown.
std::optional<std::pair<int, int>> place_of(pid_t pid, AtspiRole role, const std::string& name) {
    testkit::A11yTree tree(cards_of(pid));
    const testkit::A11yNode* node = tree.find(role, name);
    return node ? middle_of(*node) : std::nullopt;
}

bool pointer_to(const std::pair<int, int>& at, bool click) {
    std::vector<std::string> argv{"xdotool", "mousemove", std::to_string(at.first), std::to_string(at.second)};
    if (click) argv.insert(argv.end(), {"click", "1"});
    return testkit::run(argv).status == 0;
}

// Clicks the middle of a label with the pointer (a press on the card itself).
bool click_label(pid_t pid, const std::string& label) {
    bool clicked = testkit::wait_until(
        [&] {
            auto at = place_of(pid, ATSPI_ROLE_LABEL, label);
            return at && pointer_to(*at, true);
        },
        30s);
    move_pointer_away();
    return clicked;
}

// Closes the card showing `label` with its "\u00d7", which shows only while the card is hovered.
bool close_with_cross(pid_t pid, const std::string& label) {
    bool clicked = testkit::wait_until(
        [&] {
            auto at = place_of(pid, ATSPI_ROLE_LABEL, label);
            if (!at || !pointer_to(*at, false)) return false;
            std::optional<std::pair<int, int>> cross;
            testkit::wait_until([&] { return (cross = place_of(pid, ATSPI_ROLE_PUSH_BUTTON, "\u00d7")).has_value(); },
                                5s);
            return cross && pointer_to(*cross, true);
        },
        30s);
    move_pointer_away();
    return clicked;
}

class CardAcceptance : public ::testing::Test {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_DISPLAY();
        QUELTO_REQUIRE_SESSION_BUS();
        ASSERT_TRUE(testkit::init_accessibility());
        move_pointer_away();
        m_server.serve("/", "<!doctype html><title>home</title><p>home</p>");
        // Pages the answers open report the address they were loaded at, fragment included; a
        // new note page loaded over one differs in its fragment only, which loads nothing.
        const std::string reporter = "<!doctype html><title>page</title><script>"
                                     "function report() { fetch('/seen?' + encodeURIComponent(location.href)); }"
                                     "report(); window.addEventListener('hashchange', report);</script>";
        m_server.serve("/notes/new", reporter);
        m_server.serve("/prep/*", reporter);
        m_server.serve("/seen", "ok", "text/plain");
    }
    // The address of the n-th page that reported itself.
    std::string seen(std::size_t n) {
        auto request = m_server.wait_for("/seen", 30s, n);
        if (!request) return "(nothing seen)";
        std::string out;
        char* decoded = g_uri_unescape_string(request->query.c_str(), nullptr);
        if (decoded) out = decoded;
        g_free(decoded);
        return out;
    }
    testkit::HttpServer m_server;
};

TEST_F(CardAcceptance, TextsOverTheAccessibilityBus) {
    Demo demo(m_server.url("/"));
    ASSERT_TRUE(demo.ready()) << demo.err();
    struct Case {
        const char* label;
        const char* prompt;
        std::vector<std::string> labels;
        std::vector<std::string> buttons;
        std::vector<std::regex> patterns;
    };
    const Case cases[] = {
        {"start", R"({"kind":"start","app_id":"us.zoom.Zoom","app_name":"us.zoom.Zoom"})",
         {"Zoom meeting started", "Take notes from your mic and the call?"}, {"Take notes", "\u00d7"}, {}},
        {"start titled", R"({"kind":"start","app_id":"us.zoom.Zoom","app_name":"Zoom","detail":"Standup"})",
         {"Standup has started"}, {"Take notes"}, {}},
        {"bot link", R"({"kind":"start","app_id":"z","app_name":"Zoom","bot_link":"https://zoom.us/j/1"})",
         {"so you can leave the call"}, {"Send Quelto bot", "Take notes"}, {}},
        {"ask access",
         R"({"kind":"start","app_id":"z","app_name":"Zoom","ask_access":true})",
         {"Take notes now. Allow access so Quelto can identify the meeting and send the Quelto bot."},
         {"Allow access"}, {}},
        {"soon", R"({"kind":"soon","app_name":"Zoom","detail":"Standup","amount":0,"prep":{"text":"Read the brief","url":"/prep/1"}})",
         {"Standup starts in 1 min", "Join on Zoom. Notes auto-start.", "Read the brief"}, {"Join", "Prepare"}, {}},
        {"soon without app", R"({"kind":"soon","detail":"Standup","amount":5})",
         {"Standup starts in 5 min", "Notes auto-start when call begins."}, {"Join"}, {}},
        {"end", R"({"kind":"end","amount":60})", {"Has the meeting ended?", "Call went quiet; stopping in 60s."},
         {"Finish now"}, {}},
        {"update", R"({"kind":"update","detail":"1.2.3"})",
         {"Quelto 1.2.3 is ready", "App will restart. Notes are safe."}, {"Update"}, {}},
        {"update info", R"({"kind":"update_info","app_name":"latest","detail":"1.2.3"})",
         {"Quelto is up to date", "You are on the latest version, 1.2.3."}, {"OK"}, {}},
        {"update failed", R"({"kind":"update_info","app_name":"failed","detail":"1.2.3"})",
         {"Update check failed", "Check your connection and try again."}, {"OK"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(demo.ask("clear", "CLEARED") == "CLEARED");
        ASSERT_TRUE(demo.no_cards());
        // The previous card's window lingers for a moment after it left the stack.
        ASSERT_TRUE(testkit::wait_until(
            [&] { return !testkit::A11yTree(cards_of(demo.pid())).find(ATSPI_ROLE_PUSH_BUTTON, "\u00d7"); }, 30s));
        demo.show(c.prompt);
        EXPECT_EQ(testkit::wait_for_texts(cards_of(demo.pid()), c.labels, c.buttons, c.patterns), "");
    }
}

TEST_F(CardAcceptance, JapaneseEnvironmentReadsTheJapaneseTexts) {
    Demo demo(m_server.url("/"), {{"LANG", "ja_JP.UTF-8"}, {"LC_ALL", std::nullopt}, {"LANGUAGE", std::nullopt},
                                  {"LC_MESSAGES", std::nullopt}});
    ASSERT_TRUE(demo.ready()) << demo.err();
    demo.show(R"({"kind":"end","amount":0})");
    std::string body(quelto::ui_text("ja", "card_endBodyNoApp"));
    body.replace(body.find("{n}"), 3, "0");
    EXPECT_EQ(testkit::wait_for_texts(cards_of(demo.pid()), {std::string(quelto::ui_text("ja", "card_end")), body},
                             {std::string(quelto::ui_text("ja", "card_finish"))}),
              "");
    EXPECT_NE(quelto::ui_text("ja", "card_end"), quelto::ui_text("en", "card_end"));
}

// Each answer through the real actions: the pages the main window loads, the detection state,
// and the hooks the agenda and the updater will fill.
TEST_F(CardAcceptance, AnswersAndTheirEffects) {
    Demo demo(m_server.url("/"));
    ASSERT_TRUE(demo.ready()) << demo.err();
    const pid_t pid = demo.pid();
    struct Case {
        const char* label;
        const char* prompt;
        std::function<bool()> answer;
        int code;
        std::vector<std::string> hooks;
        std::string page; // the address the main window loads, when the answer loads one
    };
    std::size_t pages = 0;
    const Case cases[] = {
        {"end closed holds the end check", R"({"kind":"end","amount":60})",
         [&] { return close_with_cross(pid, "Has the meeting ended?"); }, 2,
         {"HOOK hold_end_check"}, ""},
        {"take notes", R"({"kind":"start","app_id":"us.zoom.xos","app_name":"Zoom","detail":"Standup"})",
         [&] { return testkit::press(cards_of(pid), "Take notes"); }, 0, {"HOOK start_recording_note \"Standup\""},
         "/notes/new?share=private#quelto-record&title=Standup"},
        {"card pressed", R"({"kind":"start","app_id":"us.zoom.xos","app_name":"Zoom","detail":"Retro"})",
         [&] { return click_label(pid, "Retro has started"); }, 1, {"HOOK start_recording_note \"Retro\""},
         "/notes/new?share=private#quelto-record&title=Retro"},
        {"bot", R"({"kind":"start","app_id":"us.zoom.xos","app_name":"Zoom","bot_link":"https://zoom.us/j/1?pwd=a b"})",
         [&] { return testkit::press(cards_of(pid), "Send Quelto bot"); }, 4,
         {"HOOK snooze_meeting_app us.zoom.xos", "HOOK invite_bot \"https://zoom.us/j/1?pwd=a b\" -"},
         "/notes/new?share=private#quelto-invite&url=https%3A%2F%2Fzoom.us%2Fj%2F1%3Fpwd%3Da%20b"},
        {"finish now", R"({"kind":"end","amount":60})", [&] { return testkit::press(cards_of(pid), "Finish now"); }, 0,
         {"HOOK send_end"}, ""},
        {"prepare", R"({"kind":"soon","app_name":"Zoom","detail":"Standup","event_id":"ev-1","prep":{"text":"Brief","url":"/prep/7"}})",
         [&] { return testkit::press(cards_of(pid), "Prepare"); }, 4, {"HOOK navigate_main /prep/7"}, "/prep/7"},
        {"join", R"({"kind":"soon","app_name":"Zoom","detail":"Standup","event_id":"ev-1"})",
         [&] { return testkit::press(cards_of(pid), "Join"); }, 0, {"HOOK open_meeting_link ev-1"}, ""},
        {"install", R"({"kind":"update","detail":"1.2.3"})", [&] { return testkit::press(cards_of(pid), "Update"); }, 0,
         {"HOOK install_update_now"}, ""},
        {"defer", R"({"kind":"update","detail":"1.2.3"})",
         [&] { return close_with_cross(pid, "Quelto 1.2.3 is ready"); }, 2,
         {"HOOK defer_update 1.2.3"}, ""},
        {"start closed snoozes", R"({"kind":"start","app_id":"us.zoom.xos","app_name":"Zoom"})",
         [&] { return close_with_cross(pid, "Zoom meeting started"); }, 2, {"HOOK snooze_meeting_app us.zoom.xos"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The answered card's window lingers for a moment after it closed.
        ASSERT_TRUE(testkit::wait_until(
            [&] { return !testkit::A11yTree(cards_of(pid)).find(ATSPI_ROLE_PUSH_BUTTON, "\u00d7"); }, 30s));
        auto hooks_before = demo.lines("HOOK ").size();
        auto callbacks_before = demo.lines("CALLBACK ").size();
        std::string id = demo.show(c.prompt);
        ASSERT_TRUE(c.answer()) << testkit::A11yTree(cards_of(pid)).dump();
        auto callback = demo.next("CALLBACK ", 30s, callbacks_before);
        ASSERT_TRUE(callback);
        EXPECT_EQ(*callback, "CALLBACK " + std::to_string(c.code) + " " + id);
        EXPECT_EQ(demo.ask("pending", "PENDING"), "PENDING none"); // answered: consumed
        auto hooks = demo.lines("HOOK ");
        EXPECT_EQ(std::vector<std::string>(hooks.begin() + static_cast<long>(hooks_before), hooks.end()), c.hooks);
        EXPECT_EQ(demo.lines("CALLBACK ").size(), callbacks_before + 1); // once
        if (!c.page.empty()) {
            EXPECT_EQ(seen(++pages), m_server.url(c.page));
        }
        if (std::string(c.label) == "end closed holds the end check") {
            EXPECT_EQ(demo.ask("hold", "HOLD"), "HOLD 0 1"); // no end card for 600 s
        }
    }
    // The snooze holds the meeting application's decision for 1,800 seconds.
    EXPECT_EQ(demo.ask("snoozed us.zoom.xos", "SNOOZED"), "SNOOZED 0 1");
}

// While a stage window is open no card comes and the pending one stays; a new prompt replaces
// the pending card, whose window leaves before the new one maps.
TEST_F(CardAcceptance, StageEntryAndReplacingPrompt) {
    Demo demo(m_server.url("/"));
    ASSERT_TRUE(demo.ready()) << demo.err();
    std::string first = demo.show(R"({"kind":"update","detail":"1.2.3"})");
    ASSERT_TRUE(demo.wait_for("MAP " + first + " open= " + first)) << demo.out();
    EXPECT_EQ(demo.ask("stage_open", "STAGE"), "STAGE 1");
    auto held = demo.ask(R"(show {"kind":"end","amount":60})", "SHOWN");
    EXPECT_TRUE(std::regex_match(held, std::regex("SHOWN quelto-card-2 0"))) << held;
    EXPECT_EQ(demo.ask("pending", "PENDING"), "PENDING " + first + " update");
    EXPECT_EQ(demo.ask("cards", "CARDS"), "CARDS " + first);
    EXPECT_EQ(demo.ask("stage_close", "STAGE"), "STAGE 0");

    std::string second = demo.show(R"({"kind":"end","amount":60})");
    // At the moment the new window maps, the old card is no longer open.
    ASSERT_TRUE(demo.wait_for("MAP " + second + " open= " + second)) << demo.out();
    EXPECT_EQ(demo.ask("cards", "CARDS"), "CARDS " + second);
    EXPECT_EQ(demo.ask("pending", "PENDING"), "PENDING " + second + " end");
    EXPECT_TRUE(demo.lines("CALLBACK").empty()); // dismissals answer nothing
}

// ---- with a real recording ---------------------------------------------------------------

std::uint32_t le32(const std::string& b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

std::uint64_t quiet_of(const std::string& line) {
    std::smatch m;
    if (!std::regex_match(line, m, std::regex("QUIET (\\d+)"))) return 0;
    return std::stoull(m[1]);
}

TEST_F(CardAcceptance, RecordingClosesCardsAndTheEndCardListensToTheCall) {
    QUELTO_REQUIRE_PULSE();
    Demo demo(m_server.url("/"));
    ASSERT_TRUE(demo.ready()) << demo.err();
    const std::string warning = "the page did not end the note; stopping native capture";

    // audio_start closes an open card and withdraws its prompt.
    std::string start = demo.show(R"({"kind":"start","app_id":"us.zoom.xos","app_name":"Zoom"})");
    ASSERT_TRUE(demo.wait_for("MAP " + start)) << demo.out();
    auto recorded = demo.ask("record", "RECORD");
    ASSERT_TRUE(contains(recorded, "RECORD ok")) << recorded << demo.err();
    EXPECT_EQ(demo.ask("pending", "PENDING"), "PENDING none");
    EXPECT_TRUE(demo.no_cards());

    // A tone into the speaker: the call is heard, so an end card running out ends nothing.
    testkit::TempDir sounds;
    auto tone = sounds / "tone.wav";
    ASSERT_EQ(testkit::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone.string(), "synth", "60", "sine", "440",
                            "vol", "0.5"})
                  .status,
              0);
    auto player = testkit::Child::spawn({"paplay", "-d", "spk", "--latency-msec=20", tone.string()});
    ASSERT_TRUE(player);
    ASSERT_TRUE(testkit::wait_until([&] { return quiet_of(demo.ask("quiet", "QUIET")) < 500; }, 30s));
    auto callbacks = demo.lines("CALLBACK").size();
    std::string heard = demo.show(R"({"kind":"end","amount":2})");
    auto shown_at = Clock::now();
    auto ran_out = demo.next("CALLBACK ", 30s, callbacks);
    ASSERT_TRUE(ran_out);
    EXPECT_EQ(*ran_out, "CALLBACK 3 " + heard);
    EXPECT_GE(Clock::now() - shown_at, 1900ms); // not before its two seconds
    EXPECT_EQ(demo.ask("pending", "PENDING"), "PENDING none"); // the answer ran before this
    EXPECT_FALSE(contains(demo.out(), "HOOK send_end"));
    player->kill(SIGTERM);
    player->wait(10s);

    // Quiet for longer than the countdown: running out ends the note ("end", and its fallback).
    ASSERT_TRUE(testkit::wait_until([&] { return quiet_of(demo.ask("quiet", "QUIET")) >= 2500; }, 30s));
    callbacks = demo.lines("CALLBACK").size();
    std::string quiet = demo.show(R"({"kind":"end","amount":2})");
    ASSERT_TRUE(demo.next("CALLBACK 3 " + quiet, 30s, 0));
    ASSERT_TRUE(demo.wait_for("HOOK send_end")) << demo.out();
    auto end_at = Clock::now();
    auto refreshes = demo.lines("TRAY refresh").size();

    // The page here never ends the note: the fallback stops this recording after 6 s, once,
    // and refreshes the tray when the recording has finished.
    ASSERT_TRUE(testkit::wait_until([&] { return contains(demo.log(), warning); }, 30s)) << demo.log();
    EXPECT_GE(Clock::now() - end_at, 5900ms);
    EXPECT_EQ(demo.ask("recording", "RECORDING"), "RECORDING 0");
    ASSERT_TRUE(demo.next("TRAY refresh", 30s, refreshes));
    std::vector<fs::path> wavs;
    for (const auto& e : fs::recursive_directory_iterator(demo.dir() / "data/app.quelto.desktop/recordings"))
        if (e.path().extension() == ".wav") wavs.push_back(e.path());
    ASSERT_FALSE(wavs.empty());
    for (const auto& wav : wavs) { // complete: the header counts every byte written
        std::string bytes = testkit::read_file(wav);
        ASSERT_GE(bytes.size(), 44u) << wav;
        EXPECT_EQ(le32(bytes, 4), bytes.size() - 8) << wav;
    }

    // "end" with nothing recorded arms nothing; "end" for B followed by a new recording C
    // within the 6 s leaves C running.
    demo.send("end");
    ASSERT_TRUE(contains(demo.ask("record", "RECORD"), "RECORD ok"));
    demo.send("end");
    auto second_end = Clock::now();
    ASSERT_TRUE(contains(demo.ask("record", "RECORD"), "RECORD ok"));
    testkit::wait_until([&] { return Clock::now() - second_end >= 8s; }, 30s);
    EXPECT_EQ(demo.ask("recording", "RECORDING"), "RECORDING 1");
    std::string log = demo.log();
    std::size_t warnings = 0;
    for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++warnings;
    EXPECT_EQ(warnings, 1u) << log;
    EXPECT_TRUE(contains(demo.ask("stop", "STOP"), "STOP ok"));
}

} // namespace
