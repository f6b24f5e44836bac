/*
 * Checks what the tray shows and what its clicks do, without a desktop, a bus or a real clock. A
 * Fixture supplies the TraySources, with fixed times and a TestAgenda in place of the real agenda,
 * and a Recorded turns menu actions into a list of strings to compare. The earlier tests call the
 * text, menu, picture and visibility functions directly; the later ones drive a Tray through
 * handle_menu_event, create, apply and stop with a FakeItem. The last test runs the ticker on a
 * thread of its own and moves a manual clock one second at a time.
 */
#include "tray/tray.h"

#include "core/app_state.h"
#include "core/ui_text.h"
#include "page/hooks.h"
#include "runtime/thread.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

using namespace std::chrono_literals;
using namespace quelto;

namespace {

using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// Well past the clock's epoch, so a test can also place a start before it, such as t0 - 3600s.
const Steady::time_point t0 = Steady::time_point{} + 100h;
// Agenda events are placed relative to this wall time, which the fixture's wall_now returns
// unchanged.
const Wall::time_point w0 = Wall::time_point{} + 480000h;

// A test agenda: fixed events, an optional calendar count, and the calls it received.
struct TestAgenda {
    // Handed out in this order and not sorted, so a test decides which event comes first.
    std::vector<AgendaEvent> events;
    // Empty means that no count is reported, which the menu treats differently from a count of 0.
    std::optional<std::uint32_t> calendars;
    // Each opened link as its event id and the remember flag, in call order.
    std::vector<std::pair<std::string, bool>> opened;

    // The hooks hold a pointer to this object, so it must stay in place for as long as the
    // services are used. Changes to events or calendars made later are still seen.
    AgendaServices services() {
        AgendaServices s;
        // The limit is clamped to the size, so asking for more events than there are never runs
        // past the end.
        s.upcoming_events_hook = [this](std::size_t limit) {
            return std::vector<AgendaEvent>(events.begin(), events.begin() + std::min(limit, events.size()));
        };
        s.connected_calendars_hook = [this] { return calendars; };
        s.format_event_label_hook = [](const AgendaEvent& e, std::string_view) { return "10:00 " + e.name; };
        s.open_meeting_link_hook = [this](std::string_view id, bool remember) { opened.emplace_back(id, remember); };
        return s;
    }
};

// Start and end are offsets from w0: a negative start with a positive end gives a meeting that is
// under way.
AgendaEvent event(std::string name, Wall::duration start, Wall::duration end, std::string id = "e") {
    return {std::move(id), std::move(name), w0 + start, w0 + end};
}

// One set of inputs per test. Several lambdas from sources() point back into the fixture, so it
// has to outlive each tray or menu made from it, and it must not be moved in between.
struct Fixture {
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<qrec::RecordingSlot> recording = std::make_shared<qrec::RecordingSlot>();
    std::optional<ReadyNoteRow> note;
    TestAgenda agenda;
    // Read at call time through monotonic_now, so a test can move it after sources() was taken.
    Steady::time_point now = t0;

    // The expected labels are written in English, so the language is pinned instead of left to the
    // default.
    Fixture() { state->settings_state.lock()->lang = "en"; }
    TraySources sources() {
        TraySources s;
        s.state = state;
        s.recording = recording;
        // Looking leaves the note in place; taking, below, swaps it for nothing, so a second take
        // finds none.
        s.ready_note = [this] { return note; };
        s.take_ready_note = [this] { return std::exchange(note, std::nullopt); };
        s.agenda = agenda.services();
        s.monotonic_now = [this] { return now; };
        s.wall_now = [] { return w0; };
        return s;
    }
};

// One line per entry: "-" for a separator, else id|label|enabled|accelerator.
std::vector<std::string> lines(const tray_icon::Menu& menu) {
    // Flattening the menu to strings lets one comparison cover order, ids, labels, enabled state
    // and shortcuts, and a failure prints readable rows.
    std::vector<std::string> out;
    for (const auto& e : menu)
        out.push_back(e.separator ? "-" : e.id + "|" + e.label + "|" + (e.enabled ? "on" : "off") + "|" + e.accelerator);
    return out;
}

// The rows that end the menu in all the cases below, whether idle or recording.
const std::vector<std::string> idle_tail = {"settings|Settings…|on|CmdOrCtrl+,", "logs|Show Log Files…|on|", "-",
                                            "quit|Quit Quelto|on|CmdOrCtrl+Q"};

// Takes the first list by value, so the shared head and idle_tail stay unchanged for the next
// case.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(TrayMenu, Cases) {
    const std::vector<std::string> head = {"record|Take notes|on|Ctrl+Alt+N", "open|Open Quelto|on|", "-"};
    struct Case {
        std::string name;
        std::function<void(Fixture&)> arrange;
        std::vector<std::string> expected;
    };
    // Five events are offered but three expected, which shows that the menu passes its own limit
    // to the agenda. The same case reports 0 calendars, so it also shows that events win over the
    // row offering to connect one.
    std::vector<AgendaEvent> five;
    for (int i = 1; i <= 5; ++i) five.push_back(event("Meeting " + std::to_string(i), 1h * i, 1h * i + 30min, std::to_string(i)));
    // 51 code points, more in bytes because of the umlauts. The cut must come after 40 code
    // points, at the F of the last word; counting bytes would end the title earlier.
    const std::string german = "Überprüfung der Quartalszahlen für das Führungsteam";
    // Exactly at the limit, so it must appear whole and without an ellipsis.
    const std::string forty = "0123456789012345678901234567890123456789";
    std::vector<Case> cases = {
        {"nothing reported", [](Fixture&) {}, join(head, idle_tail)},
        {"no calendar connected", [](Fixture& f) { f.agenda.calendars = 0; },
         join(join(head, {"calendar|Connect a calendar…|on|", "-"}), idle_tail)},
        {"one calendar", [](Fixture& f) { f.agenda.calendars = 1; }, join(head, idle_tail)},
        {"five events", [&](Fixture& f) { f.agenda.events = five; f.agenda.calendars = 0; },
         join(join(head, {"upcoming|Upcoming|off|", "event:1|10:00 Meeting 1|on|", "event:2|10:00 Meeting 2|on|",
                          "event:3|10:00 Meeting 3|on|", "-"}),
              idle_tail)},
        {"ready note of 51 code points", [&](Fixture& f) { f.note = ReadyNoteRow{german, "/notes/n1"}; },
         join(join({"note_ready|Summary ready — Überprüfung der Quartalszahlen für das F…|on|", "-"}, head), idle_tail)},
        {"ready note of 40 code points", [&](Fixture& f) { f.note = ReadyNoteRow{forty, "/n"}; },
         join(join({"note_ready|Summary ready — " + forty + "|on|", "-"}, head), idle_tail)},
        {"recording without a start time", [](Fixture&) {},
         join({"status|● Taking notes · |off|", "stop|Stop taking notes|on|Ctrl+Alt+N", "open|Open Quelto|on|", "-"},
              idle_tail)},
        {"recording for 59 s", [](Fixture& f) { f.recording->since.set(t0); f.now = t0 + 59s; },
         join({"status|● Taking notes · 0:59|off|", "stop|Stop taking notes|on|Ctrl+Alt+N", "open|Open Quelto|on|", "-"},
              idle_tail)},
    };
    for (auto& c : cases) {
        Fixture f;
        c.arrange(f);
        // A start on its way counts as a running recording.
        std::optional<qrec::RecordingTurns::Place> start;
        // The case's name switches the start on, so a recording case renamed to begin differently
        // would be compared with an idle menu. The place is held until the end of the loop body,
        // past the comparison.
        if (c.name.starts_with("recording")) start.emplace(f.recording->turns.join(true));
        EXPECT_EQ(lines(build_tray_menu(f.sources())), c.expected) << c.name;
    }
}

TEST(TrayMenu, LabelsFollowTheInterfaceLanguage) {
    Fixture f;
    // Replaces the English set by the fixture; the menu is built afterwards and reads the setting
    // then.
    f.state->settings_state.lock()->lang = "ja";
    auto menu = build_tray_menu(f.sources());
    ASSERT_FALSE(menu.empty());
    // With no ready note waiting and nothing recording, the first row is the record row.
    EXPECT_EQ(menu[0].label, std::string(ui_text("ja", "record")));
}

TEST(TrayText, ElapsedTexts) {
    // Covers the clamp below zero and both sides of the hour. 43509 s is 12 h (43200 s) plus 309
    // s, which is 5 min 9 s, so minutes and seconds keep two digits once hours are shown.
    const std::map<std::int64_t, std::string> cases = {{-5, "0:00"},       {0, "0:00"},        {7, "0:07"},
                                                       {59, "0:59"},       {3599, "59:59"},    {3600, "1:00:00"},
                                                       {43509, "12:05:09"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(elapsed_text(seconds), text) << seconds;

    // No start time gives no text at all, which callers can tell apart from "0:00".
    qrec::RecordingSlot recording;
    EXPECT_EQ(recording_elapsed_text(recording, t0), std::nullopt);
    recording.since.set(t0 + 10s); // a start in the future counts as 0
    EXPECT_EQ(recording_elapsed_text(recording, t0), "0:00");
    recording.since.set(t0 - 61s);
    // 61.5 s have passed; the half second is cut off, leaving 61 s.
    EXPECT_EQ(recording_elapsed_text(recording, t0 + 500ms), "1:01");
}

TEST(TrayText, AgendaTitles) {
    const std::string budget = "Quarterly budget planning meeting";
    struct Case {
        std::vector<AgendaEvent> events;
        std::string expected;
    };
    // Minutes are whole minutes plus one: 250 s gives 4 + 1 = 5, and 5400 s gives 91, shown as 1 h
    // 31 min. The switch to hours comes at 3540 s, where 59 + 1 reaches 60. A start 3599 s away is
    // still shown, one 3600 s away is not. Names of 22 code points stay whole and the 23rd brings
    // the ellipsis.
    const std::vector<Case> cases = {
        {{event("Weekly planning", 250s, 1h)}, "Weekly planning • in 5 min"},
        {{event(budget, -10min, 5400s)}, "Quarterly budget plann… • 1 h 31 min left"},
        {{event("A", 30s, 1h)}, "A • in 1 min"},
        {{event("A", 3539s, 2h)}, "A • in 59 min"},
        {{event("A", 3540s, 2h)}, "A • in 1 h 0 min"},
        {{event("A", 3599s, 2h)}, "A • in 1 h 0 min"},
        {{event("A", 3600s, 2h)}, ""},
        {{}, ""},
        // An ongoing meeting wins over one starting sooner in agenda order; the first ongoing one wins.
        {{event("Soon", 60s, 1h), event("On", -5min, 10min), event("Also on", -1min, 20min)}, "On • 11 min left"},
        {{event("1234567890123456789012", 60s, 1h)}, "1234567890123456789012 • in 2 min"},
        {{event("12345678901234567890123", 60s, 1h)}, "1234567890123456789012… • in 2 min"},
        // Cut toward zero: 59.9 s is 59 s.
        {{event("A", 59900ms, 1h)}, "A • in 1 min"},
    };
    for (const auto& c : cases) EXPECT_EQ(agenda_title(c.events, w0, "en"), c.expected) << c.expected;
    // The expected text is built from the same Japanese template, with its three-character {t}
    // replaced, so only the minute text is spelled out here. A template without {t} would make
    // replace throw.
    EXPECT_EQ(agenda_title({event("A", 250s, 1h)}, w0, "ja"),
              "A • " + std::string(ui_text("ja", "in")).replace(std::string(ui_text("ja", "in")).find("{t}"), 3, "5 分"));
}

// Walks one fixture through the order of precedence: the agenda shows when idle, a recording hides
// it, and the setting switches off both.
TEST(TrayText, TitleFollowsRecordingAndSetting) {
    Fixture f;
    f.agenda.events = {event("Weekly planning", 250s, 1h)};
    EXPECT_EQ(tray_title(f.sources()), "Weekly planning • in 5 min");
    // Held to the end of the test, so every title below is asked for while a recording counts as
    // running.
    auto start = f.recording->turns.join(true);
    // The agenda title must not come back while the start time is still missing; the title stays
    // empty.
    EXPECT_EQ(tray_title(f.sources()), ""); // recording without a start time
    f.recording->since.set(t0 - 3600s);
    EXPECT_EQ(tray_title(f.sources()), "1:00:00");
    // The recording is still on with a start time an hour back, so the empty title comes from the
    // setting alone.
    f.state->settings_state.lock()->menu_bar_title = false;
    EXPECT_EQ(tray_title(f.sources()), "");
}

TEST(TrayPictures, Choice) {
    struct Case {
        bool degraded, recording, attention;
        TrayPicture expected;
    };
    // All eight combinations. Without a recording the result is idle whatever the other two say;
    // with one, either of them is enough for the attention picture.
    const Case cases[] = {
        {true, true, false, TrayPicture::attention}, {true, true, true, TrayPicture::attention},
        {true, false, true, TrayPicture::idle},      {true, false, false, TrayPicture::idle},
        {false, true, true, TrayPicture::attention}, {false, true, false, TrayPicture::recording},
        {false, false, true, TrayPicture::idle},     {false, false, false, TrayPicture::idle},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_picture(c.degraded, c.recording, c.attention), c.expected)
            << c.degraded << c.recording << c.attention;
    // The addresses are compared, not the pixels: tray_picture returns the same stored image on
    // each call, so equal addresses prove which picture was chosen.
    AppState state;
    qrec::RecordingSlot recording;
    EXPECT_EQ(&tray_icon_image(state, recording), &tray_picture(TrayPicture::idle));
    // A degraded state alone changes nothing; the start joined below is what turns it into
    // attention.
    state.degraded_flag = true;
    EXPECT_EQ(&tray_icon_image(state, recording), &tray_picture(TrayPicture::idle));
    auto start = recording.turns.join(true);
    EXPECT_EQ(&tray_icon_image(state, recording), &tray_picture(TrayPicture::attention));
}

TEST(TrayPictures, TintedAndDifferingOnlyAtTheDot) {
    const auto& idle = tray_picture(TrayPicture::idle);
    ASSERT_EQ(idle.width, 44);
    ASSERT_EQ(idle.height, 44);
    std::size_t opaque = 0;
    for (TrayPicture which : {TrayPicture::idle, TrayPicture::recording, TrayPicture::attention}) {
        const auto& p = tray_picture(which);
        // Four bytes per pixel: red, green, blue, alpha.
        ASSERT_EQ(p.pixels.size(), 44u * 44 * 4);
        for (std::size_t i = 0; i < p.pixels.size(); i += 4) {
            // The tint is checked on transparent pixels too, so the shape lives in the alpha byte
            // alone. That is why the comparison further down looks only at alpha.
            ASSERT_EQ(p.pixels[i], 250);
            ASSERT_EQ(p.pixels[i + 1], 198);
            ASSERT_EQ(p.pixels[i + 2], 100);
            if (which == TrayPicture::idle && p.pixels[i + 3] == 255) ++opaque;
        }
    }
    EXPECT_GT(opaque, 500u); // a glyph, not an empty picture
    // The dot and the ring sit in the lower right corner; everything else is the idle glyph.
    auto differ_outside_corner = [&](const tray_icon::RgbaImage& p) {
        // Returns how many pixels differ inside the corner where x and y are both at least 24, or
        // size_t(-1) as soon as one differs outside it.
        std::size_t inside = 0;
        for (int y = 0; y < 44; ++y)
            for (int x = 0; x < 44; ++x) {
                auto a = idle.pixels[(y * 44 + x) * 4 + 3], b = p.pixels[(y * 44 + x) * 4 + 3];
                if (a == b) continue;
                if (x < 24 || y < 24) return std::size_t(-1);
                ++inside;
            }
        return inside;
    };
    auto rec = differ_outside_corner(tray_picture(TrayPicture::recording));
    auto att = differ_outside_corner(tray_picture(TrayPicture::attention));
    // The sentinel is ruled out first, because as the largest size_t it would also pass the
    // "greater than 0" checks below.
    EXPECT_NE(rec, std::size_t(-1));
    EXPECT_NE(att, std::size_t(-1));
    EXPECT_GT(rec, 0u);
    EXPECT_GT(att, 0u);
    // Both could differ from idle in the right corner and still be the same picture, so they are
    // compared with each other as well.
    EXPECT_NE(tray_picture(TrayPicture::recording), tray_picture(TrayPicture::attention));
}

TEST(TrayVisibility, Table) {
    struct Case {
        bool show_tray, show_in_dock, recording, visible;
    };
    // The tray is hidden in one row only: switched off, with the dock icon shown and no recording.
    // A recording brings it back, so there is still a way to stop it from the tray.
    const Case cases[] = {
        {true, true, false, true},  {true, false, false, true}, {false, false, false, true},
        {false, true, false, false}, {false, true, true, true},
    };
    for (const auto& c : cases) {
        // Counts calls to the recording callback, to prove that it is skipped when the settings
        // already decide.
        int asked = 0;
        bool visible = tray_visible(c.show_tray, c.show_in_dock, [&] { ++asked; return c.recording; });
        EXPECT_EQ(visible, c.visible) << c.show_tray << c.show_in_dock << c.recording;
        // The recording is asked only when the two settings leave it open.
        EXPECT_EQ(asked, c.show_tray || !c.show_in_dock ? 0 : 1);
    }
}

namespace {

// Writes each action with its argument into one list, so the order between different actions is
// checked too. The actions point to this object, which must outlive the tray that holds them.
struct Recorded {
    std::vector<std::string> calls;
    MenuActions actions(std::optional<std::string> address = std::nullopt) {
        MenuActions a;
        a.start_note = [this] { calls.push_back("start_note"); };
        a.end_note = [this] { calls.push_back("end_note"); };
        a.show_main = [this] { calls.push_back("show_main"); };
        a.navigate_main = [this](std::string_view to) { calls.push_back("navigate " + std::string(to)); };
        a.open_logs = [this] { calls.push_back("open_logs"); };
        a.quit = [this] { calls.push_back("quit"); };
        a.main_script = [this](std::string_view script) { calls.push_back("script " + std::string(script)); };
        a.reload_main = [this] { calls.push_back("reload_main"); };
        // The address is captured by value; without one, the tray sees a main window that has no
        // address.
        a.main_address = [address] { return address; };
        a.load_main = [this](std::string_view url) { calls.push_back("load " + std::string(url)); };
        return a;
    }
};

// No item factory is given, so create() must not be called on these trays. Their refresh() then
// posts nothing, and clicks can be tested without a main loop.
std::shared_ptr<Tray> tray_for(Fixture& f, Recorded& r, std::optional<std::string> address = std::nullopt) {
    return Tray::make({}, f.sources(), r.actions(std::move(address)), nullptr);
}

} // namespace

TEST(TrayMenuEvents, Ids) {
    // Ids are matched exactly and with case, so "Quit" does nothing. The status and upcoming rows
    // are disabled headings without an action.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"record", {"start_note"}},
        {"stop", {"end_note"}},
        {"open", {"show_main"}},
        {"settings", {"navigate /settings/account/desktop"}},
        {"calendar", {"navigate /calendars"}},
        {"logs", {"open_logs"}},
        {"quit", {"quit"}},
        {"back", {"script history.back()"}},
        {"forward", {"script history.forward()"}},
        {"reload", {"reload_main"}},
        // On the tray's own route the "app:" family is an unknown id.
        {"app:quit", {}},
        {"Quit", {}},
        {"status", {}},
        {"upcoming", {}},
        {"", {}},
        {"note_ready", {}}, // no ready note
        {"update_check", {}}, // no updater in this build
    };
    for (const auto& [id, expected] : cases) {
        // A fresh fixture and recorder per id, so one click cannot leave anything behind for the
        // next.
        Fixture f;
        Recorded r;
        tray_for(f, r)->handle_menu_event(id);
        EXPECT_EQ(r.calls, expected) << id;
        EXPECT_TRUE(f.agenda.opened.empty()) << id;
    }
}

TEST(TrayMenuEvents, EventsReadyNotesPermissionsAndUpdates) {
    Fixture f;
    Recorded r;
    auto tray = tray_for(f, r, "https://app.quelto.app/notes/x?a=1#frag");
    // What follows the colon is passed on as it is, even when empty. Without the colon the id is
    // unknown, so three clicks open two links.
    tray->handle_menu_event("event:");
    tray->handle_menu_event("event:abc");
    tray->handle_menu_event("event");
    EXPECT_EQ(f.agenda.opened, (std::vector<std::pair<std::string, bool>>{{"", true}, {"abc", true}}));

    f.note = ReadyNoteRow{"Weekly sync", "/notes/n1"};
    tray->handle_menu_event("note_ready");
    tray->handle_menu_event("note_ready"); // the note was taken: nothing more
    EXPECT_EQ(r.calls, std::vector<std::string>{"navigate /notes/n1"});
    // The click must take the note and not just read it, or the ready row would stay in the menu.
    EXPECT_FALSE(f.note);

    r.calls.clear();
    // The window is shown first and then sent to the welcome page. The path of the current address
    // goes along as next; its own query and fragment are dropped.
    tray->handle_menu_event("permissions");
    EXPECT_EQ(r.calls, (std::vector<std::string>{"show_main", "load https://app.quelto.app/desktop/welcome/?next=/notes/x"}));
    r.calls.clear();
    tray_for(f, r)->handle_menu_event("permissions"); // no address: only shown
    EXPECT_EQ(r.calls, std::vector<std::string>{"show_main"});

    std::vector<std::string> updater;
    auto sources = f.sources();
    // Both hooks write to one list, because the order matters: the check is marked as running
    // before it is started.
    sources.updater.mark_checking_hook = [&] { updater.push_back("checking"); };
    sources.updater.check_now_hook = [&] { updater.push_back("check"); };
    Tray::make({}, sources, r.actions(), nullptr)->handle_menu_event("update_check");
    EXPECT_EQ(updater, (std::vector<std::string>{"checking", "check"}));
}

// The application-wide route takes only "app:" ids and hands on what follows.
TEST(TrayMenuEvents, ApplicationRoute) {
    // The same recorder serves all ids here and is cleared before each one.
    Fixture f;
    Recorded r;
    auto tray = tray_for(f, r);
    MenuHandler forward = [&](const shell::AppHandle&, std::string_view item) { tray->handle_menu_event(item); };
    // One prefix is removed, once: "app:app:quit" leaves "app:quit", which the tray does not know.
    // Plain ids such as "quit" are ignored on this route, so a click that reaches both routes runs
    // its action once.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"app:quit", {"quit"}}, {"quit", {}}, {"app:", {}}, {"app", {}}, {"app:stop", {"end_note"}}, {"stop", {}},
        {"app:app:quit", {}}};
    for (const auto& [id, expected] : cases) {
        r.calls.clear();
        on_app_menu_event({}, id, forward);
        EXPECT_EQ(r.calls, expected) << id;
    }
}

namespace {

// A tray item that records what it was given.
struct FakeItem : tray_icon::Item {
    // Shared with the test, which still reads the log after stop() has destroyed the item.
    std::shared_ptr<std::vector<std::string>> log;
    void set_visible(bool v) override { log->push_back(v ? "visible" : "hidden"); }
    qrt::Expected<bool, std::string> set_menu(const tray_icon::Menu&) override {
        log->push_back("menu");
        return true;
    }
    void set_picture(const tray_icon::RgbaImage&) override { log->push_back("picture"); }
    void set_label(const std::string& l) override { log->push_back("label " + l); }
};

} // namespace

TEST(TrayCreation, FailureStartsNothingAndSuccessKeepsTheSpec) {
    Fixture f;
    Recorded r;
    // This factory always fails; create() must hand its error text back and leave the tray without
    // an item or a ticker.
    auto failing = Tray::make({}, f.sources(), r.actions(), [](tray_icon::ItemSpec) {
        return qrt::Expected<std::unique_ptr<tray_icon::Item>, std::string>(qrt::unexpected(std::string("no bus")));
    });
    EXPECT_EQ(failing->create(), "no bus");
    failing->refresh(); // nothing was created: nothing is posted
    // Stopping a tray that never got an item must do nothing, as there is no thread to join.
    failing->stop();

    std::optional<tray_icon::ItemSpec> given;
    auto log = std::make_shared<std::vector<std::string>>();
    // Declared before the tray, so it is destroyed after it; the ticker thread keeps a reference
    // to this clock.
    qrt::ManualClock clock;
    auto tray = Tray::make({}, f.sources(), r.actions(),
                           [&](tray_icon::ItemSpec spec) -> qrt::Expected<std::unique_ptr<tray_icon::Item>, std::string> {
                               // A copy of the spec, kept so that the test can look at what the
                               // tray asked for.
                               given = spec;
                               auto item = std::make_unique<FakeItem>();
                               item->log = log;
                               return std::unique_ptr<tray_icon::Item>(std::move(item));
                           },
                           clock);
    // Without a main loop the first refresh stays posted; apply shows what it would set.
    ASSERT_EQ(tray->create(), std::nullopt);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->id, "quelto");
    EXPECT_EQ(given->tooltip, "Quelto");
    // Nothing is recording, so the item starts with the idle picture.
    EXPECT_EQ(given->picture, tray_picture(TrayPicture::idle));
    EXPECT_EQ(lines(given->menu), join({"record|Take notes|on|Ctrl+Alt+N", "open|Open Quelto|on|", "-"}, idle_tail));
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s)); // the ticker runs
    tray->apply(tray->view());
    // The order in which apply sets things. The label is empty because the agenda has no events.
    EXPECT_EQ(*log, (std::vector<std::string>{"visible", "menu", "picture", "label "}));
    tray->stop(); // joins the ticker
    // stop() has to wake the ticker from its wait on the manual clock, which nobody moves here;
    // otherwise the join would hang.
    EXPECT_EQ(clock.sleepers(), 0u);
    log->clear();
    tray->apply(tray->view()); // the item is gone
    EXPECT_TRUE(log->empty());
}

// With and without a way to hear of recording starts: the same titles and refreshes; with one,
// the idle ticker sleeps through the 14 ticks that do nothing.
TEST(TrayTicker, Cadence) {
    // The same ticks and counts are expected in both modes; only the length of the sleeps differs.
    for (bool hears_starts : {false, true}) {
        SCOPED_TRACE(hears_starts ? "hears starts" : "ticks every second");
        qrt::ManualClock clock;
        std::atomic<bool> recording{false};
        std::atomic<int> titles{0}, refreshes{0};
        // The ticker thread stores the wake function and the test thread calls it, so both sides
        // take this lock.
        std::mutex wake_mutex;
        std::function<void()> wake;
        TickerHooks hooks{[&] { return recording.load(); }, [&] { ++titles; }, [&] { ++refreshes; }, {}, {}};
        if (hears_starts) {
            hooks.watch_starts = [&](std::function<void()> w) {
                std::lock_guard lock(wake_mutex);
                wake = std::move(w);
                // Any non-null handle will do: the ticker takes a null one to mean that it cannot
                // hear of starts and then ticks every second.
                return std::make_shared<int>(0);
            };
            hooks.start_pending = [] { return false; };
        }
        auto ticker = qrt::spawn_named("test-ticker", [&](std::stop_token stop) { run_tray_ticker(stop, clock, hooks); });
        // The ticker works on its own thread, so its next deadline is polled in real time for up
        // to 10 s, while the manual clock stands still.
        auto sleeps_until = [&](std::chrono::seconds ahead) {
            return testkit::wait_until([&] { return clock.next_deadline() == clock.now() + ahead; }, 10s);
        };
        // One tick: move a second on and wait until the ticker sleeps toward a later one.
        auto step = [&] {
            // Moving the clock before the ticker sleeps would shift its next deadline. The second
            // wait lets the work of this tick finish before counts are read. A failed ASSERT
            // leaves only this lambda, not the test.
            ASSERT_TRUE(testkit::wait_until([&] { auto d = clock.next_deadline(); return d && *d > clock.now(); }, 10s));
            clock.advance(1s);
            ASSERT_TRUE(testkit::wait_until([&] { auto d = clock.next_deadline(); return d && *d > clock.now(); }, 10s));
        };
        ASSERT_TRUE(sleeps_until(hears_starts ? 15s : 1s));
        for (int i = 1; i <= 30; ++i) {
            step();
            // An idle title update falls on ticks 15 and 30, so i / 15 is the number expected
            // after each tick.
            EXPECT_EQ(titles, i / 15) << "idle tick " << i;
        }
        EXPECT_EQ(refreshes, 0);
        // Tick 30 has passed. Without the wake below, the listening ticker would sleep on until
        // tick 45.
        recording = true;
        if (hears_starts) {
            {
                std::lock_guard lock(wake_mutex);
                ASSERT_TRUE(wake);
                wake();
            }
            ASSERT_TRUE(sleeps_until(1s)); // the start ends the quiet sleep
        }
        for (int i = 31; i <= 45; ++i) step();
        // Two idle updates, plus one for each of the recording's 15 ticks from 31 to 45.
        EXPECT_EQ(titles, 2 + 15);
        EXPECT_EQ(refreshes, 1); // tick 45
        recording = false;
        step();
        if (hears_starts) {
            // Tick 46 has passed and the next multiple of 15 is 60, so 14 s remain.
            ASSERT_TRUE(sleeps_until(14s)); // quiet again, up to tick 60
        }
        ticker.request_stop();
        // The thread uses this loop's clock, hooks and counters by reference, so it must end
        // before they do.
        ticker.join();
    }
}
