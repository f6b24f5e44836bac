/*
 * Reads window pixels and window metadata from an X server over xcb and turns the pixels into
 * tightly packed RGBA frames. Listing opens a temporary connection, walks the client lists on the
 * root windows, filters each id by its properties and sorts the survivors; the feed source instead
 * holds one connection and one frame across calls and reopens the connection once it has broken. A
 * capture measures the window, tries to redirect it through Composite, reads the area through
 * shared memory or GetImage, then converts it by the server's visual and pixel format. Connection
 * state is shared by these steps: the one redirected window and the one shared segment carry over
 * from frame to frame, so pixels in the segment last only until the next read.
 */
#include "stage_feed/x11_capture.h"

#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "detect/unicode_text.h"

namespace stage_feed {
namespace {

// xcb hands out replies from malloc, so they must go back through free, not delete. A failed
// request gives a null reply, which the holder accepts and never frees.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

// The values index both atom_names and Impl::atoms, so a new entry must go at the same position in
// atom_names and before atom_count.
enum Atom : std::size_t { client_list_stacking, wm_state, wm_state_hidden, wm_pid, net_wm_name, utf8_string, atom_count };
constexpr std::array<std::string_view, atom_count> atom_names = {
    "_NET_CLIENT_LIST_STACKING", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING"};

// Classes of the desktop's own furniture, never offered for sharing.
constexpr std::array<std::string_view, 5> excluded_classes = {"Dock", "Window Server", "WindowManager",
                                                              "Control Center", "Notification Center"};

// Enough for any title or class a page would show.
constexpr std::uint32_t text_property_words = 64 * 1024;

// The raw value of a window property. A property the window doesn't have still yields one of
// these, with type XCB_NONE, format 0 and no bytes, so callers must tell that apart from a failed
// request.
struct Property {
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 0;
    std::string bytes;
};

// One colour channel of a masked pixel, with its bits shifted down to start at zero. For the mask
// 0xf800, shift is 11 and max is 31.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;
    std::uint8_t scale(std::uint32_t pixel) const {
        // A zero mask leaves max at 0, which would divide by zero below.
        if (max == 0) return 0;
        std::uint32_t v = (pixel & mask) >> shift;
        if (max == 255) return static_cast<std::uint8_t>(v);
        // Adding half of max rounds to the nearest value. With max 31, v = 16 gives (4080 + 15) /
        // 31 = 132, and v = 31 gives exactly 255.
        return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
    }
    static Channel of(std::uint32_t mask) {
        // countr_zero of 0 is 32, and shifting a 32-bit value by 32 is undefined, so an empty mask
        // takes the default channel.
        if (mask == 0) return {};
        int shift = std::countr_zero(mask);
        return {mask, shift, mask >> shift};
    }
};

// 32-bit little-endian pixels B, G, R, x to R, G, B, 255, four bytes at a time (on a
// little-endian processor).
__attribute__((target_clones("avx2", "default"))) void bgrx_to_rgba(const std::uint8_t* in, std::uint8_t* out,
                                                                    std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t p;
        // memcpy makes the load valid at any alignment, and the loop stays simple enough to
        // vectorise in the AVX2 clone.
        std::memcpy(&p, in + i * 4, 4);
        // Swaps the outer two channels and forces alpha. Bytes 01 02 03 04 load as 0x04030201 and
        // become 0xff010203, stored as 03 02 01 ff.
        const std::uint32_t q = (p >> 16 & 0xffu) | (p & 0xff00u) | (p & 0xffu) << 16 | 0xff000000u;
        std::memcpy(out + i * 4, &q, 4);
    }
}

// The pixels of one read: in the shared segment or in a GetImage reply.
struct Pixels {
    std::uint8_t depth = 0;
    xcb_visualid_t visual = 0;
    // Points into the mapped segment or into `reply` below. In the second case it stays valid when
    // the struct is moved, because the reply itself stays where it is on the heap.
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    Reply<xcb_get_image_reply_t> reply{nullptr, &std::free};
};

// A window's place: its size, and where its top-left corner is on its root window.
struct Placement {
    std::uint32_t width = 0, height = 0;
    std::int32_t x = 0, y = 0;
    std::uint32_t root_width = 0, root_height = 0;
};

} // namespace

// Owns the xcb connection and everything tied to it. Most methods wait for a server reply, so each
// call costs at least one round trip unless cached state answers it.
struct X11Connection::Impl {
    xcb_connection_t* conn = nullptr;
    std::array<xcb_atom_t, atom_count> atoms{};
    bool composite = false;
    xcb_window_t redirected = XCB_NONE; // the window this connection keeps redirected
    // The last window the server refused to redirect, remembered so that capturing it again
    // doesn't repeat a request that fails on every frame.
    xcb_window_t unredirectable = XCB_NONE;
    bool shm = false;
    xcb_shm_seg_t segment = 0;
    std::uint8_t* shared = nullptr; // mapped, `shared_size` bytes, attached as `segment`
    std::size_t shared_size = 0;

    ~Impl() {
        // Must come before the disconnect, because detaching the segment sends a request on the
        // connection.
        release_segment();
        if (conn) xcb_disconnect(conn);
    }

    // A request of an extension the server lacks closes the connection: ask only when present.
    bool has(xcb_extension_t* extension) {
        // The record belongs to the connection's own cache and must not be freed.
        const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn, extension);
        return data && data->present;
    }

    void probe_extensions() {
        if (has(&xcb_composite_id)) {
            // Composite expects a client to announce its version before it makes other requests of
            // the extension, so this is more than a check.
            auto version = own(xcb_composite_query_version_reply(
                conn, xcb_composite_query_version(conn, XCB_COMPOSITE_MAJOR_VERSION, XCB_COMPOSITE_MINOR_VERSION),
                nullptr));
            // Accepts 0.2 and above: 0.2 and 1.0 pass, 0.1 does not.
            composite = version && (version->major_version > 0 || version->minor_version >= 2);
        }
        // Shared memory only over a local socket, with the segment passed as a descriptor:
        // a remote server cannot map our memory.
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        bool local = ::getsockname(xcb_get_file_descriptor(conn), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                     address.ss_family == AF_UNIX;
        if (local && has(&xcb_shm_id)) {
            auto shm_version = own(xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr));
            // Passing a segment as a file descriptor came with MIT-SHM 1.2, so an older server
            // falls back to GetImage even when it is local.
            shm = shm_version && (shm_version->major_version > 1 ||
                                  (shm_version->major_version == 1 && shm_version->minor_version >= 2));
        }
    }

    void release_segment() {
        if (!shared) return;
        // A broken connection can carry no request, but the local mapping still has to be
        // released.
        if (conn && !xcb_connection_has_error(conn)) xcb_shm_detach(conn, segment);
        ::munmap(shared, shared_size);
        shared = nullptr;
        shared_size = 0;
    }

    // A segment of at least `bytes`, kept until a larger one is needed; false turns shared
    // memory off for this connection.
    bool reserve_segment(std::size_t bytes) {
        // Capture sizes its requests by area, so a steady window size reuses the same mapping and
        // a smaller one does too.
        if (shared && shared_size >= bytes) return true;
        release_segment();
        int fd = ::memfd_create("quelto-stage-feed", MFD_CLOEXEC);
        // The assignment is also the return value: shm goes false for good, and later reads skip
        // straight to GetImage.
        if (fd < 0) return shm = false;
        // A new memfd has length zero. Without ftruncate the mapping could succeed, but touching
        // its pages would raise SIGBUS.
        void* mapped = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0
                           ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                           : MAP_FAILED;
        if (mapped == MAP_FAILED) {
            ::close(fd);
            return shm = false;
        }
        segment = xcb_generate_id(conn);
        // xcb closes the descriptor once it is sent.
        xcb_generic_error_t* error = xcb_request_check(conn, xcb_shm_attach_fd_checked(conn, segment, fd, 0));
        if (error) {
            std::free(error);
            ::munmap(mapped, bytes);
            return shm = false;
        }
        // Set only after the attach is accepted, so a non-null `shared` means there is both a
        // mapping to unmap and a segment to detach.
        shared = static_cast<std::uint8_t*>(mapped);
        shared_size = bytes;
        return true;
    }

    // Keeps `window` redirected so its pixels survive being off screen or covered; false when
    // the server will not (no Composite, or it refused this window).
    bool redirect(xcb_window_t window) {
        if (!composite || window == unredirectable) return false;
        if (window == redirected) return true;
        // Automatic redirection gives the window its own off-screen storage while the server keeps
        // painting it to the screen, so the user sees no change.
        xcb_generic_error_t* error = xcb_request_check(
            conn, xcb_composite_redirect_window_checked(conn, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
        if (error) {
            std::free(error);
            unredirectable = window;
            return false;
        }
        // The old window is let go only once the new one is accepted. A refusal therefore leaves
        // the earlier redirection in place.
        if (redirected != XCB_NONE) xcb_composite_unredirect_window(conn, redirected, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        redirected = window;
        return true;
    }

    std::optional<Placement> placement(xcb_window_t window) {
        xcb_generic_error_t* error = nullptr;
        auto geometry = own(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), &error));
        std::free(error);
        if (!geometry) return std::nullopt;
        // Geometry gives a position relative to the parent, which may be a window manager's frame.
        // Translating the window's (0, 0) gives its position on the root whatever the nesting.
        auto at = own(xcb_translate_coordinates_reply(
            conn, xcb_translate_coordinates(conn, window, geometry->root, 0, 0), nullptr));
        if (!at) return std::nullopt;
        Placement p{geometry->width, geometry->height, at->dst_x, at->dst_y, 0, 0};
        for (auto s = xcb_setup_roots_iterator(xcb_get_setup(conn)); s.rem; xcb_screen_next(&s))
            if (s.data->root == geometry->root) {
                p.root_width = s.data->width_in_pixels;
                p.root_height = s.data->height_in_pixels;
            }
        return p;
    }

    // An area of the drawable in ZPixmap format over all planes.
    // `on_screen`: the area lies within the screen (the server reads a redirected window beyond
    // it through GetImage only).
    std::optional<Pixels> read(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint16_t width,
                               std::uint16_t height, std::size_t most_bytes, bool on_screen) {
        Pixels out;
        xcb_generic_error_t* error = nullptr;
        // If the segment can't be reserved, control falls through to GetImage in the same call.
        // Once the shared read has been sent, its failure is final for this call.
        if (on_screen && shm && reserve_segment(most_bytes)) {
            auto reply = own(xcb_shm_get_image_reply(
                conn, xcb_shm_get_image(conn, drawable, x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
                &error));
            std::free(error);
            if (!reply) return std::nullopt;
            out.depth = reply->depth;
            out.visual = reply->visual;
            out.data = shared;
            // The server reports the size, so it is capped at the mapping to keep later reads
            // inside it.
            out.length = std::min<std::size_t>(reply->size, shared_size);
            return out;
        }
        out.reply = own(xcb_get_image_reply(
            conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u), &error));
        std::free(error);
        if (!out.reply) return std::nullopt;
        out.depth = out.reply->depth;
        out.visual = out.reply->visual;
        out.data = xcb_get_image_data(out.reply.get());
        out.length = static_cast<std::size_t>(xcb_get_image_data_length(out.reply.get()));
        return out;
    }

    // `words` limits the value in 32-bit units, and a longer value is cut off there. An empty
    // result means the request failed, for example because the window is gone.
    std::optional<Property> property(xcb_window_t window, xcb_atom_t atom, xcb_atom_t type, std::uint32_t words) {
        xcb_generic_error_t* error = nullptr;
        auto reply = own(xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, atom, type, 0, words), &error));
        std::free(error);
        if (!reply) return std::nullopt;
        const char* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
        return Property{reply->type, reply->format,
                        std::string(value, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())))};
    }

    std::optional<std::pair<std::uint32_t, std::uint32_t>> size_of(xcb_window_t window) {
        xcb_generic_error_t* error = nullptr;
        auto reply = own(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), &error));
        std::free(error);
        if (!reply) return std::nullopt;
        return std::pair<std::uint32_t, std::uint32_t>{reply->width, reply->height};
    }

    static std::vector<std::uint32_t> words(const Property& p) {
        std::vector<std::uint32_t> out;
        // Only format 32 holds 32-bit items. This also turns an absent property, with format 0,
        // into an empty list.
        if (p.format != 32) return out;
        out.resize(p.bytes.size() / 4);
        // Copied because the string's bytes carry no promise of 32-bit alignment.
        std::memcpy(out.data(), p.bytes.data(), out.size() * 4);
        return out;
    }

    // The result points into the setup data owned by the connection, so it must not be freed or
    // kept past the disconnect. An unknown id gives null.
    const xcb_visualtype_t* visual(xcb_visualid_t id) const {
        for (auto s = xcb_setup_roots_iterator(xcb_get_setup(conn)); s.rem; xcb_screen_next(&s))
            for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d))
                for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                    if (v.data->visual_id == id) return v.data;
        return nullptr;
    }

    // The 256 colours of the window's colormap, as RGB.
    std::optional<std::array<std::array<std::uint8_t, 3>, 256>> palette(xcb_window_t window) {
        auto attributes = own(xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr));
        if (!attributes) return std::nullopt;
        std::array<std::uint32_t, 256> pixels;
        // Each index is its own pixel value, so entry i of the answer is the colour of pixel i.
        for (std::uint32_t i = 0; i < 256; ++i) pixels[i] = i;
        auto colors = own(xcb_query_colors_reply(
            conn, xcb_query_colors(conn, attributes->colormap, 256, pixels.data()), nullptr));
        // The server answers with an error if a pixel lies outside the colormap, so a map with
        // fewer than 256 entries gives no palette at all.
        if (!colors || xcb_query_colors_colors_length(colors.get()) != 256) return std::nullopt;
        const xcb_rgb_t* rgb = xcb_query_colors_colors(colors.get());
        std::array<std::array<std::uint8_t, 3>, 256> out;
        // X colours have 16 bits per channel and the high byte is kept: 0xffff becomes 255 and
        // 0x8000 becomes 128.
        for (int i = 0; i < 256; ++i)
            out[i] = {std::uint8_t(rgb[i].red >> 8), std::uint8_t(rgb[i].green >> 8), std::uint8_t(rgb[i].blue >> 8)};
        return out;
    }
};

X11Connection::X11Connection(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
X11Connection::~X11Connection() = default;

qrt::Expected<std::unique_ptr<X11Connection>, std::string> X11Connection::open() {
    const char* name = std::getenv("DISPLAY");
    std::string display = name ? name : "";
    if (display.empty()) return qrt::unexpected(std::string("cannot open the X display: DISPLAY is not set"));
    auto impl = std::make_unique<Impl>();
    impl->conn = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns an object even on failure, and that object still needs xcb_disconnect,
    // which Impl's destructor does on this return.
    if (xcb_connection_has_error(impl->conn))
        return qrt::unexpected("cannot open the X display \"" + display + "\"");
    impl->probe_extensions();
    std::array<xcb_intern_atom_cookie_t, atom_count> cookies;
    // All the requests go out before any reply is awaited, so the atoms cost about one round trip
    // instead of one each. The 0 asks the server to create names it doesn't know yet.
    for (std::size_t i = 0; i < atom_count; ++i)
        cookies[i] = xcb_intern_atom(impl->conn, 0, static_cast<std::uint16_t>(atom_names[i].size()),
                                     atom_names[i].data());
    for (std::size_t i = 0; i < atom_count; ++i) {
        auto reply = own(xcb_intern_atom_reply(impl->conn, cookies[i], nullptr));
        if (!reply) return qrt::unexpected("the connection to the X display \"" + display + "\" broke");
        impl->atoms[i] = reply->atom;
    }
    std::unique_ptr<X11Connection> connection(new X11Connection(std::move(impl)));
    connection->m_display = std::move(display);
    return connection;
}

// An xcb connection error is permanent, so once this is true the object can only be replaced.
bool X11Connection::broken() const { return xcb_connection_has_error(m_impl->conn) != 0; }
bool X11Connection::redirects() const { return m_impl->composite; }
bool X11Connection::shares_memory() const { return m_impl->shm; }

// Gives the ids in the window manager's order, bottom to top, one screen after another. With
// `pointer_screens`, only a screen that currently holds the pointer contributes.
qrt::Expected<std::vector<std::uint32_t>, std::string> X11Connection::client_windows(bool pointer_screens) {
    std::vector<std::uint32_t> out;
    auto* conn = m_impl->conn;
    for (auto s = xcb_setup_roots_iterator(xcb_get_setup(conn)); s.rem; xcb_screen_next(&s)) {
        xcb_window_t root = s.data->root;
        if (pointer_screens) {
            auto pointer = own(xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr));
            if (!pointer || !pointer->same_screen) continue;
        }
        auto list = m_impl->property(root, m_impl->atoms[client_list_stacking], XCB_ATOM_WINDOW, 1u << 20);
        // One unreadable root doesn't spoil the others. A lost connection would look the same
        // here, which is why it is checked after the loop, so an empty list isn't mistaken for
        // success.
        if (!list) continue;
        auto ids = Impl::words(*list);
        out.insert(out.end(), ids.begin(), ids.end());
    }
    if (broken()) return qrt::unexpected("the connection to the X display \"" + m_display + "\" broke");
    return out;
}

std::optional<std::uint32_t> X11Connection::process_id(std::uint32_t window) {
    auto pid = m_impl->property(window, m_impl->atoms[wm_pid], XCB_ATOM_CARDINAL, 1);
    if (!pid) return std::nullopt;
    auto values = Impl::words(*pid);
    // Covers a window that sets no process id, or sets one with another type or format.
    if (values.empty()) return std::nullopt;
    return values[0];
}

// Returns a record only for a window that passes each test. The cheap rejections come first, so
// text is fetched and decoded only for windows that are still candidates.
std::optional<CaptureWindow> X11Connection::shareable(std::uint32_t window, std::uint32_t own_pid) {
    auto state = m_impl->property(window, m_impl->atoms[wm_state], XCB_ATOM_ATOM, 1024);
    // Only a failed request ends here. A window without the state property gives an empty list and
    // goes on as not hidden.
    if (!state) return std::nullopt;
    for (auto atom : Impl::words(*state))
        if (atom == m_impl->atoms[wm_state_hidden]) return std::nullopt;

    auto pid = process_id(window);
    // A window that doesn't state its process can't be told from our own, so it is left out.
    if (!pid || *pid == own_pid) return std::nullopt;

    auto size = m_impl->size_of(window);
    if (!size || size->first < min_shareable_width || size->second < min_shareable_height) return std::nullopt;

    CaptureWindow record;
    record.id = window;
    if (auto wm_class = m_impl->property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, text_property_words)) {
        // "instance\0class\0": the class is the second part.
        std::string_view bytes = wm_class->bytes;
        // For "xterm\0XTerm\0" the first NUL is at 5 and the class becomes "XTerm". Without a NUL,
        // app stays empty and the window is rejected below.
        auto first_nul = bytes.find('\0');
        if (first_nul != std::string_view::npos) {
            std::string_view rest = bytes.substr(first_nul + 1);
            record.app = detect::lossy_utf8(rest.substr(0, rest.find('\0')));
        }
    }
    auto title = m_impl->property(window, m_impl->atoms[net_wm_name], m_impl->atoms[utf8_string], text_property_words);
    // Older clients set only WM_NAME, whose text may be of several types, so any type is accepted.
    // A title that is still empty doesn't reject the window.
    if (!title || title->bytes.empty())
        title = m_impl->property(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, text_property_words);
    if (title) record.title = detect::lossy_utf8(title->bytes);

    if (record.app.empty() ||
        std::find(excluded_classes.begin(), excluded_classes.end(), record.app) != excluded_classes.end())
        return std::nullopt;

    // Read again for the record: a window gone by now is listed with zero sides.
    if (auto now = m_impl->size_of(window)) {
        record.width = now->first;
        record.height = now->second;
    }
    return record;
}

// Fills `into` with a frame of the window's full size. True also covers a window wholly off the
// screen, which comes out black; on false the frame may already be resized or partly written and
// should not be used.
bool X11Connection::capture(std::uint32_t window, Frame& into) {
    auto* conn = m_impl->conn;
    auto place = m_impl->placement(window);
    if (!place || place->width == 0 || place->height == 0) return false;
    const std::uint32_t width = place->width, height = place->height;

    // The area to read, in the window's coordinates: all of it when redirected, else the part
    // on the screen (the server refuses a read that crosses the screen's edge).
    const std::int64_t on_left = std::max<std::int64_t>(0, -std::int64_t(place->x));
    // Signed 64-bit arithmetic keeps negative positions from wrapping. On a 1920-wide root, an
    // 800-wide window at x = -100 is visible from 100 to 800, and at x = 1800 from 0 to 120.
    const std::int64_t on_top = std::max<std::int64_t>(0, -std::int64_t(place->y));
    const std::int64_t on_right = std::min<std::int64_t>(width, std::int64_t(place->root_width) - place->x);
    const std::int64_t on_bottom = std::min<std::int64_t>(height, std::int64_t(place->root_height) - place->y);
    const bool on_screen = on_left == 0 && on_top == 0 && on_right == width && on_bottom == height;
    std::int64_t left = 0, top = 0, right = width, bottom = height;
    // Must precede the read, since it decides whether the parts beyond the screen have pixels to
    // read.
    const bool redirected = m_impl->redirect(window);
    if (!redirected) {
        left = on_left;
        top = on_top;
        right = on_right;
        bottom = on_bottom;
    }
    const bool whole = left == 0 && top == 0 && right == width && bottom == height;
    into.width = width;
    into.height = height;
    // Resizing leaves old pixels in place when the frame is reused. A whole read overwrites each
    // of them, and a partial one is painted black first.
    into.rgba.resize(std::size_t(width) * height * 4);
    if (!whole) {
        // Off the screen reads as black.
        for (std::size_t i = 0; i < into.rgba.size(); i += 4) {
            into.rgba[i] = into.rgba[i + 1] = into.rgba[i + 2] = 0;
            into.rgba[i + 3] = 255;
        }
        // Nothing is visible: a window at x = 2000 on a 1920-wide root gives right = -80. Leaving
        // here also keeps the unsigned sizes below from wrapping.
        if (right <= left || bottom <= top) return true;
    }
    const auto area_width = static_cast<std::uint32_t>(right - left);
    const auto area_height = static_cast<std::uint32_t>(bottom - top);

    const xcb_setup_t* setup = xcb_get_setup(conn);
    // Room for the widest pixel format the server offers.
    std::size_t most_bytes = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        const std::size_t pad = std::max<std::size_t>(8, f.data->scanline_pad);
        // Rows are padded to a multiple of the scanline pad, counted in bits. Three 24-bit pixels
        // with pad 32 take 72 bits, rounded up to 96, so 12 bytes. The floor of 8 avoids dividing
        // by zero.
        const std::size_t stride = (std::size_t(area_width) * f.data->bits_per_pixel + pad - 1) / pad * pad / 8;
        most_bytes = std::max(most_bytes, stride * area_height);
    }
    // An unredirected area was clipped above, so it is on the screen by construction and may use
    // shared memory even if the window itself sticks out.
    auto pixels = m_impl->read(window, static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                               static_cast<std::uint16_t>(area_width), static_cast<std::uint16_t>(area_height),
                               most_bytes, on_screen || !redirected);
    if (!pixels) return false;

    const std::uint8_t depth = pixels->depth;
    // Other depths, such as 30, are refused rather than converted.
    if (depth != 8 && depth != 16 && depth != 24 && depth != 32) return false;
    const xcb_format_t* format = nullptr;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == depth) format = f.data;
    if (!format) return false;
    // Depth counts the meaningful bits and bpp the stored ones, so a depth of 24 often comes with
    // 32 bits per pixel.
    const std::uint32_t bpp = format->bits_per_pixel;
    const std::uint32_t pad = format->scanline_pad;
    // A pad in whole bytes makes the stride exact, and a bpp in whole bytes lets the loop below
    // step by pixel.
    if ((bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) || pad == 0 || pad % 8 != 0) return false;
    const std::size_t stride = (std::size_t(area_width) * bpp + pad - 1) / pad * pad / 8;
    const std::uint8_t* data = pixels->data;
    // Checked before any row is touched, so a short reply can't lead the loops past its end.
    if (pixels->length < stride * area_height) return false;
    const bool lsb = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;

    const xcb_visualtype_t* visual = m_impl->visual(pixels->visual);
    const bool masked = visual && (visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR ||
                                   visual->_class == XCB_VISUAL_CLASS_DIRECT_COLOR);
    std::optional<std::array<std::array<std::uint8_t, 3>, 256>> colours;
    if (!masked) {
        // Without channel masks a pixel is an index into a colormap, and the palette covers only
        // 8-bit indices.
        if (depth != 8) return false;
        colours = m_impl->palette(window);
        if (!colours) return false;
    }

    const std::size_t out_stride = std::size_t(width) * 4;
    // The area's first pixel within the full frame. With left = 100 and top = 0 it is 400 bytes
    // in, and the margin around the area stays black.
    std::uint8_t* origin = into.rgba.data() + out_stride * static_cast<std::size_t>(top) + std::size_t(left) * 4;
    const std::size_t bytes_per_pixel = bpp / 8;

    // The usual layout (32-bit little-endian pixels, 8 bits per channel): bytes B, G, R, x.
    if (masked && bpp == 32 && lsb && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
        visual->blue_mask == 0xff && std::endian::native == std::endian::little) {
        // Input and output rows advance by their own strides: the server's rows may be padded, and
        // the frame's rows are as wide as the window, not the area.
        for (std::uint32_t y = 0; y < area_height; ++y) bgrx_to_rgba(data + stride * y, origin + out_stride * y, area_width);
        return true;
    }

    Channel red, green, blue;
    if (masked) {
        red = Channel::of(visual->red_mask);
        green = Channel::of(visual->green_mask);
        blue = Channel::of(visual->blue_mask);
    }
    for (std::uint32_t y = 0; y < area_height; ++y) {
        const std::uint8_t* row = data + stride * y;
        std::uint8_t* out = origin + out_stride * y;
        for (std::uint32_t x = 0; x < area_width; ++x, out += 4) {
            const std::uint8_t* p = row + x * bytes_per_pixel;
            std::uint32_t pixel = 0;
            // Builds the pixel in the server's byte order, whatever the processor's. Bytes 12 34
            // give 0x3412 when the server is LSB first and 0x1234 otherwise.
            for (std::size_t b = 0; b < bytes_per_pixel; ++b)
                pixel |= std::uint32_t(p[b]) << (8 * (lsb ? b : bytes_per_pixel - 1 - b));
            if (masked) {
                out[0] = red.scale(pixel);
                out[1] = green.scale(pixel);
                out[2] = blue.scale(pixel);
            } else {
                // Keeps the index within the 256 entries even if the pixel is stored in more than
                // 8 bits.
                const auto& c = (*colours)[pixel & 0xff];
                out[0] = c[0];
                out[1] = c[1];
                out[2] = c[2];
            }
            out[3] = 255;
        }
    }
    return true;
}

// Uses a connection of its own, closed on return, so listing doesn't disturb the redirection or
// segment of a running feed.
qrt::Expected<std::vector<CaptureWindow>, std::string> list_shareable_windows() {
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    auto connection = X11Connection::open();
    if (!connection) return qrt::unexpected(connection.error());
    auto ids = (*connection)->client_windows(true);
    if (!ids) return qrt::unexpected(ids.error());
    std::vector<CaptureWindow> out;
    for (auto id : *ids)
        if (auto record = (*connection)->shareable(id, own_pid)) out.push_back(std::move(*record));
    // A connection lost midway makes each remaining window look unshareable. Without this check a
    // cut-off list would pass as complete.
    if ((*connection)->broken())
        return qrt::unexpected("the connection to the X display \"" + (*connection)->display() + "\" broke");
    // Groups by application with the widest window first. Equal widths keep their order from the
    // client list, because the sort is stable.
    std::stable_sort(out.begin(), out.end(), [](const CaptureWindow& a, const CaptureWindow& b) {
        if (a.app != b.app) return a.app < b.app;
        return a.width > b.width;
    });
    return out;
}

// Returns null when no connection can be opened, and the next call tries again. A new connection
// starts with no redirected window and no segment.
X11Connection* X11FeedSource::connection() {
    if (m_connection && m_connection->broken()) m_connection.reset();
    if (!m_connection)
        if (auto opened = X11Connection::open()) m_connection = std::move(*opened);
    return m_connection.get();
}

bool X11FeedSource::listed(std::uint32_t id) {
    auto* x = connection();
    if (!x) return false;
    // Looks on all screens, because the pointer may have moved to another one since the window was
    // chosen.
    auto ids = x->client_windows(false);
    if (!ids || std::find(ids->begin(), ids->end(), id) == ids->end()) return false;
    // The program's own windows are never in the list the page chose from.
    auto pid = x->process_id(id);
    // A window whose process id can't be read passes, since only a match with our own id excludes
    // it.
    return !(pid && *pid == static_cast<std::uint32_t>(::getpid()));
}

// The returned pointer refers to the member frame, so the next capture overwrites what it shows.
// Keeping that frame also lets its buffer be reused while the window size holds.
const Frame* X11FeedSource::capture(std::uint32_t id) {
    auto* x = connection();
    return x && x->capture(id, m_frame) ? &m_frame : nullptr;
}

} // namespace stage_feed
