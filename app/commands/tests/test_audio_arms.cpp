// The recording arms through the dispatcher, on the rig's PulseAudio: their bodies answer from
// the blocking pool, in the order the commands were sent.
#include "commands/dispatcher.h"
#include "page/recorder_flags.h"
#include "dispatch_call.h"
#include "core/app_state.h"
#include "core/names.h"
#include "shell/application.h"
#include "shell/ipc.h"
#include "testing/rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Through the dispatcher: two starts and a stop sent back to back answer from the blocking
// pool in the order sent; the second start finished the first, and the stop ends the second,
// so nothing runs afterwards.
TEST(AudioArms, CommandsSentBackToBackRunInTheOrderSent) {
    QUELTO_REQUIRE_PULSE();
    testkit::TempDir data;
    testkit::ScopedEnv env{{{"XDG_DATA_HOME", data.path().string()}}};
    shell::Application app(shell::AppOptions{});
    auto state = std::make_shared<quelto::AppState>();
    app.handle().manage(state);
    auto recording = std::make_shared<qrec::RecordingSlot>();
    const quelto::Dispatcher dispatcher(std::make_shared<quelto::DesktopCalls>(),
                                        std::make_shared<quelto::Autostart>(), std::make_shared<detect::DetectState>(),
                                        std::make_shared<quelto::RecorderFlags>(),
                                        commands_test::cards_without_windows(), recording);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, Json>> answers; // (command, answer or failure text)
    auto send = [&](const std::string& name, Json args) {
        EXPECT_TRUE(dispatcher.dispatch(shell::Call::native(
            name, std::move(args), "main", "https://quelto.app/", app.handle(), [&, name](bool ok, std::string text) {
                std::lock_guard lock(mutex);
                answers.emplace_back(name, ok ? Json::parse(text) : Json(text));
                changed.notify_all();
            })));
    };
    const auto main_thread_before = std::chrono::steady_clock::now();
    send("audio_start", Json::parse(R"({"onFrame":"__CHANNEL__:1","echoControl":false})"));
    send("audio_start", Json::parse(R"({"onFrame":"__CHANNEL__:2","micDevice":"Chosen","echoControl":false})"));
    send("audio_stop", Json::object());
    std::cout << "three commands dispatched in "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - main_thread_before).count()
              << " ms\n";
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return answers.size() == 3; })) << answers.size();
    }
    ASSERT_EQ(answers[0].first, "audio_start");
    ASSERT_EQ(answers[1].first, "audio_start");
    ASSERT_EQ(answers[2].first, "audio_stop");
    EXPECT_EQ(answers[0].second["mic_name"], "TestMic") << answers[0].second;
    EXPECT_EQ(answers[1].second["mic_name"], "Chosen") << answers[1].second;
    const Json& report = answers[2].second;
    ASSERT_TRUE(report.is_object()) << report;
    EXPECT_FALSE(qrec::is_recording(*recording));

    // Two folders; the stop's report is the later start's.
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(data.path() / quelto::app_identifier / "recordings"))
        folders.push_back(entry.path());
    ASSERT_EQ(folders.size(), 2u);
    const fs::path reported = report["backup_dir"].get<std::string>();
    // Folders are named by the second of their start, "-2" and on for a second one that second.
    const auto made = [](const fs::path& folder) {
        const std::string name = folder.filename().string();
        const auto dash = name.find('-');
        return std::pair{std::stoull(name.substr(0, dash)), dash == std::string::npos ? 1 : std::stoi(name.substr(dash + 1))};
    };
    EXPECT_EQ(reported, *std::max_element(folders.begin(), folders.end(),
                                          [&](const fs::path& a, const fs::path& b) { return made(a) < made(b); }));
}

} // namespace
