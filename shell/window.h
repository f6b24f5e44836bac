// Web-view windows: the builder that describes one, and the thread-safe handle to it.
// Every GTK and WebKit call happens on the main thread; the handle's operations post or
// ask there, so they may be called from any thread. A handle outlives its window safely:
// once the window is gone its operations do nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

namespace detail {
struct WindowImpl;
}

// Where a window starts: a page of the built-in scheme (a path such as "index.html") or
// a remote URL.
struct PageSource {
    enum class Kind { builtin, remote } kind = Kind::builtin;
    std::string target; // the built-in path, or the URL

    static PageSource builtin(std::string path) { return {Kind::builtin, std::move(path)}; }
    static PageSource remote(std::string url) { return {Kind::remote, std::move(url)}; }
};

// A monitor in physical pixels (GDK's geometry times the scale factor); `name` is the model
// ("" when there is none).
struct Monitor {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    int scale = 1;
    bool primary = false;
    // What panels and docks leave free (physical pixels, like the area); empty when unknown.
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
    } workarea;
};

struct Position {
    int x = 0;
    int y = 0;
};

struct Size {
    int width = 0;
    int height = 0;
};

// A download the page started. `id` is this download's own and comes back with its end.
// `destination` is where the shell saves it: the user's download folder and the last part of
// the suggested name, numbered (" (1)", …) so that no file is overwritten; none when the name
// is empty or begins with "." (the download is then cancelled whatever the hook answers).
struct DownloadRequest {
    std::uint64_t id = 0;
    std::string url;
    std::string suggested_name;
    std::optional<std::string> destination;
};

// How that download ended, told once, from its own "finished" or "failed" signal. `ok` is
// WebKit's own success.
struct DownloadFinished {
    std::uint64_t id = 0;
    std::string url;
    std::string path; // empty when it was never given a destination
    bool ok = false;
    std::string error;
};

struct WindowBuilder {
    std::string label;
    PageSource page;
    std::string title;
    Size size{800, 600};
    std::optional<Size> min_size;
    std::optional<Position> position; // centred when absent
    // The position is where the window's bottom-right corner, frame included, goes less the
    // window's size: the window manager adds the frame towards the top left.
    bool anchor_bottom_right = false;
    bool decorations = true;
    bool keep_above = false;
    bool sticky = false;
    bool skip_taskbar = false;
    bool skip_pager = false;
    // false: the window does not take the keyboard focus when shown, nor later, until focus().
    bool focus_on_map = true;
    bool visible = true;
    bool resizable = true;
    // false: the window asks the window manager not to offer minimising (or maximising).
    bool minimizable = true;
    bool maximizable = true;
    std::string user_agent; // WebKit's own when empty
    // Scripts run at document start in the top frame, in this order, on every page load.
    std::vector<std::string> scripts;
    // 32 x 32 RGBA pixels, rows from the top; the application default when empty.
    const std::uint8_t* icon_rgba = nullptr;

    // Return false to refuse a navigation of the top frame or of a sub-frame.
    std::function<bool(const std::string& url)> on_navigation;
    // A page asked for a new window (window.open, target=_blank). The shell never creates
    // one itself; the hook decides what to do with the URL (open it elsewhere, or drop it).
    std::function<void(const std::string& url)> on_new_window;
    // A download is requested (false cancels it), and how it ended. Without on_download the
    // window downloads nothing. Attachments are downloaded even when the view could show them.
    std::function<bool(const DownloadRequest&)> on_download;
    std::function<void(const DownloadFinished&)> on_download_finished;
};

enum class WindowEventKind { close_requested, destroyed, focused, unfocused };

class WindowEvent {
public:
    WindowEvent(std::string label, WindowEventKind kind) : m_label(std::move(label)), m_kind(kind) {}
    const std::string& label() const { return m_label; }
    WindowEventKind kind() const { return m_kind; }
    // Only meaningful for close_requested: the window stays.
    void prevent_close() const { m_prevented = true; }
    bool close_prevented() const { return m_prevented; }

private:
    std::string m_label;
    WindowEventKind m_kind;
    mutable bool m_prevented = false;
};

// Result of a script evaluation: the value as JSON text, or the error text.
struct ScriptResult {
    bool ok = false;
    std::string json;
    std::string error;
};

class Window {
public:
    explicit Window(std::shared_ptr<detail::WindowImpl> impl) : m_impl(std::move(impl)) {}

    const std::string& label() const;

    void show() const; // shows and presents (takes the focus)
    void show_without_focus() const;
    void hide() const;
    void unminimize() const;
    void focus() const;
    void close() const; // as if the user closed it: close handlers may prevent it
    void destroy() const; // no close request; posted to the loop also from the main thread
    void set_fullscreen(bool on) const; // on the monitor that holds the window
    void set_keep_above(bool on) const;
    void move(int x, int y) const;          // logical pixels, the top-left corner
    void resize(int width, int height) const; // logical pixels
    void navigate(const std::string& url) const;
    // Through the web view itself, not the page's script; a web process that stopped answering
    // is ended first, so a page stuck in its script comes back too (ask again if the first
    // reload found the process still counted as answering).
    void reload() const;
    void set_title(const std::string& title) const;
    void evaluate(const std::string& script, std::function<void(const ScriptResult&)> done = {}) const;

    // Blocking queries (answered inline on the main thread, else asked with a deadline).
    bool is_focused() const;
    bool is_visible() const;
    bool is_alive() const;
    std::string url() const;
    // The monitor holding the window: nothing when it is gone, not yet realised, or the main
    // thread did not answer.
    std::optional<Monitor> monitor() const;

    // The web view (WebKitWebView*) and the GTK window, for main-thread code only.
    void* web_view() const;
    void* gtk_window() const;

    static constexpr std::chrono::milliseconds query_deadline{2000};

private:
    std::shared_ptr<detail::WindowImpl> m_impl;
};

} // namespace shell
