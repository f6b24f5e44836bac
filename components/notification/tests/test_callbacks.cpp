#include "notification/callbacks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CardCallbacks, SecondInstallReplacesFirstAndEmptySlotSwallows) {
    std::vector<std::string> got;
    qcard::fire_on_footer("nobody listens");
    qcard::set_on_footer([&](const std::string& id) { got.push_back("first " + id); });
    qcard::set_on_footer([&](const std::string& id) { got.push_back("second " + id); });
    qcard::fire_on_footer("a");
    qcard::set_on_option([&](const std::string& id, std::uint32_t i) { got.push_back(id + " " + std::to_string(i)); });
    qcard::fire_on_option("b", 2);
    qcard::fire_on_timed_out("c"); // empty slot
    EXPECT_EQ(got, (std::vector<std::string>{"second a", "b 2"}));
    qcard::set_on_footer({});
    qcard::set_on_option({});
}

} // namespace
