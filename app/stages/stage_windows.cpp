/*
 * Connects the stage logic in qstage to the shell's windows and monitors. ShellDesk looks a window
 * up by its label at every call and keeps no window itself, so one that has gone gives an empty
 * answer or a request without effect. The free functions each build a short-lived desk around the
 * app handle and pass it on with the shared stages. The screen watch posts its desk work to the
 * app, and a destroyed stage window is reported back through on_window_event.
 */
#include "stages/stage_windows.h"

#include <nlohmann/json.hpp>

#include "core/web_app.h"
#include "log/log.h"
#include "shell/ipc.h"

namespace quelto {

namespace {

using Kind = qstage::WindowRequest::Kind;

// A negative width or height becomes 0; cast directly, -1 would turn into 4,294,967,295. The
// position stays signed, since a screen can lie left of or above the origin.
qstage::StageMonitor stage_monitor(const shell::Monitor& m) {
    return {m.name, static_cast<std::uint32_t>(std::max(0, m.width)), static_cast<std::uint32_t>(std::max(0, m.height)),
            m.x, m.y, static_cast<double>(m.scale)};
}

bool is_stage_label(std::string_view label) { return label.starts_with("stage-"); }

} // namespace

qrt::Expected<std::vector<qstage::StageMonitor>, std::string> ShellDesk::monitors() {
    auto listed = m_app.monitors();
    if (!listed) return qrt::unexpected(listed.error());
    std::vector<qstage::StageMonitor> out;
    for (const auto& m : *listed) out.push_back(stage_monitor(m));
    return out;
}

std::optional<qstage::StageMonitor> ShellDesk::primary_monitor() {
    auto primary = m_app.primary_monitor();
    // Two cases end here alike: the question itself failed, or it was answered with no primary
    // monitor.
    if (!primary || !*primary) return std::nullopt;
    return stage_monitor(**primary);
}

std::optional<qstage::StageMonitor> ShellDesk::window_monitor(std::string_view label) {
    auto window = m_app.window(label);
    if (!window) return std::nullopt;
    auto m = window->monitor();
    if (!m) return std::nullopt;
    return stage_monitor(*m);
}

bool ShellDesk::has_window(std::string_view label) { return m_app.window(label) != nullptr; }

std::optional<std::string> ShellDesk::window_url(std::string_view label) {
    auto window = m_app.window(label);
    if (!window) return std::nullopt;
    auto url = window->url();
    // A window without an address yet counts as having none, so callers need not tell an empty
    // text from a missing one.
    if (url.empty()) return std::nullopt;
    return url;
}

void ShellDesk::navigate(std::string_view label, const std::string& url) {
    if (auto window = m_app.window(label)) window->navigate(url);
}

// The returned text is the error, so an empty optional means the window was created. It starts
// hidden and without focus; showing it is left to a later request.
std::optional<std::string> ShellDesk::create_window(const qstage::StageWindowSpec& spec) {
    shell::WindowBuilder b;
    b.label = spec.label;
    b.page = shell::PageSource::remote(spec.url);
    b.title = spec.title;
    b.size = {spec.geometry.width, spec.geometry.height};
    b.position = shell::Position{spec.geometry.x, spec.geometry.y};
    b.decorations = false;
    b.skip_taskbar = true;
    b.skip_pager = true;
    b.focus_on_map = false;
    b.visible = false; // placing it shows it, over its screen
    b.user_agent = m_user_agent;
    auto created = m_app.create_window(std::move(b));
    if (!created.window) return created.error;
    return std::nullopt;
}

// The meaning of a and b depends on the kind: coordinates for position, width and height for size.
// For keep_above only a counts, and 0 switches it off. The other kinds ignore both.
void ShellDesk::request(std::string_view label, qstage::WindowRequest r) {
    auto window = m_app.window(label);
    if (!window) return;
    switch (r.kind) {
    case Kind::leave_fullscreen: window->set_fullscreen(false); break;
    case Kind::enter_fullscreen: window->set_fullscreen(true); break;
    case Kind::keep_above: window->set_keep_above(r.a != 0); break;
    case Kind::position: window->move(r.a, r.b); break;
    case Kind::size: window->resize(r.a, r.b); break;
    case Kind::show: window->show_without_focus(); break;
    case Kind::hide: window->hide(); break;
    case Kind::focus: window->focus(); break;
    case Kind::destroy: window->destroy(); break;
    }
}

void ShellDesk::emit(std::string_view label, std::string_view event, const std::string& payload) {
    if (!m_app.window(label)) return;
    // Parsing with exceptions off marks a malformed payload as discarded, and the event is then
    // dropped instead of throwing into the caller.
    auto json = shell::Json::parse(payload, nullptr, false);
    if (json.is_discarded()) return;
    shell::emit_to(m_app, std::string(label), std::string(event), json);
}

std::string stage_screens_answer(const shell::AppHandle& app, qstage::Stages& stages) {
    ShellDesk desk(app);
    return qstage::stage_screens_json(qstage::stage_screen_list(desk, stages));
}

qstage::Outcome stage_open(const shell::AppHandle& app, qstage::Stages& stages, std::string_view key,
                           std::string_view url, const std::string& user_agent) {
    // The user agent is handed over here because create_window puts it on the window it builds.
    ShellDesk desk(app, user_agent);
    return qstage::open_stage_window(desk, stages, key, url, base_url());
}

qstage::Outcome stage_aside(const shell::AppHandle& app, qstage::Stages& stages, std::string_view key) {
    ShellDesk desk(app);
    return qstage::set_aside(desk, stages, key);
}

void stage_close(const shell::AppHandle& app, qstage::Stages& stages, std::string_view key) {
    ShellDesk desk(app);
    qstage::close_stage(desk, stages, key);
}

std::unique_ptr<qstage::ScreenWatch> StageWindows::start_screen_watch() const {
    const auto& app = m_app;
    using Keys = qstage::ScreenWatchHooks::Keys;
    qstage::ScreenWatchHooks hooks;
    // The hooks hold copies of the app handle and of m_stages, not this object, so they do not
    // depend on how long it lives.
    hooks.probe = [app](qrt::OneShotSender<Keys> reply) {
        // The sender is moved into a shared pointer so that the posted closure can be copied, and
        // so that it can send although its captures are const.
        auto slot = std::make_shared<qrt::OneShotSender<Keys>>(std::move(reply));
        app.post([app, slot] {
            ShellDesk desk(app);
            slot->send(qstage::probe_screen_keys(desk)); // a watcher that stopped waiting drops it
        });
        // Returns as soon as the probe is posted; the keys follow through the reply once the app
        // runs it.
        return true;
    };
    hooks.reposition = [app, stages = m_stages] {
        app.post([app, stages] {
            ShellDesk desk(app);
            qstage::reposition_stage_windows(desk, *stages);
            qlog::debug("quelto_desktop::stage", "screens changed");
        });
    };
    hooks.watch_changes = [app](std::function<void()> changed) { return app.watch_monitors(std::move(changed)); };
    auto watch = qstage::ScreenWatch::start(std::move(hooks));
    qlog::debug("quelto_desktop::stage", "screen watch started");
    return watch;
}

void StageWindows::on_window_event(const shell::WindowEvent& event) const {
    // Only the end of a stage window matters: a destroyed "stage-2" goes on, while a destroyed
    // "main" or any other event of "stage-2" stops here.
    if (event.kind() != shell::WindowEventKind::destroyed || !is_stage_label(event.label())) return;
    ShellDesk desk(m_app);
    qstage::forget_stage_window(desk, *m_stages, event.label());
}

} // namespace quelto
