// Cost of one feed iteration on a private 3840x2160 Xvfb with openbox, per stage (list check,
// capture with conversion, thumbnail, cap, encode, Base64, the event's JSON), for a window
// that changes every iteration and for one that does not, at 800x600, 1920x1080 and
// 3840x2160 with text-like and photo-like content. Prints median and p95 in milliseconds with
// the JPEG and Base64 sizes, and beside them a floor measured in the same run on the same
// window: the same work done with plain library calls (xcb_shm_get_image into a segment
// attached once, pixman's bilinear scaling to 64 x 36 and to the capped size, tjCompress2 into a
// buffer sized once, g_base64_encode), with the ratio of the two totals. Run it on all cores
// and pinned to two: taskset -c 0,1 quelto_stage_feed_bench
#include "stage_feed/feed_loop.h"
#include "stage_feed/x11_capture.h"
#include "testing/rig.h"
#include "testing/test_windows.h"

#include <glib.h>
#include <nlohmann/json.hpp>
#include <pixman.h>
#include <sys/shm.h>
#include <turbojpeg.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

using namespace stage_feed;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
    std::vector<double> ms;
    void add(Clock::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
    double at(double q) {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    }
};

// Two pictures (BGRX) that differ everywhere a real change would: text scrolled by a line, or
// a photo-like field at another phase.
std::vector<std::uint8_t> content(std::uint32_t w, std::uint32_t h, bool text, int phase) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    std::mt19937 noise(1234 + phase);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t r, g, b;
            if (text) {
                // Lines of 18 px with glyph-like dark blocks on white, shifted one line per phase.
                std::uint32_t line = (y + phase * 18) / 18, in_line = (y + phase * 18) % 18;
                std::uint32_t glyph = x / 9, in_glyph = x % 9;
                bool ink = in_line > 3 && in_line < 15 && in_glyph > 1 && in_glyph < 7 &&
                           ((glyph * 2654435761u + line * 40503u) >> 13) % 5 != 0 && (x + y * 3 + line) % 3 != 0;
                r = g = b = ink ? 30 : 250;
            } else {
                double fx = double(x) / w, fy = double(y) / h;
                r = std::uint8_t(127 + 100 * std::sin(6 * fx + phase) * std::cos(4 * fy));
                g = std::uint8_t(127 + 90 * std::sin(5 * fy + 2 * fx + phase));
                b = std::uint8_t(127 + 80 * std::cos(7 * fx * fy + phase));
                int n = int(noise() % 17) - 8;
                r = std::uint8_t(std::clamp(r + n, 0, 255));
                g = std::uint8_t(std::clamp(g + n, 0, 255));
                b = std::uint8_t(std::clamp(b + n, 0, 255));
            }
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
            p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
        }
    return px;
}

struct Window {
    xcb_connection_t* c;
    xcb_window_t id;
    xcb_gcontext_t gc;
    std::uint32_t w, h;
};

Window open_window(xcb_connection_t* c, std::uint32_t w, std::uint32_t h) {
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    Window win{c, xcb_generate_id(c), xcb_generate_id(c), w, h};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win.id, screen->root, 0, 0, std::uint16_t(w), std::uint16_t(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const char cls[] = "bench\0Bench";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof cls, cls);
    // No decorations, so a screen-sized window fits the screen (a window partly off it cannot be read).
    auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 15, "_MOTIF_WM_HINTS"), nullptr);
    std::uint32_t hints[5] = {2, 0, 0, 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win.id, a->atom, a->atom, 32, 5, hints);
    std::free(a);
    xcb_create_gc(c, win.gc, win.id, 0, nullptr);
    xcb_map_window(c, win.id);
    xcb_flush(c);
    return win;
}

void show(const Window& win, const std::vector<std::uint8_t>& px) {
    const std::size_t stride = std::size_t(win.w) * 4;
    const std::size_t max_bytes = std::size_t(xcb_get_maximum_request_length(win.c)) * 4 - 64;
    const std::uint32_t rows = std::uint32_t(std::max<std::size_t>(1, max_bytes / stride));
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(win.c)).data;
    for (std::uint32_t y = 0; y < win.h; y += rows) {
        std::uint32_t n = std::min(rows, win.h - y);
        xcb_put_image(win.c, XCB_IMAGE_FORMAT_Z_PIXMAP, win.id, win.gc, std::uint16_t(win.w), std::uint16_t(n), 0,
                      std::int16_t(y), 0, screen->root_depth, std::uint32_t(stride * n), px.data() + stride * y);
    }
    std::free(xcb_get_input_focus_reply(win.c, xcb_get_input_focus(win.c), nullptr)); // drawn
}

// The floor: one iteration's work with plain library calls and buffers made once.
class Floor {
public:
    Floor(xcb_connection_t* c, std::uint32_t w, std::uint32_t h) : m_c(c), m_w(w), m_h(h) {
        m_shmid = shmget(IPC_PRIVATE, std::size_t(w) * h * 4, IPC_CREAT | 0600);
        m_pixels = static_cast<std::uint8_t*>(shmat(m_shmid, nullptr, 0));
        shmctl(m_shmid, IPC_RMID, nullptr);
        m_seg = xcb_generate_id(c);
        xcb_shm_attach(c, m_seg, std::uint32_t(m_shmid), 0);
        Size capped = capped_size(w, h);
        m_cw = capped.width;
        m_ch = capped.height;
        m_scaled.resize(std::size_t(m_cw) * m_ch);
        m_jpeg_size = tjBufSize(int(m_cw), int(m_ch), TJSAMP_444);
        m_jpeg = tjAlloc(int(m_jpeg_size));
        m_tj = tjInitCompress();
    }
    ~Floor() {
        tjDestroy(m_tj);
        tjFree(m_jpeg);
        xcb_shm_detach(m_c, m_seg);
        shmdt(m_pixels);
    }

    // One iteration; the Base64 length.
    std::size_t run(xcb_window_t window) {
        free(xcb_shm_get_image_reply(m_c,
                                     xcb_shm_get_image(m_c, window, 0, 0, std::uint16_t(m_w), std::uint16_t(m_h), ~0u,
                                                       XCB_IMAGE_FORMAT_Z_PIXMAP, m_seg, 0),
                                     nullptr));
        pixman_image_t* src = pixman_image_create_bits(PIXMAN_x8r8g8b8, int(m_w), int(m_h),
                                                       reinterpret_cast<std::uint32_t*>(m_pixels), int(m_w * 4));
        scale(src, m_thumb, thumbnail_width, thumbnail_height);
        const std::uint8_t* encoded = m_pixels;
        if (m_cw != m_w) {
            scale(src, m_scaled.data(), m_cw, m_ch);
            encoded = reinterpret_cast<const std::uint8_t*>(m_scaled.data());
        }
        pixman_image_unref(src);
        unsigned long size = m_jpeg_size;
        tjCompress2(m_tj, encoded, int(m_cw), 0, int(m_ch), TJPF_BGRX, &m_jpeg, &size, TJSAMP_444, jpeg_quality,
                    TJFLAG_NOREALLOC);
        gchar* text = g_base64_encode(m_jpeg, size);
        std::size_t length = std::strlen(text);
        g_free(text);
        return length;
    }

private:
    static void scale(pixman_image_t* src, std::uint32_t* out, std::uint32_t w, std::uint32_t h) {
        pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, int(w), int(h), out, int(w * 4));
        pixman_transform_t t;
        pixman_transform_init_scale(&t, pixman_double_to_fixed(double(pixman_image_get_width(src)) / w),
                                    pixman_double_to_fixed(double(pixman_image_get_height(src)) / h));
        pixman_image_set_transform(src, &t);
        pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
        pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, int(w), int(h));
        pixman_image_unref(dst);
    }

    xcb_connection_t* m_c;
    std::uint32_t m_w, m_h, m_cw = 0, m_ch = 0;
    int m_shmid = -1;
    std::uint8_t* m_pixels = nullptr;
    xcb_shm_seg_t m_seg = 0;
    std::uint32_t m_thumb[thumbnail_width * thumbnail_height];
    std::vector<std::uint32_t> m_scaled;
    unsigned long m_jpeg_size = 0;
    unsigned char* m_jpeg = nullptr;
    tjhandle m_tj = nullptr;
};

} // namespace

int main() {
    testkit::PrivateXvfb server("3840x2160x24");
    if (!server.up()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    testkit::ScopedEnv display(server.env());
    auto wm = testkit::Child::spawn({"openbox", "--sm-disable"}, server.env());
    if (!testkit::wait_until([&] { return testkit::run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos; },
                             std::chrono::seconds(20))) {
        std::fprintf(stderr, "openbox did not start\n");
        return 1;
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    X11FeedSource source;

    // "work" is the floor's share of the iteration (capture to Base64); "total" adds the list
    // check and the event's JSON.
    std::printf("%-10s %-6s %-9s %8s %8s %8s %8s %8s %8s %8s | %8s %8s | %8s %6s | %9s %9s | unchanged %8s\n", "size",
                "kind", "", "list", "capture", "thumb", "cap", "encode", "base64", "emit", "work", "total", "floor",
                "ratio", "jpeg B", "base64 B", "total");
    for (auto [w, h] : {std::pair{800u, 600u}, {1920u, 1080u}, {3840u, 2160u}}) {
        for (bool text : {true, false}) {
            Window win = open_window(c, w, h);
            // A window mapped while the window manager is still starting stays unmanaged: map it again.
            bool managed = false;
            for (int tries = 0; tries < 10 && !managed; ++tries) {
                managed = testkit::wait_until([&] { return source.listed(win.id); }, std::chrono::seconds(2));
                if (!managed) {
                    xcb_unmap_window(c, win.id);
                    xcb_map_window(c, win.id);
                    xcb_flush(c);
                }
            }
            if (!managed) {
                std::fprintf(stderr, "window %u not managed\n", win.id);
                return 1;
            }
            std::vector<std::uint8_t> pictures[2] = {content(w, h, text, 0), content(w, h, text, 1)};
            const int rounds = w >= 3840 ? 20 : 40;
            std::map<std::string, Stats> s;
            Frame scratch;
            JpegEncoder encoder;
            Floor floor(c, w, h);
            std::size_t jpeg_bytes = 0, base64_bytes = 0;
            for (int i = 0; i < rounds + 2; ++i) {
                show(win, pictures[i % 2]);
                auto t0 = Clock::now();
                bool listed = source.listed(win.id);
                auto t1 = Clock::now();
                const Frame* frame = source.capture(win.id);
                auto t2 = Clock::now();
                if (!listed || !frame) {
                    std::fprintf(stderr, "capture failed\n");
                    return 1;
                }
                Thumbnail thumb = make_thumbnail(*frame);
                auto t3 = Clock::now();
                const Frame& capped = cap_width_into(*frame, scratch);
                auto t4 = Clock::now();
                auto encoded = encoder.encode(capped);
                auto t5 = Clock::now();
                std::string text64 = base64(*encoded);
                auto t6 = Clock::now();
                nlohmann::ordered_json payload = nlohmann::ordered_json::object();
                payload["id"] = win.id;
                payload["jpeg"] = std::move(text64);
                payload["width"] = capped.width;
                payload["height"] = capped.height;
                std::string event = payload.dump();
                auto t7 = Clock::now();
                // The floor on the same picture, in the same iteration.
                floor.run(win.id);
                auto t8 = Clock::now();
                if (i < 2) continue; // warm-up
                s["list"].add(t1 - t0);
                s["capture"].add(t2 - t1);
                s["thumb"].add(t3 - t2);
                s["cap"].add(t4 - t3);
                s["encode"].add(t5 - t4);
                s["base64"].add(t6 - t5);
                s["emit"].add(t7 - t6);
                s["total"].add(t7 - t0);
                s["work"].add(t6 - t1);
                s["floor"].add(t8 - t7);
                jpeg_bytes = encoded->size();
                base64_bytes = payload["jpeg"].get_ref<const std::string&>().size();
                (void)thumb;
            }
            // The same picture again: list check, capture and fingerprint only.
            Stats unchanged;
            Thumbnail last = make_thumbnail(*source.capture(win.id));
            for (int i = 0; i < rounds; ++i) {
                auto t0 = Clock::now();
                bool listed = source.listed(win.id);
                const Frame* frame = source.capture(win.id);
                bool same = listed && frame && make_thumbnail(*frame) == last;
                unchanged.add(Clock::now() - t0);
                if (!same) std::fprintf(stderr, "an unchanged window changed\n");
            }
            for (const char* q : {"median", "p95"}) {
                double at = std::string(q) == "median" ? 0.5 : 0.95;
                std::printf("%4ux%-5u %-6s %-9s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f | %8.2f %8.2f | %8.2f %6.2f | "
                            "%9zu %9zu | %18.2f\n",
                            w, h, text ? "text" : "photo", q, s["list"].at(at), s["capture"].at(at), s["thumb"].at(at),
                            s["cap"].at(at), s["encode"].at(at), s["base64"].at(at), s["emit"].at(at),
                            s["work"].at(at), s["total"].at(at), s["floor"].at(at),
                            s["work"].at(at) / s["floor"].at(at), jpeg_bytes, base64_bytes, unchanged.at(at));
            }
            std::fflush(stdout);
            xcb_destroy_window(c, win.id);
            xcb_flush(c);
        }
    }
    xcb_disconnect(c);
    return 0;
}
