// The clipboard read back by another X client (xclip) while the main loop runs.
#include "desktop/gtk/clipboard.h"
#include "gtk_spin.h"

#include "testing/rig.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

std::string read_back() {
    auto child = testkit::Child::spawn({"xclip", "-o", "-selection", "clipboard"});
    std::optional<int> status;
    // xclip waits for this process to answer: keep the main loop turning meanwhile.
    EXPECT_TRUE(spin_until([&] { return (status = child->wait(0ms)).has_value(); }, 10s));
    EXPECT_EQ(status, 0) << child->err();
    return child->out();
}

class Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_DISPLAY();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
};

TEST_F(Clipboard, TextReadsBackInAnotherProgram) {
    ASSERT_EQ(desktop::set_clipboard_text("Notes: «weekly sync» 🎙"), std::nullopt);
    EXPECT_EQ(read_back(), "Notes: «weekly sync» 🎙");
    // Still owned for a later reader, and a new text replaces the old one.
    EXPECT_EQ(read_back(), "Notes: «weekly sync» 🎙");
    ASSERT_EQ(desktop::set_clipboard_text("second"), std::nullopt);
    EXPECT_EQ(read_back(), "second");
}

TEST_F(Clipboard, EmptyTextIsATextToo) {
    ASSERT_EQ(desktop::set_clipboard_text("before"), std::nullopt);
    ASSERT_EQ(desktop::set_clipboard_text(""), std::nullopt);
    EXPECT_EQ(read_back(), "");
}

} // namespace
