/*
 * Prepares the main window, the sign-in links and the global shortcuts when the program starts.
 * The settings have to be loaded before build_main_window runs, because the start address is
 * worked out from the onboarding flag and the last path they hold. The window itself opens on the
 * built-in page; the start address reaches it as a script global, next to the language, the error
 * bar and a poller. That poller works only on pages of the service's own origin, where it carries
 * the agenda and finished notes to the native commands.
 */
#include "page/setup.h"

#include <nlohmann/json.hpp>

#include "page/actions.h"
#include "page/downloads.h"
#include "core/app_state.h"
#include "desktop/deep_link.h"
#include "shell/ipc.h"
#include "log/log.h"
#include "page/login.h"
#include "core/names.h"
#include "core/opener.h"
#include "core/paths.h"
#include "core/ui_text.h"

namespace quelto {

namespace {

// The query as the URL standard writes one: controls, blank, quotes, "#", "<" and ">" escaped.
std::string encode_query(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // A percent sign is let through, so a path that is already escaped is not escaped twice.
        // The unsigned type matters for the two digits: byte 0xC3 gives 12 and 3, hence "%C3",
        // where a negative char would index outside the table.
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Quotes, backslashes and control characters come out escaped and the quotes around the text are
// included, so the result can stand in a script as a string literal. The text must be UTF-8, as
// dump throws on anything else.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

} // namespace

void load_settings_file(AppState& state) {
    if (auto path = settings_file_path()) load_settings(state, *path);
}

void build_main_window(const shell::AppHandle& app, AppState& state, std::string_view error_bar,
                       std::shared_ptr<Downloads> downloads) {
    Url base = base_url();
    auto settings = state.settings_state.copy();
    Url start = start_url(base, settings.onboarded, settings.last_path);

    shell::WindowBuilder b;
    b.label = std::string(main_label);
    b.page = shell::PageSource::builtin("index.html");
    b.title = std::string(main_title);
    b.size = {main_width, main_height};
    b.min_size = shell::Size{main_min_width, main_min_height};
    b.user_agent = main_user_agent();
    b.scripts = main_window_scripts(start, ui_language(state), error_bar, service_origin_literal(base));
    b.on_navigation = [](const std::string& url) { return open_login(url); };
    b.on_new_window = [](const std::string& url) { open_link(url); };
    // Both hooks hold the same object, so that an end can be matched with the request noted
    // earlier, and it lives as long as either hook.
    b.on_download = [downloads](const shell::DownloadRequest& request) { return downloads->handle(request); };
    b.on_download_finished = [downloads](const shell::DownloadFinished& end) { downloads->handle_finished(end); };
    auto created = app.create_window(std::move(b));
    if (!created.window) qlog::panic("Failed to setup app: " + created.error);
}

void connect_deep_links(const shell::AppHandle& app, const std::vector<std::string>& args) {
    shell::listen(app, std::string(desktop::deep_link_event),
                  [app](const std::string&, const shell::Json& payload) { on_deep_link(app, payload.dump()); });
    const std::string_view schemes[] = {desktop::deep_link_scheme};
    // A link from the command line is handled directly rather than through the event; one that
    // does not parse is dropped.
    if (auto link = desktop::deep_link_from_args(args, schemes))
        if (auto url = Url::parse(*link)) handle_login_link(app, *url);
    // Two small tools run here; keep them off the main loop.
    app.tasks().spawn_blocking([] {
        // Declared again because the task can run after this function has returned and its own
        // array is gone.
        const std::string_view schemes[] = {desktop::deep_link_scheme};
        desktop::register_url_schemes_or_warn(schemes);
    });
}

std::unique_ptr<desktop::GlobalShortcuts> register_shortcuts(const PageActions& page) {
    auto started = desktop::GlobalShortcuts::start(
        [page](const desktop::ShortcutEvent& event) { page.handle_global_shortcut(event); });
    // Callers must accept a null result. The warning is written twice, once for each shortcut that
    // is not held.
    if (!started) {
        // No X display (a Wayland session without XWayland): neither shortcut can be held.
        for (int i = 0; i < 2; ++i)
            qlog::warn(desktop::shortcut_log_target, desktop::shortcut_register_failed, {{"error", started.error()}});
        return nullptr;
    }
    auto shortcuts = std::move(started.value());
    shortcuts->register_or_warn(shortcut_new_note);
    shortcuts->register_or_warn(shortcut_mute);
    return shortcuts;
}

Url start_url(const Url& base, bool onboarded, const std::optional<std::string>& last_path) {
    if (!onboarded) {
        return base.with_path(welcome_path).with_query("next=" + encode_query(base.path()));
    }
    // A base below the root wins over the remembered page. Paths that is_restorable_path refuses,
    // such as the welcome page, fall through to the base as well.
    if (base.path() == "/" && last_path && is_restorable_path(*last_path)) {
        Url root = base_url().with_path("/").with_query(std::nullopt).with_fragment(std::nullopt);
        // Resolving keeps the query, while the fragment is replaced: "/notes/42?tab=1" ends as
        // /notes/42?tab=1#quelto-resume and "/n#x" as /n#quelto-resume. A path that does not
        // resolve falls through to the base.
        if (auto resumed = root.resolve(*last_path)) return resumed->with_fragment(resume_fragment);
    }
    return base;
}

std::string service_origin_literal(const Url& base) {
    return json_string(base.with_path("/").with_query(std::nullopt).with_fragment(std::nullopt).origin());
}

// The agenda is pulled on load and every 300000 ms (5 minutes), pending notes are checked every
// 30000 ms (30 seconds). The bridge is looked up anew in each round, and a round without it or
// with a failed request ends silently, leaving the work to the next one. The origin test comes
// first because the fetch addresses are relative and would otherwise go to whatever site is open.
std::string poller_script(std::string_view origin_literal) {
    std::string script = R"JS((function () {
  if (location.origin !== ORIGIN) return;
  function bridge() { return window.__QUELTO_IPC__; }
  function pullAgenda() {
    var ipc = bridge();
    if (!ipc) return;
    fetch("/desktop/agenda/", { credentials: "same-origin", headers: { "Accept": "application/json" } })
      .then(function (r) { if (!r.ok) throw new Error("agenda"); return r.json(); })
      .then(function (d) {
        return ipc.invoke("app_set_agenda", {
          events: d.events === undefined ? [] : d.events,
          calendars: d.calendars === undefined ? 0 : d.calendars
        });
      })
      .catch(function () {});
  }
  function checkNotes() {
    var ipc = bridge();
    if (!ipc) return;
    Promise.resolve()
      .then(function () { return ipc.invoke("app_pending_notes", {}); })
      .then(function (ids) {
        if (!ids || !ids.length) return;
        return fetch("/desktop/notes/?ids=" + encodeURIComponent(ids.join(",")), { credentials: "same-origin" })
          .then(function (r) { return r.json(); })
          .then(function (d) {
            var notes = d.notes === undefined ? [] : d.notes;
            for (var i = 0; i < notes.length; i++) {
              var n = notes[i];
              if (n && n.ready) ipc.invoke("app_note_ready", { id: n.id, title: n.title, path: n.url }).catch(function () {});
            }
          });
      })
      .catch(function () {});
  }
  window.addEventListener("load", pullAgenda);
  setInterval(pullAgenda, 300000);
  setInterval(checkNotes, 30000);
})();)JS";
    // Only the first match is replaced, and the search is case-sensitive, so "location.origin" is
    // passed over. The word must stay in the script exactly once; 6 is its length.
    auto at = script.find("ORIGIN");
    script.replace(at, 6, origin_literal);
    return script;
}

std::vector<std::string> main_window_scripts(const Url& start, std::string_view lang, std::string_view error_bar,
                                             std::string_view origin_literal) {
    // The address and the language are quoted here, but origin_literal must arrive as a finished
    // JSON string. The globals come first so that the scripts after them can read them.
    return {"window.__QUELTO_TARGET__ = " + json_string(start.str()) + ";",
            "window.__QUELTO_LANG__ = " + json_string(lang) + ";", std::string(error_bar),
            poller_script(origin_literal)};
}

} // namespace quelto
