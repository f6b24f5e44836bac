// Runs one page call through the dispatcher, as the page bridge hands it over from the main
// window on the service's origin, and waits for its answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <nlohmann/json.hpp>

#include "cards/cards.h"
#include "commands/dispatcher.h"
#include "page/recorder_flags.h"
#include "shell/ipc.h"

namespace commands_test {

struct Answer {
    bool taken = false; // the dispatcher knew the command
    bool ok = false;
    std::string text; // the JSON answer, or the failure text
};

// Cards of their own whose windows never open.
inline std::shared_ptr<quelto::Cards> cards_without_windows() {
    return std::make_shared<quelto::Cards>(std::make_shared<qcard::CardComponent>(qcard::CardWindows{}),
                                           std::make_shared<qstage::Stages>());
}

// A dispatcher with the given desktop services (by default hooks that do nothing), the
// autostart entry of this program, and a detection state, cards and recording slot of its own.
inline quelto::Dispatcher dispatcher_with(
    std::shared_ptr<const quelto::DesktopCalls> desktop = std::make_shared<const quelto::DesktopCalls>()) {
    return quelto::Dispatcher(std::move(desktop), std::make_shared<const quelto::Autostart>(),
                              std::make_shared<detect::DetectState>(),
                              std::make_shared<quelto::RecorderFlags>(), cards_without_windows(),
                              std::make_shared<qrec::RecordingSlot>());
}

inline Answer dispatch(const quelto::Dispatcher& dispatcher, const shell::AppHandle& app, const std::string& command,
                       std::variant<shell::Json, std::string> payload) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    Answer a;
    a.taken = dispatcher.dispatch(shell::Call::native(command, std::move(payload), "main", "https://quelto.app/", app,
                                                      [promise](bool ok, std::string text) {
                                                          promise->set_value({ok, std::move(text)});
                                                      }));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return a;
    auto [ok, text] = future.get();
    a.ok = ok;
    a.text = text;
    return a;
}

inline Answer dispatch(const shell::AppHandle& app, const std::string& command,
                       std::variant<shell::Json, std::string> payload) {
    return dispatch(dispatcher_with(), app, command, std::move(payload));
}

inline Answer dispatch(const quelto::Dispatcher& dispatcher, const shell::AppHandle& app, const std::string& command,
                       const char* payload) {
    return dispatch(dispatcher, app, command, shell::Json::parse(payload));
}

inline Answer dispatch(const shell::AppHandle& app, const std::string& command, const char* payload) {
    return dispatch(app, command, shell::Json::parse(payload));
}

} // namespace commands_test
