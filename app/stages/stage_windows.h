// The stage windows in the running program: the stage operations (components/stage) driven by
// the shell, the four stage commands' bodies, the screen watcher with its two main-thread
// steps, and the window-event hook that forgets a stage window destroyed some other way.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/application.h"
#include "stage/desk.h"
#include "stage/screen_watch.h"
#include "stage/stage.h"
#include "stage/stages.h"

namespace quelto {

// The shell as the stage operations see it. Queries from other threads wait for the main
// thread; requests are posted to it in order. `user_agent` is that of new stage windows.
class ShellDesk final : public qstage::StageDesk {
public:
    explicit ShellDesk(shell::AppHandle app, std::string user_agent = {})
        : m_app(std::move(app)), m_user_agent(std::move(user_agent)) {}

    qrt::Expected<std::vector<qstage::StageMonitor>, std::string> monitors() override;
    std::optional<qstage::StageMonitor> primary_monitor() override;
    std::optional<qstage::StageMonitor> window_monitor(std::string_view label) override;
    bool has_window(std::string_view label) override;
    std::optional<std::string> window_url(std::string_view label) override;
    void navigate(std::string_view label, const std::string& url) override;
    std::optional<std::string> create_window(const qstage::StageWindowSpec& spec) override;
    void request(std::string_view label, qstage::WindowRequest request) override;
    void emit(std::string_view label, std::string_view event, const std::string& payload) override;

private:
    shell::AppHandle m_app;
    std::string m_user_agent;
};

// The command bodies. Screens, aside and close run on the main thread; open on a worker.
std::string stage_screens_answer(const shell::AppHandle& app, qstage::Stages& stages);
qstage::Outcome stage_open(const shell::AppHandle& app, qstage::Stages& stages, std::string_view key,
                           std::string_view url, const std::string& user_agent);
qstage::Outcome stage_aside(const shell::AppHandle& app, qstage::Stages& stages, std::string_view key);
void stage_close(const shell::AppHandle& app, qstage::Stages& stages, std::string_view key);

// The stage windows of the running program over the registry the assembly builds them with.
class StageWindows {
public:
    StageWindows(shell::AppHandle app, std::shared_ptr<qstage::Stages> stages)
        : m_app(std::move(app)), m_stages(std::move(stages)) {}

    // The watcher, probing and re-placing on the main thread; stopped when the result goes.
    std::unique_ptr<qstage::ScreenWatch> start_screen_watch() const;
    // For the window-event handler (main thread): a destroyed stage window leaves the registry.
    void on_window_event(const shell::WindowEvent& event) const;

private:
    shell::AppHandle m_app;
    std::shared_ptr<qstage::Stages> m_stages;
};

} // namespace quelto
