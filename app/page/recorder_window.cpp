/*
 * Opens, places and closes the floating recorder window, and gives the floating-recorder loop its
 * view of the running program. An address must pass recording_page before anything changes; then
 * app_recorder_open resets the dismissal and either reuses the window found under the recorder
 * label or builds one at recorder_position. RecorderWindow::close raises a flag before it closes,
 * so that whoever sees the window go can tell the program's close from the user's. The loop
 * started here shares that flags object, and one cancel token stops both the loop and a question
 * it is still waiting on.
 */
#include "page/recorder_window.h"

#include <cmath>

#include "core/app_state.h"
#include "core/command_texts.h"
#include "detect/detect_state.h"
#include "page/actions.h"
#include "page/floater.h"
#include "core/web_app.h"
#include "runtime/channel.h"

namespace quelto {

namespace {

inline constexpr std::string_view action_pip_open = "pip_open";

// The program's windows and state as the floating recorder sees them.
class ShellFloaterPort final : public FloaterPort {
public:
    // m_app is read from m_page, not from the moved-from parameter, so m_page must stay declared
    // before m_app.
    ShellFloaterPort(PageActions page, RecorderWindow recorder, std::shared_ptr<const detect::DetectState> detect,
                     qrt::CancelToken stop)
        : m_page(std::move(page)), m_app(m_page.app()), m_recorder(std::move(recorder)), m_detect(std::move(detect)),
          m_stop(std::move(stop)) {}

    bool recording() override { return qrec::is_recording(*m_page.recording()); }
    bool floating_recorder() override { return m_page.state().settings_state.lock()->floating_recorder; }
    bool meeting_app_active() override { return m_detect->meeting_app_active(); }
    std::optional<bool> main_focused() override { return ask(main_label, &shell::Window::is_focused); }
    bool recorder_exists() override { return m_app.window(recorder_label) != nullptr; }
    std::optional<bool> recorder_visible() override { return ask(recorder_label, &shell::Window::is_visible); }
    void show_recorder() override {
        if (auto window = m_app.window(recorder_label)) window->show_without_focus();
    }
    void hide_recorder() override {
        if (auto window = m_app.window(recorder_label)) window->hide();
    }
    // Goes through RecorderWindow so that the closing flag is set; closing the window directly
    // would look like the user's own close.
    void close_recorder() override { m_recorder.close(); }
    void ask_page_to_open() override { m_page.send(action_pip_open); }
    std::shared_ptr<void> watch_recording_starts(std::function<void()> wake) override {
        // The guard keeps the slot, and with it the line, until it has stopped listening.
        auto listening = m_page.recording()->turns.watch_starts(std::move(wake));
        // The pointer's deleter owns both objects. Releasing the last copy resets the listener
        // first, and the slot goes only afterwards, with the deleter itself.
        return std::shared_ptr<void>(listening.get(),
                                     [slot = m_page.recording(), listening](void*) mutable { listening.reset(); });
    }

private:
    // Asked on the main thread, so that the answer follows the requests posted before it; the
    // wait ends early when the loop stops (at exit the main thread answers nothing more).
    std::optional<bool> ask(std::string_view label, bool (shell::Window::*question)() const) {
        // Must not be called on the main thread, which would then wait for a task that only it can
        // run.
        auto window = m_app.window(label);
        if (!window) return std::nullopt;
        auto [reply, answer] = qrt::oneshot<bool>();
        // Shared, because the posted task may run after this call has given up waiting and still
        // needs a live sender.
        auto slot = std::make_shared<qrt::OneShotSender<bool>>(std::move(reply));
        m_app.post([window, question, slot] { slot->send(((*window).*question)()); });
        auto got = answer.recv_until(std::chrono::steady_clock::now() + shell::Window::query_deadline, &m_stop);
        // No window, a passed deadline and a stop all give nullopt, so callers must read it as
        // "unknown", not as "no".
        if (!got) return std::nullopt;
        return *got;
    }

    PageActions m_page;
    shell::AppHandle m_app;
    RecorderWindow m_recorder;
    std::shared_ptr<const detect::DetectState> m_detect;
    qrt::CancelToken m_stop;
};

} // namespace

qrt::Expected<Url, std::string> recording_page(std::string_view text, const Url& base) {
    auto url = Url::parse(text);
    if (!url) return qrt::unexpected(std::string(text_bad_url));
    if (!qurl::same_origin(*url, base) || !url->path().starts_with(recordings_prefix))
        return qrt::unexpected(std::string(text_not_recording_page));
    return *url;
}

shell::Position recorder_position(const shell::Monitor& m) {
    // A scale of zero or less counts as 1, which keeps the divisions below finite.
    double s = m.scale > 0 ? m.scale : 1;
    // Clear of panels: the work area when the desktop names one.
    const bool known = m.workarea.width > 0 && m.workarea.height > 0;
    const shell::Monitor::Area area = known ? m.workarea : shell::Monitor::Area{m.x, m.y, m.width, m.height};
    // The area is in device pixels, the window's size and margin in logical ones, so only the area
    // is divided. A 3840x2160 area at 0,0 with scale 2 gives x = 1920 - 360 - 16 = 1544 and y =
    // 1080 - 480 - 16 = 584.
    double x = (area.x + area.width) / s - recorder_width - recorder_margin;
    double y = (area.y + area.height) / s - recorder_height - recorder_margin;
    return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

CommandAnswer app_recorder_open(const shell::AppHandle& app, RecorderFlags& flags, std::string_view text) {
    auto url = recording_page(text, base_url());
    if (!url) return CommandAnswer::failure(url.error());
    // Reset only after the address has passed, so a refused one leaves an earlier dismissal
    // standing.
    flags.dismissed.store(false);
    flags.opened_from_main.store(query_main_window(app));

    if (auto window = app.window(recorder_label)) {
        // Navigating to the address already shown would load the page again and lose what it
        // holds.
        if (window->url() != url->str()) window->navigate(url->str());
        window->show_without_focus();
        return CommandAnswer::null();
    }
    shell::WindowBuilder b;
    b.label = std::string(recorder_label);
    b.page = shell::PageSource::remote(url->str());
    b.title = std::string(recorder_title);
    b.size = {recorder_width, recorder_height};
    b.min_size = shell::Size{recorder_min_width, recorder_min_height};
    // Without a primary monitor the position stays unset and the window is created all the same.
    if (auto primary = app.primary_monitor(); primary && *primary) b.position = recorder_position(**primary);
    b.anchor_bottom_right = true; // the margin is kept from the frame, not from the page
    b.keep_above = true;
    b.sticky = true;
    b.skip_taskbar = true;
    b.focus_on_map = false;
    b.minimizable = false;
    b.maximizable = false;
    b.user_agent = main_user_agent();
    auto created = app.create_window(std::move(b));
    if (!created.window) return CommandAnswer::failure(created.error);
    return CommandAnswer::null();
}

RecorderWindow::RecorderWindow(PageActions page, std::shared_ptr<RecorderFlags> flags)
    : m_page(std::move(page)), m_flags(std::move(flags)) {}

void RecorderWindow::close() const {
    auto window = m_page.app().window(recorder_label);
    if (!window) return;
    // Set before the close, since the window's end may be handled as soon as it is asked for. The
    // early return above matters too: a flag raised with no window to close would stay up and hide
    // the next close by the user.
    m_flags->closing.store(true);
    window->close();
}

std::unique_ptr<Floater> RecorderWindow::start_floater(std::shared_ptr<const detect::DetectState> detect) const {
    // The port and the loop get copies of this one token, so stopping the loop also ends a wait in
    // the port's ask.
    qrt::CancelToken stop;
    return Floater::start(std::make_shared<ShellFloaterPort>(m_page, *this, std::move(detect), stop), m_flags,
                          qrt::steady(), floater_period, stop);
}

} // namespace quelto
