// The indicator on a session bus of the test's own (GLib keeps one session connection per
// process, so the whole program shares it), read as a tray host reads it through the test
// kit's StatusNotifierWatcher. GTK runs on a thread of its own, as the program's main thread.
#include "tray_icon/gtk/indicator.h"

#include "testing/fake_watcher.h"
#include "testing/rig.h"
#include "runtime/main_loop.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <future>

using namespace std::chrono_literals;
using tray_icon::menu_item;
using tray_icon::menu_separator;

namespace {

testkit::TempDir* g_dir = nullptr;
testkit::SessionBus* g_bus = nullptr;

// The GTK thread: gtk_init there, then its default main loop until the process ends.
class GtkThread {
public:
    GtkThread() {
        std::promise<bool> ready;
        auto up = ready.get_future();
        m_thread = std::thread([&ready, this] {
            if (!gtk_init_check(nullptr, nullptr)) {
                ready.set_value(false);
                return;
            }
            m_loop = g_main_loop_new(nullptr, FALSE);
            // Ready only once the loop runs.
            qrt::post([&ready] { ready.set_value(true); }, qrt::main_loop_idle_priority);
            g_main_loop_run(m_loop);
        });
        m_ok = up.get();
    }
    bool ok() const { return m_ok; }
    // Runs fn on the GTK thread and waits for it.
    template <class F>
    auto run(F fn) {
        using R = decltype(fn());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto result = task->get_future();
        qrt::post([task] { (*task)(); });
        return result.get();
    }
    ~GtkThread() {
        if (m_ok) run([this] { g_main_loop_quit(m_loop); return 0; });
        m_thread.join();
    }

private:
    std::thread m_thread;
    GMainLoop* m_loop = nullptr;
    bool m_ok = false;
};

GtkThread* g_gtk = nullptr;

tray_icon::RgbaImage picture(std::uint8_t alpha) {
    tray_icon::RgbaImage image;
    image.width = image.height = 44;
    for (int i = 0; i < 44 * 44; ++i) image.pixels.insert(image.pixels.end(), {250, 198, 100, static_cast<std::uint8_t>((i * alpha) & 0xff)});
    return image;
}

tray_icon::Menu sample_menu(const std::string& status) {
    return {menu_item("status", status, false), menu_item("stop", "Stop", true, "Ctrl+Alt+N"), menu_separator(),
            menu_item("settings", "Settings…", true, "CmdOrCtrl+,"), menu_item("quit", "Quit", true, "CmdOrCtrl+Q")};
}

struct Clicks {
    std::mutex mutex;
    std::vector<std::string> ids;
    bool on_gtk_thread = true;
};

class Indicator : public ::testing::Test {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_DISPLAY();
        ASSERT_TRUE(g_bus && g_bus->up());
        ASSERT_TRUE(g_gtk && g_gtk->ok());
    }
    void TearDown() override {
        if (m_item) g_gtk->run([this] { m_item.reset(); return 0; });
    }

    void create(const tray_icon::Menu& menu, const tray_icon::RgbaImage& image) {
        auto made = g_gtk->run([&] {
            tray_icon::ItemSpec spec{"quelto-test", "Tooltip", menu, image, [this](std::string_view id) {
                                         std::lock_guard lock(m_clicks.mutex);
                                         m_clicks.ids.emplace_back(id);
                                     }};
            return tray_icon::create_indicator(std::move(spec));
        });
        ASSERT_TRUE(made) << made.error();
        m_item = std::move(*made);
    }

    std::vector<std::string> clicks() {
        std::lock_guard lock(m_clicks.mutex);
        return m_clicks.ids;
    }

    std::unique_ptr<tray_icon::Item> m_item;
    Clicks m_clicks;
};

std::vector<std::string> labels(const std::vector<testkit::MenuRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.type == "separator" ? "-" : r.label);
    return out;
}

} // namespace

TEST_F(Indicator, RegistersAndShowsItsMenuPictureAndSettings) {
    testkit::FakeStatusNotifierWatcher watcher(g_bus->address());
    create(sample_menu("Taking notes · 0:00"), picture(3));
    auto item = watcher.wait_for_item(20s);
    ASSERT_TRUE(item);
    EXPECT_EQ(watcher.property(*item, "Id"), "quelto-test");
    EXPECT_EQ(watcher.property(*item, "Title"), "Tooltip");
    EXPECT_EQ(watcher.property(*item, "Status"), "Active");

    auto rows = watcher.menu(*item);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 5u);
    EXPECT_EQ(labels(*rows), (std::vector<std::string>{"Taking notes · 0:00", "Stop", "-", "Settings…", "Quit"}));
    EXPECT_FALSE((*rows)[0].enabled);
    EXPECT_TRUE((*rows)[1].enabled);
    EXPECT_EQ((*rows)[0].shortcut, "");
    EXPECT_EQ((*rows)[1].shortcut, R"([["Control","Alt","n"]])");
    EXPECT_EQ((*rows)[3].shortcut, R"([["Control","comma"]])");
    EXPECT_EQ((*rows)[4].shortcut, R"([["Control","q"]])");

    auto shown = watcher.picture(*item);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width, 44);
    EXPECT_EQ(shown->height, 44);
    EXPECT_EQ(shown->rgba, picture(3).pixels);
    // The picture's folder is private.
    auto folder = std::filesystem::path(shown->source).parent_path();
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

    // A click on an enabled item reaches the handler with its id; a disabled one cannot be clicked.
    EXPECT_FALSE(watcher.click(*item, "Taking notes · 0:00"));
    ASSERT_TRUE(watcher.click(*item, "Settings…"));
    ASSERT_TRUE(testkit::wait_until([&] { return !clicks().empty(); }, 20s));
    EXPECT_EQ(clicks(), std::vector<std::string>{"settings"});

    // Settings change what the host reads.
    g_gtk->run([&] {
        m_item->set_label("0:01");
        m_item->set_visible(false);
        m_item->set_picture(picture(5));
        return 0;
    });
    EXPECT_EQ(watcher.property(*item, "XAyatanaLabel"), "0:01");
    EXPECT_EQ(watcher.property(*item, "Status"), "Passive");
    auto second = watcher.picture(*item);
    ASSERT_TRUE(second);
    EXPECT_NE(second->source, shown->source); // a new name for a new picture
    EXPECT_FALSE(std::filesystem::exists(shown->source));
    EXPECT_EQ(second->rgba, picture(5).pixels);

    // Only a label changed: the items keep their ids; a new shape gets new ones.
    auto changed = g_gtk->run([&] { return m_item->set_menu(sample_menu("Taking notes · 0:15")); });
    ASSERT_TRUE(changed);
    auto relabelled = watcher.menu(*item);
    ASSERT_TRUE(relabelled);
    EXPECT_EQ((*relabelled)[0].label, "Taking notes · 0:15");
    EXPECT_EQ((*relabelled)[0].id, (*rows)[0].id);
    tray_icon::Menu idle = {menu_item("record", "Take notes", true, "Ctrl+Alt+N"), menu_item("quit", "Quit", true, "CmdOrCtrl+Q")};
    ASSERT_TRUE(g_gtk->run([&] { return m_item->set_menu(idle); }));
    auto idle_rows = watcher.menu(*item);
    ASSERT_TRUE(idle_rows);
    EXPECT_EQ(labels(*idle_rows), (std::vector<std::string>{"Take notes", "Quit"}));
    ASSERT_TRUE(watcher.click(*item, "Take notes"));
    ASSERT_TRUE(testkit::wait_until([&] { return clicks().size() == 2; }, 20s));
    EXPECT_EQ(clicks().back(), "record");

    // A model that cannot be built fails and leaves the shown menu.
    auto bad = g_gtk->run([&] { return m_item->set_menu({menu_item("x", "X", true, "Ctrl+Nonsense+Q")}); });
    EXPECT_FALSE(bad);
    auto kept = watcher.menu(*item);
    ASSERT_TRUE(kept);
    EXPECT_EQ(labels(*kept), (std::vector<std::string>{"Take notes", "Quit"}));

    // The folder goes with the item.
    g_gtk->run([&] { m_item.reset(); return 0; });
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(Indicator, RegistersWithAWatcherThatComesLater) {
    create(sample_menu("x"), picture(1));
    // Give the item time to look for a watcher and find none.
    g_gtk->run([] { return 0; });
    testkit::FakeStatusNotifierWatcher watcher(g_bus->address());
    auto item = watcher.wait_for_item(30s);
    ASSERT_TRUE(item);
    EXPECT_EQ(watcher.property(*item, "Id"), "quelto-test");
    auto rows = watcher.menu(*item);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 5u);
}

int main(int argc, char** argv) {
    // Looked for before InitGoogleTest, which takes its own flags out of argv.
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    ::testing::InitGoogleTest(&argc, argv);
    // A critical from GTK or GLib (a freed object touched while a menu is replaced) fails the run.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FATAL_MASK));
    if (listing) return RUN_ALL_TESTS();
    // The bus and the GTK thread before anything asks GLib for the session bus.
    testkit::TempDir dir;
    testkit::SessionBus bus(dir / "run/bus");
    testkit::ScopedEnv env(testkit::EnvChanges{{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                               {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                               {"NO_AT_BRIDGE", "1"}});
    g_dir = &dir;
    g_bus = &bus;
    std::optional<GtkThread> gtk;
    if (!testkit::missing_display()) gtk.emplace();
    g_gtk = gtk ? &*gtk : nullptr;
    int status = RUN_ALL_TESTS();
    return status;
}
