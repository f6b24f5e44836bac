/*
 * Checks how window positions and sizes are kept in a JSON file: writing and reading back, the
 * exact text written, and what happens with missing, broken or partly wrong files. Reading never
 * reports an error; whatever cannot be used is left out, down to an empty result. Writing gives
 * back a reason when it fails. Each test works in its own temporary folder.
 */
#include "desktop/window_state.h"

#include "testing/rig.h"

#include <gtest/gtest.h>

namespace {

using desktop::WindowGeometry;
using desktop::WindowStates;
namespace fs = std::filesystem;

TEST(WindowStateFile, RoundTripsEveryField) {
    testkit::TempDir dir;
    auto file = dir / "nested" / std::string(desktop::window_state_file_name);
    // Covers values that must survive: a negative x, as on a screen left of the main one, and a
    // zero y. The folder "nested" does not exist yet, so writing has to create it.
    WindowStates states{{"main", {-20, 35, 1280, 840, true}}, {"recorder", {1500, 0, 320, 96, false}}};
    ASSERT_EQ(desktop::write_window_states(file, states), std::nullopt);
    EXPECT_EQ(desktop::read_window_states(file), states);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(WindowStateFile, WritesAReadableJsonObjectKeyedByLabel) {
    WindowStates states{{"main", {1, 2, 3, 4, false}}};
    EXPECT_EQ(desktop::window_states_json(states),
              "{\n  \"main\": {\n    \"x\": 1,\n    \"y\": 2,\n    \"width\": 3,\n    \"height\": 4,\n"
              "    \"maximized\": false\n  }\n}");
}

TEST(WindowStateFile, MissingFileGivesNothing) {
    testkit::TempDir dir;
    EXPECT_TRUE(desktop::read_window_states(dir / "absent.json").empty());
}

struct BrokenCase {
    const char* name;
    const char* text;
};

class BrokenFile : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenFile, GivesNothing) {
    testkit::TempDir dir;
    testkit::write_file(dir / "state.json", GetParam().text);
    EXPECT_TRUE(desktop::read_window_states(dir / "state.json").empty());
}

// "trailing" starts with a complete object, but the document as a whole is not valid JSON and must
// not be taken for an empty one.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenFile,
    ::testing::Values(BrokenCase{"empty", ""}, BrokenCase{"truncated", "{\"main\": {\"x\": 1, \"y\""},
                      BrokenCase{"array", "[1, 2]"}, BrokenCase{"not_json", "\x01\x02garbage"},
                      BrokenCase{"trailing", "{} {}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each bad entry breaks a single rule while the rest of it is sound, so a check that goes missing
// shows up as one extra label. 99999999999 is a whole number but above the int limit of
// 2147483647. The unknown key in "recorder" is ignored and does not cost the entry.
TEST(WindowStateFile, DropsBadEntriesAndKeepsTheRest) {
    testkit::TempDir dir;
    testkit::write_file(dir / "state.json", R"({
      "main": {"x": 10, "y": 20, "width": 800, "height": 600, "maximized": false},
      "no_height": {"x": 10, "y": 20, "width": 800, "maximized": false},
      "zero_width": {"x": 10, "y": 20, "width": 0, "height": 600, "maximized": false},
      "string_x": {"x": "10", "y": 20, "width": 800, "height": 600, "maximized": false},
      "float_y": {"x": 10, "y": 2.5, "width": 800, "height": 600, "maximized": false},
      "huge": {"x": 10, "y": 20, "width": 99999999999, "height": 600, "maximized": false},
      "number_flag": {"x": 10, "y": 20, "width": 800, "height": 600, "maximized": 1},
      "not_object": 5,
      "recorder": {"x": -5, "y": 0, "width": 300, "height": 90, "maximized": true, "extra": "kept out"}
    })");
    WindowStates expected{{"main", {10, 20, 800, 600, false}}, {"recorder", {-5, 0, 300, 90, true}}};
    EXPECT_EQ(desktop::read_window_states(dir / "state.json"), expected);
}

TEST(WindowStateFile, ReplacesAnOlderFileWhole) {
    testkit::TempDir dir;
    auto file = dir / "state.json";
    // The old file is longer than the new text, 4098 bytes, so writing over it without cutting it
    // off would leave a tail that the comparison finds.
    testkit::write_file(file, std::string(4096, ' ') + "{}");
    WindowStates states{{"main", {0, 0, 10, 10, false}}};
    ASSERT_EQ(desktop::write_window_states(file, states), std::nullopt);
    EXPECT_EQ(testkit::read_file(file), desktop::window_states_json(states));
}

TEST(WindowStateFile, FolderThatCannotBeMadeGivesTheReason) {
    // A file where the folder should be fails even for root.
    testkit::TempDir dir;
    testkit::write_file(dir / "blocker", "x");
    auto error = desktop::write_window_states(dir / "blocker" / "state.json", {});
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("blocker"), std::string::npos) << *error;
    // The file in the way must keep its content: a failed write may not remove or replace it.
    EXPECT_EQ(testkit::read_file(dir / "blocker"), "x");
}

} // namespace
