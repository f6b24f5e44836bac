// The notes-ready flow announcing through the real notification client to a stand-in
// org.freedesktop.Notifications server on the rig's session bus.
#include "notes_ready/notes_ready.h"

#include "testing/fake_notifications.h"
#include "desktop/notifications.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

using namespace quelto;
using namespace std::chrono_literals;

namespace {

class NotesNotification : public ::testing::Test {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_SESSION_BUS();
        server = std::make_unique<testkit::FakeNotifications>();
        auto connected = desktop::Notifier::connect("Quelto");
        ASSERT_TRUE(connected) << connected.error();
        notifier = std::move(*connected);
        services.refresh_tray = [] {};
        services.show_notification = [this](std::string_view title, std::string_view body) {
            notifier->notify(title, body);
        };
        state.settings_state.lock()->lang = "en";
    }

    std::unique_ptr<testkit::FakeNotifications> server;
    std::unique_ptr<desktop::Notifier> notifier;
    testkit::ScopedEnv env{{{"QUELTO_URL", std::nullopt}}};
    NotesDesktop services;
    NotesReady notes;
    AppState state;
};

TEST_F(NotesNotification, AnnouncesOnceWithTheCutTitle) {
    std::string title;
    for (int i = 0; i < 125; ++i) title += "\xC3\xA9"; // 125 code points of 2 bytes
    app_note_taken(notes, "n1", std::chrono::steady_clock::now());
    app_note_ready(notes, state, services, "n1", title, "/notes/n1");
    app_note_ready(notes, state, services, "n1", title, "/notes/n1"); // no longer awaited
    // A later note that is announced: the client sends in order, so a second announcement of
    // n1 would come before it.
    app_note_taken(notes, "n2", std::chrono::steady_clock::now());
    app_note_ready(notes, state, services, "n2", "Planning", "/notes/n2");

    ASSERT_TRUE(server->wait_for_calls(2, 30s));
    auto calls = server->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].app_name, "Quelto");
    EXPECT_EQ(calls[0].summary, "Summary ready");
    EXPECT_EQ(calls[0].body, title.substr(0, 240));
    EXPECT_EQ(calls[1].body, "Planning");
}

TEST_F(NotesNotification, NothingWithNotifySummaryOffOrForAnIdNeverTaken) {
    state.settings_state.lock()->notify_summary = false;
    app_note_taken(notes, "n1", std::chrono::steady_clock::now());
    app_note_ready(notes, state, services, "n1", "Retro", "/notes/n1");
    EXPECT_TRUE(notes.ready_note.copy().has_value());

    state.settings_state.lock()->notify_summary = true;
    app_note_ready(notes, state, services, "never-taken", "Retro", "/notes/x");

    // A later note that is announced shows that the bus works and nothing came before it.
    app_note_taken(notes, "n2", std::chrono::steady_clock::now());
    app_note_ready(notes, state, services, "n2", "Planning", "/notes/n2");
    ASSERT_TRUE(server->wait_for_calls(1, 30s));
    auto calls = server->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "Planning");
}

} // namespace
