// Test fixture: opens X11 windows with a chosen class, title, size and colour, with or
// without _NET_WM_PID, and repaints them on request.
//
//   quelto_test_windows --window name=a,class=Foo,title=Bar,w=320,h=200,rgb=ff0000[,pid=0] ...
//
// A missing class or title leaves WM_CLASS or the title properties unset. Once every window is
// mapped it prints "window <name> <id>" per window and then "ready". A test repaints a window
// by setting its CARDINAL property _QUELTO_TEST_PAINT: [rgb] fills it, [rgb, x, y] sets one
// pixel. It runs until killed.
#include <xcb/xcb.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What one --window argument asks for. The optionals tell a missing key from an empty value:
// "title=" sets an empty title, while no title key leaves the properties unset.
struct Spec {
    std::string name;
    std::optional<std::string> wm_class, title;
    std::uint16_t w = 400, h = 300;
    std::uint32_t rgb = 0x808080;
    bool pid = true;
};

// What a window should show now. It is kept because the server may discard a window's contents and
// ask for them again with an Expose event, and repaint then redraws from here. A pixel is keyed by
// its x and y, so setting it again replaces its colour.
struct Painted {
    xcb_window_t id = 0;
    std::uint32_t rgb = 0;
    std::map<std::pair<int, int>, std::uint32_t> points;
};

// Splits at commas, then at the first "=" of an item, so "title=a=b" gives the title "a=b", but a
// value can't hold a comma. Unknown keys are ignored, and a number that can't be read throws out
// of main.
Spec parse(const std::string& text) {
    Spec s;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        auto eq = item.find('=');
        std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "name") s.name = value;
        else if (key == "class") s.wm_class = value;
        else if (key == "title") s.title = value;
        else if (key == "w") s.w = static_cast<std::uint16_t>(std::stoi(value));
        else if (key == "h") s.h = static_cast<std::uint16_t>(std::stoi(value));
        else if (key == "rgb") s.rgb = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
        else if (key == "pid") s.pid = value != "0";
    }
    return s;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    // The 0 asks the server to create the atom if it doesn't exist yet. Waiting for the reply
    // costs a round trip, so main looks the atoms up once, before the event loop.
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
}

std::uint32_t pixel_of(xcb_connection_t* c, xcb_colormap_t map, std::uint32_t rgb) {
    // X colour channels have 16 bits. Multiplying by 257 repeats the byte, so 0xff becomes 0xffff
    // and 0x80 becomes 0x8080, and full intensity stays full.
    auto chan = [](std::uint32_t v) { return static_cast<std::uint16_t>(v * 257); };
    auto* r = xcb_alloc_color_reply(
        c, xcb_alloc_color(c, map, chan(rgb >> 16 & 255), chan(rgb >> 8 & 255), chan(rgb & 255)), nullptr);
    std::uint32_t pixel = r ? r->pixel : 0;
    std::free(r);
    return pixel;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<Spec> specs;
    // Arguments are read in pairs. A last flag without a value is dropped, and a pair with another
    // flag is skipped.
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--window") specs.push_back(parse(argv[i + 1]));
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // xcb_connect returns a connection object even when it fails, so the error has to be asked
    // for.
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_atom_t net_wm_name = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING"),
               net_wm_pid = atom(c, "_NET_WM_PID"), paint = atom(c, "_QUELTO_TEST_PAINT");
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);

    std::vector<Painted> windows;
    for (const auto& s : specs) {
        xcb_window_t w = xcb_generate_id(c);
        // The values must follow the order of the mask bits, the back pixel before the event mask.
        // Selecting events at creation means the Expose caused by mapping can't be missed.
        std::uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, s.w, s.h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        if (s.wm_class) {
            // WM_CLASS is two strings, instance and class, each ended by a NUL. For class Foo that
            // makes 12 bytes, and v.size() counts the NULs inside.
            std::string v = "fixture";
            v += '\0';
            v += *s.wm_class;
            v += '\0';
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                static_cast<std::uint32_t>(v.size()), v.data());
        }
        if (s.title) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_wm_name, utf8, 8,
                                static_cast<std::uint32_t>(s.title->size()), s.title->data());
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                static_cast<std::uint32_t>(s.title->size()), s.title->data());
        }
        if (s.pid) {
            std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
        }
        // Mapped only after its properties are set, so a window manager finds them when it first
        // handles the window.
        xcb_map_window(c, w);
        // Added in the order of specs; announce pairs the two vectors by index.
        windows.push_back({w, s.rgb, {}});
    }
    xcb_flush(c);

    // Fills first and then draws the points, which the fill would otherwise cover. All drawing
    // shares one graphics context, so its foreground is set before each request.
    auto repaint = [&](const Painted& p) {
        std::uint32_t fg = pixel_of(c, screen->default_colormap, p.rgb);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &fg);
        // Larger than needed on purpose: the server clips it to the window, so the current size
        // needn't be known.
        xcb_rectangle_t all{0, 0, 65535, 65535};
        xcb_poly_fill_rectangle(c, p.id, gc, 1, &all);
        for (const auto& [xy, rgb] : p.points) {
            std::uint32_t px = pixel_of(c, screen->default_colormap, rgb);
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &px);
            xcb_point_t point{static_cast<std::int16_t>(xy.first), static_cast<std::int16_t>(xy.second)};
            xcb_poly_point(c, XCB_COORD_MODE_ORIGIN, p.id, gc, 1, &point);
        }
        xcb_flush(c);
    };

    // Ready once every window has been exposed, so it is mapped and painted.
    std::map<xcb_window_t, bool> exposed;
    bool announced = false;
    auto announce = [&] {
        // Entries in exposed are distinct windows, so the sizes match once each has been painted.
        // Later exposures find announced set and print nothing.
        if (announced || exposed.size() < windows.size()) return;
        for (std::size_t i = 0; i < windows.size(); ++i)
            std::printf("window %s %u\n", specs[i].name.c_str(), windows[i].id);
        std::printf("ready\n");
        // stdout is usually block-buffered when it is a pipe, so without the flush a waiting test
        // would not see the lines.
        std::fflush(stdout);
        announced = true;
    };
    // With no windows there is no Expose to wait for, and this call prints "ready" at once.
    announce();
    // The wait returns null when the connection breaks, which ends the loop.
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(e, &std::free);
        // The top bit only marks events sent by another client with SendEvent.
        switch (e->response_type & 0x7f) {
        case XCB_EXPOSE: {
            auto* ex = reinterpret_cast<xcb_expose_event_t*>(e);
            // count tells how many Expose events of the same series still follow. Painting at 0
            // redraws the whole window once per series.
            for (auto& p : windows)
                if (p.id == ex->window && ex->count == 0) {
                    repaint(p);
                    exposed[p.id] = true;
                }
            announce();
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(e);
            if (pn->atom != paint || pn->state != XCB_PROPERTY_NEW_VALUE) break;
            // Reads at most three 32-bit values and leaves the property in place. A property of
            // another type comes back without a value, so v is empty.
            auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, pn->window, paint, XCB_ATOM_CARDINAL, 0, 3), nullptr);
            if (!r) break;
            std::vector<std::uint32_t> v(static_cast<std::uint32_t*>(xcb_get_property_value(r)),
                                         static_cast<std::uint32_t*>(xcb_get_property_value(r)) + r->value_len);
            std::free(r);
            for (auto& p : windows) {
                if (p.id != pn->window) continue;
                // One value drops the pixels set earlier; three keep them and add or replace one.
                // After [ff0000] and then [00ff00, 10, 20], the window is red with a green pixel
                // at 10, 20. Other lengths only repaint what is already stored.
                if (v.size() == 1) {
                    p.rgb = v[0];
                    p.points.clear();
                } else if (v.size() == 3) {
                    p.points[{static_cast<int>(v[1]), static_cast<int>(v[2])}] = v[0];
                }
                repaint(p);
            }
            break;
        }
        default:
            break;
        }
    }
    return 0;
}
