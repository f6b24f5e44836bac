// Registers the scheme with the real desktop tools (desktop-file-utils, xdg-utils) in
// private XDG folders.
#include "desktop/deep_link.h"

#include "log/log.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class SchemeRegistration : public ::testing::Test {
protected:
    // Declared before `m_env`, whose paths are built from it, and so also removed after it.
    testkit::TempDir m_dir;
    // XDG_CURRENT_DESKTOP is unset so that the desktop the tests run under does not influence
    // xdg-mime, and APPIMAGE so that a test has to ask for an image path itself.
    testkit::ScopedEnv m_env{{{"XDG_DATA_HOME", (m_dir / "data").string()},
                              {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                              {"XDG_CURRENT_DESKTOP", std::nullopt},
                              {"APPIMAGE", std::nullopt}}};

    fs::path entry() const { return m_dir / "data" / "applications" / std::string(desktop::handler_entry_name); }

    // Asks xdg-mime as a desktop would, instead of reading the configuration file. The trailing
    // newline is cut off so the answer can be compared with the bare entry name.
    std::string default_handler() const {
        auto r = testkit::run({"xdg-mime", "query", "default", "x-scheme-handler/quelto"});
        EXPECT_EQ(r.status, 0) << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
};

TEST_F(SchemeRegistration, WritesTheHandlerAndMakesItTheDefault) {
    desktop::SchemeRegistration r;
    r.program = "/opt/Quelto/quelto-desktop";
    // An empty optional means success; otherwise it holds the failure text.
    ASSERT_EQ(desktop::register_url_scheme(r), std::nullopt);
    EXPECT_EQ(testkit::read_file(entry()), *desktop::handler_entry_text("Quelto", "quelto", "/opt/Quelto/quelto-desktop"));
    EXPECT_EQ(default_handler(), desktop::handler_entry_name);
    // The desktop database now lists the entry for the scheme.
    auto cache = testkit::read_file(entry().parent_path() / "mimeinfo.cache");
    EXPECT_NE(cache.find("x-scheme-handler/quelto=" + std::string(desktop::handler_entry_name)), std::string::npos)
        << cache;
}

TEST_F(SchemeRegistration, UnderAnApplicationImageStartsTheImage) {
    // Laid over the fixture's environment, where APPIMAGE is unset.
    testkit::ScopedEnv image({{"APPIMAGE", "/home/u/Quelto-0.7.5.AppImage"}, {"APPDIR", "/tmp/.mount_Quelto"}});
    // `program` is left at its default, so the path has to come from the environment.
    ASSERT_EQ(desktop::register_url_scheme({}), std::nullopt);
    auto text = testkit::read_file(entry());
    EXPECT_NE(text.find("\nExec=/home/u/Quelto-0.7.5.AppImage %u\n"), std::string::npos) << text;
    // An image's mount folder exists only while the image runs, so an entry that pointed into it
    // would be dead afterwards.
    EXPECT_EQ(text.find(".mount_"), std::string::npos) << text;
}

TEST_F(SchemeRegistration, WithoutTheDesktopDatabaseToolWarnsAndStillSetsTheDefault) {
    // A PATH with every tool of /usr/bin except update-desktop-database.
    fs::path bin = m_dir / "bin";
    fs::create_directories(bin);
    // Links each tool instead of just emptying PATH, because xdg-mime is a shell script that needs
    // other programs. Leaving out one name makes that the only difference.
    for (const auto& tool : fs::directory_iterator("/usr/bin")) {
        if (tool.path().filename() == desktop::update_desktop_database_tool) continue;
        fs::create_symlink(tool.path(), bin / tool.path().filename());
    }
    qlog::Capture log;
    bool ok = false;
    {
        testkit::ScopedEnv path({{"PATH", bin.string()}});
        ok = desktop::register_url_schemes_or_warn(std::vector<std::string_view>{desktop::deep_link_scheme});
        // Still inside the narrowed PATH, so this also shows that xdg-mime works there and the
        // missing tool alone caused the failure.
        EXPECT_EQ(default_handler(), desktop::handler_entry_name);
    }
    EXPECT_FALSE(ok);
    auto warning = log.first(desktop::scheme_register_failed);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, qlog::Level::warn);
    EXPECT_EQ(warning->target, desktop::scheme_log_target);
    auto error = warning->field("error");
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("update-desktop-database"), std::string::npos) << *error;
    // The entry stays in place although the registration as a whole reported failure.
    EXPECT_TRUE(fs::exists(entry()));
}

TEST_F(SchemeRegistration, AnApplicationsFolderThatCannotBeMadeIsAFailure) {
    // With a plain file at "data", the folder "data/applications" cannot be created. One scheme
    // must give one warning, not one for each step that could not run.
    testkit::write_file(m_dir / "data", "a file where the data folder should be");
    qlog::Capture log;
    EXPECT_FALSE(desktop::register_url_schemes_or_warn(std::vector<std::string_view>{desktop::deep_link_scheme}));
    EXPECT_EQ(log.count(desktop::scheme_register_failed), 1u);
}

} // namespace
