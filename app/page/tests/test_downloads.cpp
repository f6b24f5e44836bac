// The download hooks against the application's state, without windows: the notice then goes
// to the desktop notification.
#include "page/downloads.h"

#include <gtest/gtest.h>

#include "core/app_state.h"

namespace {

// Collects the notices that a real program would show on the desktop. The callback keeps `this`,
// so a Program must not be copied or moved, and `notices` is declared before `downloads` so that
// it outlives it.
struct Program {
    shell::Application application{shell::AppOptions{}};
    shell::AppHandle app = application.handle();
    std::vector<std::pair<std::string, std::string>> notices;
    quelto::Downloads downloads{app, std::make_shared<quelto::AppState>(),
                                [this](std::string_view t, std::string_view b) { notices.emplace_back(t, b); }};

    // A null `dest` stands for a name that was refused; the result tells whether the download may
    // go on.
    bool request(std::uint64_t id, std::optional<std::string> dest, std::string name = "x") {
        return downloads.handle({id, "https://files.example.com/get?id=1", name, std::move(dest)});
    }
    void end(std::uint64_t id, bool ok, std::string path = "") {
        downloads.handle_finished({id, "", path, ok, ""});
    }
    std::size_t pending() { return downloads.pending(); }
};

// The ends come in the opposite order to the requests, so matching by position would swap the two
// names. The notice shows only the last part of the path.
TEST(Downloads, EndsMatchTheirOwnRequestById) {
    Program p;
    EXPECT_TRUE(p.request(1, "/home/u/Downloads/a.pdf"));
    EXPECT_TRUE(p.request(2, "/home/u/Downloads/b.pdf"));
    p.end(2, true, "/home/u/Downloads/b.pdf");
    p.end(1, false, "/home/u/Downloads/a.pdf");
    EXPECT_EQ(p.notices, (std::vector<std::pair<std::string, std::string>>{{"Downloaded", "b.pdf"},
                                                                           {"Download failed", "a.pdf"}}));
    EXPECT_EQ(p.pending(), 0u);
}

TEST(Downloads, UnknownEndsAndEmptyListDoNothing) {
    Program p;
    p.end(7, true);
    EXPECT_TRUE(p.notices.empty());
    EXPECT_TRUE(p.request(1, "/d/a.pdf"));
    p.end(2, true); // not this download's end
    EXPECT_TRUE(p.notices.empty());
    EXPECT_EQ(p.pending(), 1u);
    p.end(1, true);
    // The first end removed the entry, so this one finds nothing to report.
    p.end(1, true); // told once only
    EXPECT_EQ(p.notices.size(), 1u);
}

TEST(Downloads, RefusedNameIsCancelledAndFails) {
    Program p;
    EXPECT_FALSE(p.request(1, std::nullopt, ".bashrc"));
    EXPECT_EQ(p.pending(), 1u) << "the page heard started; its end is owed";
    p.end(1, false);
    // The notice has an empty name, not ".bashrc", since there was no destination to take one
    // from.
    EXPECT_EQ(p.notices, (std::vector<std::pair<std::string, std::string>>{{"Download failed", ""}}));
}

TEST(Downloads, ToastScriptEscapesTheName) {
    EXPECT_EQ(quelto::toast_script("Downloaded", "a.pdf", true),
              R"(window.showToast && window.showToast("Downloaded: a.pdf", "success"))");
    // In the raw string "\n" is a backslash and a letter: the line break in the name must arrive
    // escaped, as a real one would break the script's string.
    EXPECT_EQ(quelto::toast_script("Download failed", "r\"e\\p\nort.pdf", false),
              R"(window.showToast && window.showToast("Download failed: r\"e\\p\nort.pdf", "error"))");
    // Markup and U+2028 pass unescaped; both are allowed inside a JavaScript string since ES2019.
    EXPECT_EQ(quelto::toast_script("Downloaded", "</script>\u2028.pdf", true),
              "window.showToast && window.showToast(\"Downloaded: </script>\u2028.pdf\", \"success\")");
}

} // namespace
