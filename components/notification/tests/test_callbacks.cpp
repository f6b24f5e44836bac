#include "notification/callbacks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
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

// A card answer that installs the next answer's callback (a prompt chain does) must not hang
// the main thread. The firing runs on a thread of its own so a hang fails the case.
TEST(CardCallbacks, CallbackMayInstallCallbacksFromInsideFire) {
    std::vector<std::string> got;
    qcard::set_on_action([&](const std::string& id) {
        got.push_back("first " + id);
        qcard::set_on_action([&](const std::string& next) { got.push_back("second " + next); });
    });
    auto done = std::make_shared<std::promise<void>>();
    auto fired = done->get_future();
    std::thread([done] {
        qcard::fire_on_action("a");
        qcard::fire_on_action("b");
        done->set_value();
    }).detach(); // left hanging only when the case fails
    ASSERT_EQ(fired.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a callback that installs a callback deadlocked in fire";
    EXPECT_EQ(got, (std::vector<std::string>{"first a", "second b"}));
    qcard::set_on_action({});
}

} // namespace
