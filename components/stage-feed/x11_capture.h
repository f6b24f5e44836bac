// The X11 window-capture layer: the list of windows the page may feed, and the picture of one
// window as RGBA. Each X11Connection is one connection to the server named by DISPLAY, for
// one thread at a time; list_shareable_windows opens its own and closes it again.
//
// A window is read whole wherever it is: the connection redirects it (Composite, automatic
// mode) so the server keeps all of its pixels, even the parts over a screen edge or under
// another window; the redirection ends with the connection. A server without Composite
// gives the part of the window on the screen, the rest filled black (a covered part then
// reads as the server gives it: black on Xvfb and Xorg). Pixels come through a shared-memory
// segment kept across captures on a local display, else in a plain GetImage reply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/expected.h"
#include "stage_feed/feed_loop.h"
#include "stage_feed/frame.h"

namespace stage_feed {

// One window the stage feed can capture (the page's record, keys in this order).
struct CaptureWindow {
    std::uint32_t id = 0;
    std::string app;   // the class part of WM_CLASS
    std::string title; // _NET_WM_NAME, else WM_NAME; empty when unreadable
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const CaptureWindow&) const = default;
};

inline constexpr std::uint32_t min_shareable_width = 320;
inline constexpr std::uint32_t min_shareable_height = 200;

class X11Connection {
public:
    // Connects to DISPLAY; fails with a short text naming the display.
    static qrt::Expected<std::unique_ptr<X11Connection>, std::string> open();
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    // The window manager's client windows, bottom-most first, of the screens whose root holds
    // the pointer (`pointer_screens`) or of every screen. A screen without the list adds
    // nothing; a broken connection fails.
    qrt::Expected<std::vector<std::uint32_t>, std::string> client_windows(bool pointer_screens);
    // The whole window at its current size as RGBA with alpha 255, into `into` (its buffer is
    // reused); false when the window cannot be read (unmapped, gone, an X error) or its depth
    // cannot be converted.
    bool capture(std::uint32_t window, Frame& into);
    // How pixels are read: Composite redirection, shared memory.
    bool redirects() const;
    bool shares_memory() const;
    // _NET_WM_PID, when present.
    std::optional<std::uint32_t> process_id(std::uint32_t window);
    // The shareable record of a client window, or nothing when a test leaves it out.
    std::optional<CaptureWindow> shareable(std::uint32_t window, std::uint32_t own_pid);
    // The connection has failed for good.
    bool broken() const;
    const std::string& display() const { return m_display; }

private:
    struct Impl;
    explicit X11Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
    std::string m_display;
};

// The windows the page may feed, sorted by class (bytes) then widest first; fails only when
// the X server cannot be reached. Blocks on the server: never call it on the main thread.
qrt::Expected<std::vector<CaptureWindow>, std::string> list_shareable_windows();

// The feed's windows on X11: one connection, opened at first use and kept across iterations
// (opened again after it broke). A window of this process counts as not listed.
class X11FeedSource final : public FeedSource {
public:
    bool listed(std::uint32_t id) override;
    const Frame* capture(std::uint32_t id) override;

private:
    X11Connection* connection();
    std::unique_ptr<X11Connection> m_connection;
    Frame m_frame; // kept: a window's picture needs no new buffer per capture
};

} // namespace stage_feed
