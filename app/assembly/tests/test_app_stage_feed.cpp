// The stage feed as the page receives it: the real program on the service's https origin,
// with windows of the test fixture on the rig's Xvfb and openbox. The page lists the windows,
// starts and stops feeds, and reports every "stage-frame" and "stage-frame-gone" it hears.
#include "stage_feed/x11_capture.h"
#include "testing/http_server.h"
#include "testing/page_driver.h"
#include "testing/jpeg_decode.h"
#include "testing/program_env.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"
#include "testing/test_windows.h"
#include "testing/x_requests.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

const std::string exe = QUELTO_DESKTOP_EXE;
const std::string fixture = QUELTO_TEST_WINDOWS;
testkit::ServiceNamespace g_namespace;

// The driver page; each answer notes the frames heard by then. It posts every feed event it
// hears, frames with the page's own count.
const std::string feed_page = testkit::page_driver_html("feed", R"(
  let frames = 0, gones = 0;
  await I.listen("stage-frame", function (e) {
    fetch("/frame?n=" + (++frames), { method: "POST", body: JSON.stringify(e.payload) });
  });
  await I.listen("stage-frame-gone", function (e) {
    fetch("/gone?n=" + (++gones), { method: "POST", body: JSON.stringify(e.payload) });
  });
  note = function () { return "&frames=" + frames; };
)");

struct Rgb {
    double r = 0, g = 0, b = 0;
};

struct Frame {
    json payload;
    std::uint32_t id = 0, width = 0, height = 0;
    Rgb mean;
    bool decoded = false;
};

// The JPEG's size and mean colour, or false when it does not decode.
bool decode(const std::string& jpeg, std::uint32_t& width, std::uint32_t& height, Rgb& mean) {
    testkit::DecodedJpeg d;
    if (!testkit::decode_jpeg(jpeg.data(), jpeg.size(), d)) return false;
    width = d.width;
    height = d.height;
    double sum[3] = {0, 0, 0};
    for (std::size_t i = 0; i < d.rgb.size(); i += 3)
        for (int c = 0; c < 3; ++c) sum[c] += d.rgb[i + c];
    double n = double(width) * height;
    mean = {sum[0] / n, sum[1] / n, sum[2] / n};
    return true;
}

Frame read_frame(const testkit::HttpRequest& request) {
    Frame f;
    f.payload = json::parse(request.body);
    f.id = f.payload.at("id").get<std::uint32_t>();
    f.width = f.payload.at("width").get<std::uint32_t>();
    f.height = f.payload.at("height").get<std::uint32_t>();
    gsize size = 0;
    guchar* bytes = g_base64_decode(f.payload.at("jpeg").get<std::string>().c_str(), &size);
    std::string jpeg(reinterpret_cast<const char*>(bytes), size);
    g_free(bytes);
    std::uint32_t w = 0, h = 0;
    f.decoded = decode(jpeg, w, h, f.mean) && w == f.width && h == f.height;
    return f;
}

bool near(const Rgb& got, std::uint32_t rgb) {
    return std::abs(got.r - (rgb >> 16 & 255)) < 8 && std::abs(got.g - (rgb >> 8 & 255)) < 8 &&
           std::abs(got.b - (rgb & 255)) < 8;
}

// The page's events in the page's own order.
std::vector<testkit::HttpRequest> in_page_order(std::vector<testkit::HttpRequest> requests) {
    std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) {
        return std::stoul(a.query.substr(2)) < std::stoul(b.query.substr(2));
    });
    return requests;
}

class Page {
public:
    explicit Page(testkit::HttpServer& server) : m_server(server), m_driver(server) {
        server.serve("/desktop/welcome/", feed_page);
        server.serve("/frame", "ok", "text/plain");
        server.serve("/gone", "ok", "text/plain");
    }

    // Runs the steps and gives their answers ("ok:<json>" or "err:<text>").
    std::vector<std::string> run(const json& steps) { return m_driver.run(steps.dump(), 60s); }
    bool ready() const { return m_driver.ready(); }

    std::vector<Frame> frames() const {
        std::vector<Frame> out;
        for (const auto& r : in_page_order(m_server.requests_to("/frame"))) out.push_back(read_frame(r));
        return out;
    }
    std::vector<std::string> gones() const {
        std::vector<std::string> out;
        for (const auto& r : in_page_order(m_server.requests_to("/gone"))) out.push_back(r.body);
        return out;
    }
    std::size_t frame_count() const { return m_server.requests_to("/frame").size(); }
    // The frames the page had heard when a command sent after this call was answered: every
    // frame the program sent before it.
    std::size_t frames_heard() {
        run(json::array({json::array({"app_info", json::object()})}));
        return frames_at_last_answer();
    }
    // The frames the page had heard when it posted its latest answer.
    std::size_t frames_at_last_answer() const {
        auto answers = m_driver.answers();
        return answers.empty() ? SIZE_MAX : std::stoul(answers.back().fields.at("frames"));
    }
    bool wait_frames(std::size_t count) const { return m_server.wait_for("/frame", 30s, count).has_value(); }
    bool wait_gones(std::size_t count) const { return m_server.wait_for("/gone", 30s, count).has_value(); }

private:
    testkit::HttpServer& m_server;
    testkit::PageDriver m_driver;
};

json start(std::uint32_t id) { return json::array({json::array({"app_stage_feed_start", {{"id", id}}})}); }

// The window manager's top-most client is `id`.
bool on_top(std::uint32_t id) {
    auto x = stage_feed::X11Connection::open();
    if (!x) return false;
    auto ids = (*x)->client_windows(false);
    return ids && !ids->empty() && ids->back() == id;
}

bool raise(testkit::TestWindows& windows, const std::string& name) {
    return testkit::wait_until(
        [&] {
            windows.raise(name);
            return testkit::wait_until([&] { return on_top(windows.id(name)); }, 1s);
        },
        30s);
}

// The program's own top-level window (its main window).
std::optional<std::uint32_t> main_window_of(pid_t pid) {
    auto x = stage_feed::X11Connection::open();
    if (!x) return std::nullopt;
    auto ids = (*x)->client_windows(false);
    if (!ids) return std::nullopt;
    for (auto id : *ids)
        if ((*x)->process_id(id) == static_cast<std::uint32_t>(pid)) return id;
    return std::nullopt;
}

// Whether a feed thread of the program is running (an ended one leaves even before it is joined).
bool feed_running(pid_t pid) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "stage-feed") return true;
    }
    return false;
}

// The program on the service's origin with its own session bus, and the page it loads.
struct Program {
    testkit::TempDir dir;
    testkit::SessionBus session{dir / "run/bus"};
    testkit::HttpServer server{testkit::service_https_options(g_namespace)};
    Page page{server};
    std::unique_ptr<testkit::Child> child;

    // Starts the program; true once its page is ready for steps.
    bool start() {
        child = testkit::Child::spawn({exe}, testkit::program_env(dir.path(), session,
                                                                  "https://" + std::string(SERVICE_HOST) + "/"));
        return page.ready();
    }
    // Its exit status after SIGTERM (the feed threads are joined at exit).
    std::optional<int> end() {
        child->kill(SIGTERM);
        return child->wait(60s);
    }
};

} // namespace

// Each test: the program's session and page, the pointer out of the windows' way.
class AppStageFeed : public ::testing::Test {
protected:
    void SetUp() override {
        QUELTO_REQUIRE_DISPLAY();
        ASSERT_EQ(g_namespace.error, "");
        ASSERT_TRUE(program.session.up());
        testkit::park_pointer();
    }

    Program program;
    Page& page = program.page;
};

TEST_F(AppStageFeed, ThePageListsWindowsAndReceivesTheirFrames) {
    testkit::TestWindows windows(fixture, {"name=a,class=feeda,title=Window A,w=400,h=300,rgb=3366cc",
                                           "name=b,class=feedb,title=Window B,w=1601,h=900,rgb=20a040"});
    ASSERT_TRUE(windows.ready()) << windows.err();
    testkit::TestWindows closing(fixture, {"name=c,class=feedc,title=Window C,w=400,h=300,rgb=c04020"});
    ASSERT_TRUE(closing.ready()) << closing.err();
    const std::uint32_t a = windows.id("a"), b = windows.id("b"), c = closing.id("c");

    testkit::XRequestLog x;
    ASSERT_EQ(x.error(), "");
    ASSERT_TRUE(program.start()) << program.child->err();
    const auto& child = program.child;
    std::optional<std::uint32_t> main_window;
    ASSERT_TRUE(testkit::wait_until([&] { return (main_window = main_window_of(child->pid())).has_value(); }, 30s));

    // The list: the fixture's windows as records, the program's own window absent.
    auto listed = page.run(json::array({json::array({"app_stage_windows", json::object()})}));
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed[0].rfind("ok:", 0), 0u) << listed[0];
    json list = json::parse(listed[0].substr(3));
    auto record = [&](std::uint32_t id) -> std::string {
        for (const auto& w : list)
            if (w.at("id") == id) return w.dump();
        return "";
    };
    EXPECT_EQ(record(a), R"({"id":)" + std::to_string(a) + R"(,"app":"feeda","title":"Window A","width":400,"height":300})");
    EXPECT_EQ(record(b), R"({"id":)" + std::to_string(b) + R"(,"app":"feedb","title":"Window B","width":1601,"height":900})");
    EXPECT_NE(record(c), "");
    EXPECT_EQ(record(*main_window), "") << "the program's own window is listed";

    // A static window: exactly one frame, in the window's colour.
    ASSERT_TRUE(raise(windows, "a"));
    EXPECT_EQ(page.run(start(a)), std::vector<std::string>{"ok:null"});
    ASSERT_TRUE(page.wait_frames(1)) << child->err();
    // Five more pictures of the unchanged window send nothing.
    ASSERT_TRUE(x.wait_images(a, x.images(a) + 5, 30s));
    EXPECT_EQ(page.frames_heard(), 1u);
    auto frames = page.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload.dump().rfind(R"({"id":)" + std::to_string(a) + R"(,"jpeg":")", 0), 0u);
    EXPECT_EQ(frames[0].id, a);
    EXPECT_EQ(frames[0].width, 400u);
    EXPECT_EQ(frames[0].height, 300u);
    EXPECT_TRUE(frames[0].decoded);
    EXPECT_TRUE(near(frames[0].mean, 0x3366cc)) << frames[0].mean.r << "," << frames[0].mean.g << "," << frames[0].mean.b;

    // A repaint: one more frame in the new colour.
    ASSERT_TRUE(windows.paint("a", 0xe0e020));
    ASSERT_TRUE(page.wait_frames(2));
    frames = page.frames();
    EXPECT_TRUE(near(frames[1].mean, 0xe0e020)) << frames[1].mean.r << "," << frames[1].mean.g << "," << frames[1].mean.b;

    // One pixel a few levels darker moves no byte of the fingerprint: nothing is sent.
    std::uint64_t draws = x.draws(a);
    ASSERT_TRUE(windows.paint_pixel("a", 0xdcdc1c, 200, 150));
    ASSERT_TRUE(x.wait_images_after_drawing(a, draws, 3, 30s));
    EXPECT_EQ(page.frames_heard(), 2u);
    EXPECT_EQ(page.frame_count(), 2u);

    // Start B while A runs: frames for B at the capped size, no "gone" for A.
    ASSERT_TRUE(raise(windows, "b"));
    EXPECT_EQ(page.run(start(b)), std::vector<std::string>{"ok:null"});
    std::size_t after_switch = page.frame_count();
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            for (const auto& f : page.frames())
                if (f.id == b) return true;
            return false;
        },
        30s));
    std::size_t frames_of_a = 0;
    for (const auto& f : page.frames()) {
        if (f.id == a) frames_of_a += 1;
        if (f.id != b) continue;
        EXPECT_EQ(f.width, 1600u);
        EXPECT_EQ(f.height, 899u);
        EXPECT_TRUE(f.decoded);
        EXPECT_TRUE(near(f.mean, 0x20a040)) << f.mean.r << "," << f.mean.g << "," << f.mean.b;
    }
    // Two before the switch, at most one from the iteration that ran during it.
    EXPECT_LE(frames_of_a, 3u) << after_switch << " frames before the switch";

    // After a stop at most the running iteration's frame arrives, whatever the window does.
    EXPECT_EQ(page.run(json::array({json::array({"app_stage_feed_stop", json::object()})})),
              std::vector<std::string>{"ok:null"});
    std::size_t at_stop = page.frames_at_last_answer();
    // Painted until the server is seen drawing it: a single repaint has gone unseen under load.
    draws = x.draws(b);
    ASSERT_TRUE(testkit::wait_until(
        [&] { return windows.paint("b", 0x4040f0) && testkit::wait_until([&] { return x.draws(b) > draws; }, 2s); },
        30s));
    ASSERT_TRUE(testkit::wait_until([&] { return !feed_running(child->pid()); }, 30s));
    EXPECT_LE(page.frames_heard(), at_stop + 1);
    // A stop with no feed running.
    EXPECT_EQ(page.run(json::array({json::array({"app_stage_feed_stop", json::object()})})),
              std::vector<std::string>{"ok:null"});

    // An id no listed window has, then the program's own window: null, then one "gone" each.
    const std::uint32_t unknown = 2147480000u;
    EXPECT_EQ(page.run(start(unknown)), std::vector<std::string>{"ok:null"});
    ASSERT_TRUE(page.wait_gones(1));
    EXPECT_EQ(page.run(start(*main_window)), std::vector<std::string>{"ok:null"});
    ASSERT_TRUE(page.wait_gones(2));

    // Closing the fed window.
    ASSERT_TRUE(raise(closing, "c"));
    std::size_t before_c = page.frame_count();
    EXPECT_EQ(page.run(start(c)), std::vector<std::string>{"ok:null"});
    ASSERT_TRUE(page.wait_frames(before_c + 1));
    closing.close();
    ASSERT_TRUE(page.wait_gones(3));

    // Bad ids fail in the dispatcher and start nothing (a start for 5 would report it gone).
    auto bad = page.run(json::array({json::array({"app_stage_feed_start", {{"id", -1}}}),
                                     json::array({"app_stage_feed_start", {{"id", "5"}}})}));
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_EQ(bad[0], "err:invalid args `id` for command `app_stage_feed_start`: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(bad[1], "err:invalid args `id` for command `app_stage_feed_start`: invalid type: string \"5\", expected u32");
    // A feed that starts later reports its window gone next, and nothing else has been.
    const std::uint32_t marker = unknown + 1;
    EXPECT_EQ(page.run(start(marker)), std::vector<std::string>{"ok:null"});
    ASSERT_TRUE(page.wait_gones(4));
    EXPECT_EQ(page.gones(), (std::vector<std::string>{std::to_string(unknown), std::to_string(*main_window),
                                                      std::to_string(c), std::to_string(marker)}));
    for (const auto& f : page.frames()) EXPECT_NE(f.id, *main_window);

    auto status = program.end();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

// A shared window dragged partly off each edge, covered by another, minimised and restored:
// the page keeps getting frames of the window's size with the window's own pixels (never the
// covering window's, never black parts); moved back fully, or covered, the page hears nothing
// new until the window itself changes.
TEST_F(AppStageFeed, AWindowOverAScreenEdgeKeepsStreaming) {
    testkit::TestWindows windows(fixture, {"name=w,class=edge,title=Edge,w=400,h=300,rgb=3366cc",
                                           "name=cover,class=cover,title=Cover,w=500,h=400,rgb=c04020"});
    ASSERT_TRUE(windows.ready()) << windows.err();
    const std::uint32_t id = windows.id("w");
    testkit::XRequestLog x;
    ASSERT_EQ(x.error(), "");
    ASSERT_TRUE(program.start()) << program.child->err();
    ASSERT_TRUE(raise(windows, "w"));
    EXPECT_EQ(page.run(start(id)), std::vector<std::string>{"ok:null"});
    ASSERT_TRUE(page.wait_frames(1)) << program.child->err();

    std::vector<std::uint32_t> painted{0x3366cc};
    // Paints the window and waits for the page's frame in that colour.
    auto frame_in = [&](std::uint32_t colour) {
        painted.push_back(colour);
        if (!windows.paint("w", colour)) return false;
        return testkit::wait_until(
            [&] {
                auto frames = page.frames();
                return !frames.empty() && near(frames.back().mean, colour);
            },
            30s);
    };
    // A few pictures taken since now, and the page has heard no new frame.
    auto quiet = [&] {
        std::size_t frames = page.frame_count();
        return x.wait_images(id, x.images(id) + 3, 30s) && page.frames_heard() == frames;
    };

    const struct {
        const char* what;
        int x, y;
    } edges[] = {
        {"over the right edge", 1701, 100}, {"over the left edge", -150, 100}, {"over the top edge", 300, -120},
        {"over the bottom edge", 300, 900}, {"over a corner", 1800, 1000},
    };
    std::uint32_t colour = 0x3366cc;
    for (const auto& edge : edges) {
        ASSERT_TRUE(windows.move("w", edge.x, edge.y));
        colour = (colour + 0x305010) & 0xffffff;
        EXPECT_TRUE(frame_in(colour)) << edge.what;
    }
    // Moved back fully: the same picture, so nothing new for the page.
    ASSERT_TRUE(windows.move("w", 300, 200));
    EXPECT_TRUE(quiet()) << "moved back";
    EXPECT_TRUE(frame_in(0xe0e020)) << "back on the screen";

    // Covered: the page keeps the window's own picture, and sees it change underneath.
    ASSERT_TRUE(windows.move("cover", 250, 150));
    ASSERT_TRUE(raise(windows, "cover"));
    EXPECT_TRUE(quiet()) << "covered";
    EXPECT_TRUE(frame_in(0x22aa44)) << "covered";

    // Minimised: no frames, and no "gone" while the window manager keeps listing it; restored,
    // the picture it got meanwhile.
    ASSERT_TRUE(windows.minimise("w"));
    painted.push_back(0x8844ee);
    ASSERT_TRUE(windows.paint("w", 0x8844ee));
    EXPECT_TRUE(quiet()) << "minimised";
    ASSERT_TRUE(windows.restore("w"));
    EXPECT_TRUE(testkit::wait_until([&] { return near(page.frames().back().mean, 0x8844ee); }, 30s)) << "restored";

    for (const auto& f : page.frames()) {
        EXPECT_EQ(f.id, id);
        EXPECT_EQ(f.width, 400u);
        EXPECT_EQ(f.height, 300u);
        EXPECT_TRUE(f.decoded);
        // Every frame is the window in one of its colours: nothing black, nothing of the cover.
        EXPECT_TRUE(std::any_of(painted.begin(), painted.end(), [&](std::uint32_t c) { return near(f.mean, c); }))
            << f.mean.r << "," << f.mean.g << "," << f.mean.b;
    }
    EXPECT_EQ(page.gones(), std::vector<std::string>{});
    auto status = program.end();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

int main(int argc, char** argv) {
    return testkit::run_tests_in_service_namespace(argc, argv, SERVICE_HOST, g_namespace);
}
