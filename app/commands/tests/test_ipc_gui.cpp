// The page bridge in WebKit under Xvfb, from pages on the service's own https origin: the
// test runs in a private mount namespace where a bind-mounted hosts file sends the service
// host to a loopback address of the test's own and a bind-mounted CA bundle trusts a test CA
// made here with openssl. Pages are served over HTTPS on that address, port 443; the program
// is unchanged.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/http_server.h"
#include "testing/rig.h"
#include "testing/service_namespace.h"

#ifndef IPC_DEMO
#error "IPC_DEMO must name the demo executable"
#endif
#ifndef SERVICE_HOST
#error "SERVICE_HOST must name the service host"
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::HttpServer;

// Starts with a non-empty error, so a test that runs before the namespace has been set up is
// skipped instead of reaching for the real service host. It is global because the tests, the
// Service class and main all use it.
testkit::ServiceNamespace g_namespace{"not set up", {}, {}, {}, {}};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would go on. The do and while (0) make it one
// statement. It comes first in a test, before a Service is built from the namespace.
#define REQUIRE_GRANTED_ORIGIN()                                                                     \
    do {                                                                                             \
        QUELTO_REQUIRE_DISPLAY();                                                                    \
        if (!g_namespace.error.empty()) GTEST_SKIP() << "no private namespace: " << g_namespace.error; \
    } while (0)

// The common page harness: t(promise) gives {ok: value} or {err: text}; report(name, data)
// posts a result; have(name) waits until the server holds that result; done() ends the demo.
const std::string harness = R"(<!doctype html><meta charset="utf-8"><script>
const I = window.__QUELTO_IPC__;
function t(p) { return p.then(v => ({ok: v}), e => ({err: String(e)})); }
function report(name, data) { return fetch('/result/' + name, {method: 'POST', body: JSON.stringify(data)}); }
async function have(name) { for (;;) { const r = await fetch('/have/' + name); if ((await r.text()) === 'yes') return; await new Promise(r => setTimeout(r, 50)); } }
function done() { return I.invoke('demo_done', {code: 0}); }
function sleep(ms) { return new Promise(r => setTimeout(r, ms)); }
// Resolves once the window has received `event`: every event sent to it before has arrived.
async function marker(event, send) {
  let seen;
  const arrived = new Promise(r => seen = r);
  const unlisten = await I.listen(event, seen);
  await send();
  await Promise.race([arrived, sleep(30000)]);
  await unlisten();
}
</script>)";

// What pages post to /result/NAME on one server (and /have/NAME asks for).
class Results {
public:
    // Adds the two routes that the page harness relies on. A result posted again under the same
    // name replaces the earlier one, so pages that report repeatedly number their names.
    void attach(HttpServer& server) {
        server.handle("/result/*", [this](const testkit::HttpRequest& r) {
            {
                // The inner block gives up the lock before the notification, so a waiter that
                // wakes does not run straight into a held mutex.
                std::lock_guard lock(m_mutex);
                // Cuts the 8 characters of "/result/" off the path, so a post to /result/t1 is
                // stored as t1. The body is kept as text and parsed only when a test reads it.
                m_results[r.path.substr(8)] = r.body;
            }
            m_cv.notify_all();
            return testkit::HttpResponse{200, "text/plain", "ok", {}};
        });
        // Answers at once with yes or no instead of waiting; the harness asks again every 50 ms
        // until it gets a yes. The 6 cut characters are "/have/".
        server.handle("/have/*", [this](const testkit::HttpRequest& r) {
            std::lock_guard lock(m_mutex);
            return testkit::HttpResponse{200, "text/plain", m_results.count(r.path.substr(6)) ? "yes" : "no", {}};
        });
    }
    // Gives a null value for a name that was not posted, so a test can tell that a page never got
    // as far as reporting. A body that is not JSON makes the parse throw.
    json get(const std::string& name) {
        std::lock_guard lock(m_mutex);
        auto it = m_results.find(name);
        return it == m_results.end() ? json() : json::parse(it->second);
    }
    // The results whose names begin with `prefix`, in name order.
    std::vector<json> with_prefix(const std::string& prefix) {
        std::lock_guard lock(m_mutex);
        std::vector<json> out;
        for (const auto& [name, body] : m_results)
            if (name.rfind(prefix, 0) == 0) out.push_back(json::parse(body));
        return out;
    }
    // Takes the mutex through with_prefix, so it must not be called with the mutex held, which is
    // why wait_count does its own counting.
    std::size_t count(const std::string& prefix) { return with_prefix(prefix).size(); }
    // Waits until at least n results have names beginning with prefix. It returns false when the
    // time runs out first, and true at once if they are there already.
    bool wait_count(const std::string& prefix, std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            std::size_t found = 0;
            // A search with rfind from position 0 can match only at the start, so this tests the
            // beginning of the name; each match adds 1.
            for (const auto& [name, _] : m_results) found += name.rfind(prefix, 0) == 0;
            return found >= n;
        });
    }

private:
    // Guards m_results, which the request handlers fill while the test or another handler reads
    // it.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // An ordered map, which with_prefix needs to return its results in name order.
    std::map<std::string, std::string> m_results;
};

// The HTTPS server that plays the service host, with the results its pages post. It reads
// g_namespace when built, so a test makes one only after REQUIRE_GRANTED_ORIGIN has passed.
class Service {
public:
    Service() {
        m_server = std::make_unique<HttpServer>(testkit::service_https_options(g_namespace));
        // The routes are added before a test can register a page, so every page finds /result and
        // /have working.
        m_results.attach(*m_server);
    }
    // The harness goes first because the script uses its functions while it is being parsed. The
    // script is pasted into a script element, so its text must not contain a closing script tag.
    void page(const std::string& path, const std::string& script) {
        m_server->serve(path, harness + "<body><script>" + script + "</script>");
    }
    HttpServer& server() { return *m_server; }
    Results& results() { return m_results; }
    json result(const std::string& name) { return m_results.get(name); }

private:
    std::unique_ptr<HttpServer> m_server;
    Results m_results;
};

using testkit::lines_with;

// The drops the demo logged as page_outbox_dropped lines (LOG ... dropped=N) for streams of
// the given kind ("channel" or "event").
std::uint64_t logged_drops(const std::string& out, const std::string& kind) {
    // One stream may be logged more than once, so the counts of all matching lines are added up.
    std::uint64_t sum = 0;
    for (const auto& line : lines_with(out, "LOG page_outbox_dropped ")) {
        // The leading space and the equals sign make this match the whole field name, so a line
        // for a channel is not counted as one for an event.
        if (line.find(" " + kind + "=") == std::string::npos) continue;
        auto at = line.find(" dropped=");
        // Skips the 9 characters of " dropped="; stoull then reads the digits and stops at
        // whatever follows them. A line without this field adds nothing.
        if (at != std::string::npos) sum += std::stoull(line.substr(at + 9));
    }
    return sum;
}

// Names the host with no port, so the page has the https origin of the service on port 443.
std::string url(const std::string& path) { return "https://" + std::string(SERVICE_HOST) + path; }

// Starts the demo with one LABEL=URL argument for each window and returns only when it has exited.
// A page therefore has to call done() at the end, or the run does not finish by itself.
testkit::CommandResult demo(const std::vector<std::string>& windows) {
    std::vector<std::string> argv{IPC_DEMO};
    argv.insert(argv.end(), windows.begin(), windows.end());
    return testkit::run(argv);
}

// One page goes through the kinds of traffic the bridge carries, collects every outcome in one
// object and posts it. The checks all run after the program has ended.
TEST(PageBridge, PayloadsWorkerAnswersChannelsAndFrames) {
    REQUIRE_GRANTED_ORIGIN();
    Service s;
    // Served without the harness, as the frame is only meant to look at what it was given. It
    // tells its parent the types of the bridge and of the raw handler; the target '*' is needed
    // because the parent has another origin.
    s.server().serve("/frame.html", "<script>const h = window.webkit && window.webkit.messageHandlers;"
                                    "parent.postMessage({ipc: typeof window.__QUELTO_IPC__, "
                                    "handler: typeof (h && h.__quelto_ipc)}, '*');</script>");
    // The frame is loaded by address instead of by host name. That makes it another origin
    // although the same server answers it.
    s.page("/t1.html", R"(
      addEventListener('load', async () => {
        const r = {};
        r.json = await t(I.invoke('demo_echo', {a: 1, b: 'x', c: [true, null]}));
        r.bytes = await t(I.invoke('demo_echo', new Uint8Array([1, 2, 3, 250])));
        r.worker = await t(I.invoke('demo_worker'));
        r.dispatcher = await t(I.invoke('audio_room_volume', {volume: 0.3}));
        r.invalid = await t(I.invoke('app_copy_text', {}));
        r.unknownShell = await t(I.invoke('plugin:window|is_maximized'));
        r.notifications = await t(I.invoke('plugin:notification|is_permission_granted'));
        r.channelText = String(new I.Channel());
        // 1,000 binary frames of 7,680 bytes in one burst. A page that falls more than the
        // channel's bound behind loses the oldest: whatever arrives is intact and in order,
        // and the newest always arrives.
        let got = 0, bad = 0, last = -1, disorder = 0;
        const finished = new Promise(resolve => {
          const ch = new I.Channel(frame => {
            const n = frame[0] | frame[1] << 8 | frame[2] << 16 | frame[3] << 24;
            if (!(frame instanceof Uint8Array) || frame.length !== 7680) bad++;
            else for (let j = 4; j < frame.length; j += 97) if (frame[j] !== ((n * 31 + j) & 255)) { bad++; break; }
            if (n <= last) disorder++;
            last = n;
            got++;
            if (n === 999) resolve();
          });
          r.frames = I.invoke('demo_frames', {onFrame: ch, count: 1000, size: 7680, numbered: true});
        });
        r.frames = await t(r.frames);
        await finished;
        r.received = got; r.bad = bad; r.last = last; r.disorder = disorder;
        // Neither the page nor a frame of another origin can post to the handler directly; the
        // frame gets no bridge either.
        r.pageHandler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__quelto_ipc);
        r.iframe = await new Promise(resolve => {
          addEventListener('message', e => resolve(e.data));
          const f = document.createElement('iframe');
          f.src = 'https://)" + g_namespace.address + R"(/frame.html';
          document.body.appendChild(f);
        });
        await report('t1', r);
        await done();
      });)");
    auto result = demo({"main=" + url("/t1.html")});
    // Adds the program's whole output to any failure below, which is often the only hint when a
    // page did not report.
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    auto r = s.result("t1");
    // Stops here if the page never reported, since the checks below read fields of the object.
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["json"], json::parse(R"({"ok":{"a":1,"b":"x","c":[true,null]}})"));
    // Four bytes went out as binary data: 1 + 2 + 3 + 250 = 256. A sum kept in a single byte would
    // show 0.
    EXPECT_EQ(r["bytes"], json::parse(R"({"ok":{"bytes":4,"sum":256}})"));
    // The answer was computed off the main thread and still reached the page's promise.
    EXPECT_EQ(r["worker"], json::parse(R"({"ok":{"main":false}})"));
    // A success whose value is false, not a failure; a failure would have come back under err.
    EXPECT_EQ(r["dispatcher"], json::parse(R"({"ok":false})"));
    EXPECT_EQ(r["invalid"]["err"],
              "invalid args `text` for command `app_copy_text`: command app_copy_text missing required key text");
    // A command of the shell that is not granted is refused by its full name, while the
    // notification command in the next check is granted and answered.
    EXPECT_EQ(r["unknownShell"]["err"], "Command plugin:window|is_maximized not allowed by ACL");
    EXPECT_EQ(r["notifications"], json::parse(R"({"ok":true})"));
    // A channel turns into its reference text when made a string, which is the form the native
    // side parses.
    EXPECT_TRUE(r["channelText"].get<std::string>().starts_with("__CHANNEL__:"));
    // Counts what the command sent, not what arrived; the page counts its arrivals itself.
    EXPECT_EQ(r["frames"]["ok"]["sent"], 1000);
    // Each frame starts with its number in four bytes, lowest first, and byte j after them is
    // (number * 31 + j) & 255. For frame 2, byte 100 is 62 + 100 = 162. The page samples every
    // 97th byte, and a wrong byte, length or type counts as bad.
    EXPECT_EQ(r["bad"], 0);
    // Counts frames whose number is not higher than the one before, which catches repeated frames
    // as well as swapped ones. Gaps are allowed.
    EXPECT_EQ(r["disorder"], 0);
    // The newest frame must arrive even when older ones were dropped; the page waits for it before
    // it reports.
    EXPECT_EQ(r["last"], 999);
    // Nothing is lost without being counted, and no more than the bound allows.
    int received = r["received"].get<int>();
    RecordProperty("burst_frames_received", received);
    EXPECT_GE(received, 256);
    // Every frame that did not arrive has to appear in the log. If 900 were received, the dropped
    // counts must add up to 100.
    EXPECT_EQ(received + static_cast<int>(logged_drops(result.out, "channel")), 1000) << "received " << received;
    // The page has the bridge object but cannot reach the message handler underneath it, so its
    // calls have to go through the bridge.
    EXPECT_EQ(r["pageHandler"], "undefined");
    EXPECT_EQ(r["iframe"]["ipc"], "undefined");
    EXPECT_EQ(r["iframe"]["handler"], "undefined");
}

// Large arguments are read off the main thread; calls sent behind them, large or small, JSON,
// bytes or the shell's own, still run in the order the page sent them.
TEST(PageBridge, CallsBehindALargeOneKeepTheirOrder) {
    REQUIRE_GRANTED_ORIGIN();
    Service s;
    // The large object has 20,000 keys and is sent twice, with small calls between, so a small
    // call has every chance to overtake it. Each answer adds its mark when it arrives, and no call
    // waits for an earlier answer.
    s.page("/order.html", R"(
      addEventListener('load', async () => {
        const r = {}, order = [];
        const big = {}; for (let i = 0; i < 20000; i++) big['k' + i] = i;
        const calls = [
          I.invoke('demo_echo', big).then(v => { order.push('big'); return Object.keys(v).length; }),
          I.invoke('demo_echo', {n: 1}).then(v => order.push('small' + v.n)),
          I.invoke('demo_echo', new Uint8Array(100000).fill(1)).then(v => order.push('bytes' + v.sum)),
          I.invoke('plugin:notification|is_permission_granted').then(v => order.push('shell' + v)),
          I.invoke('demo_echo', big).then(v => { order.push('big'); return Object.keys(v).length; }),
          I.invoke('demo_echo', {n: 2}).then(v => order.push('small' + v.n)),
        ];
        const answers = await Promise.all(calls);
        r.order = order;
        r.keys = [answers[0], answers[4]];
        r.after = await t(I.invoke('demo_echo', {n: 3}));
        await report('order', r);
        await done();
      });)");
    auto result = demo({"main=" + url("/order.html")});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    auto r = s.result("order");
    ASSERT_FALSE(r.is_null());
    // Exactly the sending order. The bytes entry holds the sum of 100,000 ones, and "shelltrue" is
    // the word shell joined to the answer true.
    EXPECT_EQ(r["order"], json::parse(R"(["big","small1","bytes100000","shelltrue","big","small2"])"));
    // Both large objects came back with all their keys, so neither was cut short on its way.
    EXPECT_EQ(r["keys"], json::parse("[20000,20000]"));
    // A call made after the whole batch is still answered, so the queue behind the large calls has
    // been released.
    EXPECT_EQ(r["after"], json::parse(R"({"ok":{"n":3}})"));
}

// A window that cannot open (its label is taken) is reported, and the run ends with 3.
TEST(PageBridge, AWindowThatCannotOpenEndsTheRun) {
    REQUIRE_GRANTED_ORIGIN();
    Service s;
    // An empty page that never calls done(), so the run can only end because the second window
    // failed.
    s.page("/idle.html", "");
    auto result = demo({"main=" + url("/idle.html"), "main=" + url("/idle.html")});
    EXPECT_EQ(result.status, 3) << result.out << result.err;
    // Comparing the whole list also shows that the error was reported once and no other error came
    // with it.
    EXPECT_EQ(lines_with(result.out, "ERROR "), std::vector<std::string>{"ERROR a window labelled main exists already"})
        << result.out;
    EXPECT_EQ(lines_with(result.out, "EXIT "), std::vector<std::string>{"EXIT code=3"}) << result.out;
}

// Three windows make the same five calls from the same origin, so any difference in the answers
// comes from the window label alone.
TEST(PageBridge, RefusalsByWindowLabel) {
    REQUIRE_GRANTED_ORIGIN();
    Service s;
    // Every call goes through t(), which turns a refusal into a value under err. One refused call
    // therefore does not stop the calls after it.
    const std::string probe = R"(
      async function probe() {
        return {
          room: await t(I.invoke('audio_room_available')),
          pin: await t(I.invoke('app_recorder_pin', {pinned: true})),
          dev: await t(I.invoke('dev_log', {message: 'x'})),
          listen: await t(I.listen('ping', () => {}).then(unlisten => typeof unlisten)),
          maximize: await t(I.invoke('plugin:window|internal_toggle_maximize')),
        };
      })";
    s.page("/rec.html", probe + "addEventListener('load', async () => report('recorder', await probe()));");
    s.page("/stage.html", probe + "addEventListener('load', async () => report('stage', await probe()));");
    // done() ends the program and with it all windows, so the main page first waits for the
    // reports of the other two.
    s.page("/main.html", probe + R"(addEventListener('load', async () => {
        const r = await probe();
        await have('recorder'); await have('stage');
        await report('main', r); await done(); });)");
    auto result = demo({"recorder=" + url("/rec.html"), "stage-x=" + url("/stage.html"), "main=" + url("/main.html")});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    // Builds the exact value that t() gives for a refused command. The comparison then covers the
    // command named in the text too.
    auto refused = [](const char* key) { return json{{"err", std::string("Command ") + key + " not allowed by ACL"}}; };
    // Reached the dispatcher: whatever the body answers, it is no refusal.
    auto reached = [](const json& answer) {
        // A granted command may still fail in its body, so this accepts a success or any error
        // that is not a refusal.
        return answer.contains("ok") || !answer["err"].get<std::string>().ends_with(" not allowed by ACL");
    };
    auto main = s.result("main"), recorder = s.result("recorder"), stage = s.result("stage");
    EXPECT_EQ(main["room"], json::parse(R"({"ok":false})"));
    // The main window may ask for the room, listen and maximise, but pinning is left to the
    // recorder.
    EXPECT_EQ(main["pin"], refused("app_recorder_pin"));
    // dev_log is a known command, so this refusal comes from the grants and not from a failed
    // lookup.
    EXPECT_EQ(main["dev"], refused("dev_log"));
    EXPECT_EQ(main["listen"], json::parse(R"({"ok":"function"})"));
    EXPECT_EQ(main["maximize"], json::parse(R"({"ok":null})"));

    EXPECT_EQ(recorder["room"], refused("audio_room_available"));
    // What pinning answers depends on the command body, so only its arrival there is checked.
    EXPECT_TRUE(reached(recorder["pin"])) << recorder["pin"];
    EXPECT_EQ(recorder["dev"], refused("dev_log"));
    EXPECT_EQ(recorder["listen"], json::parse(R"({"ok":"function"})"));
    EXPECT_EQ(recorder["maximize"], refused("plugin:window|internal_toggle_maximize"));

    // The stage window has no grant for any of the five calls, listening included.
    for (const char* key : {"room", "pin", "dev", "listen", "maximize"}) EXPECT_TRUE(stage[key].contains("err")) << key;
    // Listening is itself a shell command sent by the bridge, so the refusal names
    // plugin:event|listen and not the event.
    EXPECT_EQ(stage["listen"], refused("plugin:event|listen"));
    EXPECT_EQ(stage["room"], refused("audio_room_available"));
}

// The same window makes the same call from two pages. The first comes from a plain loopback server
// and is refused; it then moves to a page of the service, where the call is answered. The label
// does not change, so only the origin can make the difference.
TEST(PageBridge, RefusalsByOrigin) {
    REQUIRE_GRANTED_ORIGIN();
    Service s;
    HttpServer loopback;
    // The page posts its result to the service and not to its own server, so the request crosses
    // origins. It goes on to the next page only when that post has succeeded.
    loopback.serve("/o.html", harness + R"(<script>addEventListener('load', async () => {
        const r = {room: await t(I.invoke('audio_room_available'))};
        await fetch(')" + url("/result/http") + R"(', {method: 'POST', body: JSON.stringify(r)});
        location.href = ')" + url("/o2.html") + R"('; });</script>)");
    s.page("/o2.html", R"(addEventListener('load', async () => {
        await report('https', {room: await t(I.invoke('audio_room_available'))}); await done(); });)");
    // Takes this one path away from the common result route, whose answer lacks the header that
    // lets another origin read it. Without the header the fetch would reject, the page would never
    // move on, and the run would not end.
    s.server().handle("/result/http", [&](const testkit::HttpRequest& r) {
        return testkit::HttpResponse{200, "text/plain", r.body, {{"Access-Control-Allow-Origin", "*"}}};
    });
    auto result = demo({"main=" + loopback.url("/o.html")});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    // Read from the server's record of requests, because the handler above does not store anything
    // in Results.
    auto http = s.server().requests_to("/result/http");
    ASSERT_FALSE(http.empty());
    EXPECT_EQ(json::parse(http.back().body)["room"]["err"], "Command audio_room_available not allowed by ACL");
    EXPECT_EQ(s.result("https")["room"], json::parse(R"({"ok":false})"));
}

// An event sent to one label must reach that window and no other, even though both windows listen
// for it.
TEST(PageBridge, EmitToReachesOnlyTheLabelledWindow) {
    REQUIRE_GRANTED_ORIGIN();
    Service s;
    // Reports ready only after the listener is registered. An event sent earlier could be missed
    // and would prove nothing.
    s.page("/emit-rec.html", R"(addEventListener('load', async () => {
        await I.listen('ping', e => report('received', e));
        await report('ready', {}); });)");
    // After the recorder has the event, the page sends itself a marker and waits for it. A ping
    // delivered here by mistake would have come before the marker, so a count of zero is a result
    // and not just an early look.
    s.page("/emit-main.html", R"(addEventListener('load', async () => {
        let mine = 0;
        await I.listen('ping', () => mine++);
        await have('ready');
        await I.emitTo('recorder', 'ping', {n: 1, s: 'x'});
        await have('received');
        await marker('ping-end', () => I.emitTo('main', 'ping-end', {}));
        await report('main', {mine: mine}); await done(); });)");
    // The recorder page comes from a subdomain of the service host.
    auto result = demo({"recorder=https://app." + std::string(SERVICE_HOST) + "/emit-rec.html", "main=" + url("/emit-main.html")});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    auto received = s.result("received");
    EXPECT_EQ(received["event"], "ping");
    EXPECT_EQ(received["payload"], json::parse(R"({"n":1,"s":"x"})"));
    // An event object carries a numeric id beside its name and payload.
    EXPECT_TRUE(received["id"].is_number());
    EXPECT_EQ(s.result("main")["mine"], 0);
}

// Every event reaches every listener of the page, in order: native events from the command
// itself and from a worker, the page's own emit and emitTo, events right after the listen
// answer (before the page has loaded), and two listeners of one event.
const std::string events_page = R"(
    const got = {};
    const record = key => e => (got[key] = got[key] || []).push(e.payload.n);
    const names = ['quelto://action', 'ev-worker', 'ev-emit', 'ev-emitto', 'ev-early'];
    const listening = Promise.all(names.map(n => I.listen(n, record(n)))
        .concat([I.listen('ev-two', record('two-a')), I.listen('ev-two', record('two-b'))]));
    listening.then(() => I.invoke('demo_emit', {target: 'main', event: 'ev-early', count: 3, from: 'worker'}));
    async function until(key, n) {
      const end = performance.now() + 30000;
      while ((got[key] || []).length < n && performance.now() < end) await sleep(50);
    }
    async function run() {
      await listening;
      await until('ev-early', 3);
      await I.invoke('demo_emit', {target: 'main', event: 'quelto://action', count: 3});
      await I.invoke('demo_emit', {target: 'main', event: 'ev-worker', count: 3, from: 'worker'});
      await I.invoke('demo_emit', {event: 'ev-two', count: 3, from: 'worker'});
      await Promise.all([0, 1, 2].map(n => I.emit('ev-emit', {n: n})));
      await Promise.all([0, 1, 2].map(n => I.emitTo('main', 'ev-emitto', {n: n})));
      for (const key of names.concat(['two-a', 'two-b'])) await until(key, 3);
      // Anything sent twice would have come before a last event.
      await marker('ev-end', () => I.invoke('demo_emit', {target: 'main', event: 'ev-end', count: 1}));
      return got;
    })";

// Each list must be exactly 0, 1, 2, so a lost, repeated or swapped event fails. The names two-a
// and two-b are the two listeners of one event, and each needs the complete list.
void expect_every_event(const json& got) {
    // A page that did not report gives null and stops here. This leaves only the helper, so the
    // calling test goes on to its next check.
    ASSERT_TRUE(got.is_object()) << got;
    // A name that heard nothing is missing from the object; the default value makes that a failed
    // comparison that names the key.
    for (const char* key : {"quelto://action", "ev-worker", "ev-emit", "ev-emitto", "ev-early", "two-a", "two-b"})
        EXPECT_EQ(got.value(key, json()), json::parse("[0,1,2]")) << key << " in " << got;
}

TEST(PageBridge, EveryEventReachesThePageInOrder) {
    REQUIRE_GRANTED_ORIGIN();
    Service s;
    // The listeners are registered while the page is being parsed, and the early events are
    // requested as soon as they are confirmed. Only the rest waits for the load event.
    s.page("/events.html", events_page + R"(
      addEventListener('load', async () => { await report('events', await run()); await done(); });)");
    auto result = demo({"main=" + url("/events.html")});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    expect_every_event(s.result("events"));
}

// The session storage survives the reload and tells the two loads apart. Only the second one ends
// the program, and since its counters start empty, events of the first load cannot fill its lists.
TEST(PageBridge, EveryEventReachesAReloadedPage) {
    REQUIRE_GRANTED_ORIGIN();
    Service s;
    // The first load takes its events, then reloads; the reloaded page must get all of its own.
    s.page("/reload.html", events_page + R"(
      addEventListener('load', async () => {
        const got = await run();
        if (!sessionStorage.getItem('reloaded')) {
          await report('first', got);
          sessionStorage.setItem('reloaded', '1');
          location.reload();
          return;
        }
        await report('second', got); await done(); });)");
    auto result = demo({"main=" + url("/reload.html")});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    expect_every_event(s.result("first"));
    expect_every_event(s.result("second"));
}

// A page restored from the cache keeps its variables and listeners, and its script does not run
// again. So it clears its lists and asks for the early events itself, because the promise that did
// so the first time is already settled. A page loaded anew finds the mark in session storage and
// reports under the same name.
TEST(PageBridge, EveryEventReachesAPageShownAgainFromHistory) {
    REQUIRE_GRANTED_ORIGIN();
    Service s;
    // Back from another page: the page comes from the back/forward cache (pageshow with
    // `persisted`) or loads anew; either way it gets all of its events.
    s.page("/hist-a.html", events_page + R"(
      addEventListener('pageshow', async e => {
        if (!e.persisted) return;
        for (const k in got) delete got[k];
        await I.invoke('demo_emit', {target: 'main', event: 'ev-early', count: 3, from: 'worker'});
        await report('back', {cached: true, got: await run()}); await done(); });
      addEventListener('load', async () => {
        const got = await run();
        if (sessionStorage.getItem('left')) { await report('back', {cached: false, got: got}); await done(); return; }
        await report('first', got);
        sessionStorage.setItem('left', '1');
        location.href = '/hist-b.html'; });)");
    // Goes back shortly after it has loaded, which brings the first page up again.
    s.page("/hist-b.html", "addEventListener('load', () => setTimeout(() => history.back(), 100));");
    auto result = demo({"main=" + url("/hist-a.html")});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    expect_every_event(s.result("first"));
    auto back = s.result("back");
    // Records which of the two ways the run took; both are valid, so neither is required.
    RecordProperty("from_cache", back.value("cached", false) ? "yes" : "no");
    expect_every_event(back.value("got", json()));
}

// A page that says nothing for longer than WebKit keeps the JavaScript context of its
// messages (ten idle seconds), and then hears from native code: events pushed to it and a
// late answer, then more calls. The program lives on and the page gets all of them.
TEST(PageBridge, APageQuietForLongHearsNativePushesAndCallsOn) {
    REQUIRE_GRANTED_ORIGIN();
    Service s;
    // The command answers after 25 seconds, well past the ten idle seconds, and the page makes no
    // call in between. The page then allows 10 more seconds for the three events, so a lost one
    // shows up as a short list and not as a hang.
    s.page("/late.html", R"(addEventListener('load', async () => {
        const heard = [];
        let allHeard;
        const three = new Promise(r => allHeard = r);
        await I.listen('late', e => { heard.push(e.payload.n); if (heard.length === 3) allHeard(); });
        const late = await t(I.invoke('demo_emit', {target: 'main', event: 'late', count: 3, delay_ms: 25000}));
        await Promise.race([three, sleep(10000)]);
        const echoes = [];
        for (let i = 0; i < 5; i++) echoes.push(await t(I.invoke('demo_echo', {i: i})));
        await report('late', {late: late, heard: heard, echoes: echoes});
        await done(); });)");
    auto result = demo({"main=" + url("/late.html")});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    auto late = s.result("late");
    // The late answer itself arrived: the promise had been open through the whole quiet time.
    EXPECT_EQ(late["late"], json::parse(R"({"ok":null})"));
    EXPECT_EQ(late["heard"], json::parse("[0,1,2]"));
    // Five calls made one after another, each waiting for the one before, show that the bridge
    // works in both directions afterwards.
    EXPECT_EQ(late["echoes"], json::parse(R"([{"ok":{"i":0}},{"ok":{"i":1}},{"ok":{"i":2}},{"ok":{"i":3}},{"ok":{"i":4}}])"));
}

// Channel numbers start again with every page, so the old stream still sends to a number that the
// new page is using. The stream lasts about 1.5 seconds, 150 frames at 10 ms, and the page leaves
// at the first frame.
TEST(PageBridge, ChannelOfAPageThatWentAwayDropsQuietly) {
    REQUIRE_GRANTED_ORIGIN();
    Service s;
    // The first page starts a slow stream and leaves after the first frame; the next page's
    // channel has the same number but must receive nothing of the old stream.
    s.page("/a.html", R"(addEventListener('load', () => {
        const ch = new I.Channel(() => { location.href = '/b.html'; });
        I.invoke('demo_frames', {onFrame: ch, count: 150, size: 7680, interval_ms: 10}); });)");
    // The first channel only counts strays; a second one receives a frame of this page. The page
    // waits until no stream is running before it asks for that frame, so a stray frame would have
    // arrived ahead of it.
    s.page("/b.html", R"(addEventListener('load', async () => {
        let got = 0;
        const ch = new I.Channel(() => got++);
        // The old stream runs on after its page left: wait until it has ended, then send a frame
        // of this page; everything of the old stream went out before it.
        const end = performance.now() + 30000;
        while ((await I.invoke('demo_streams')) > 0 && performance.now() < end) await sleep(50);
        let seen;
        const arrived = new Promise(r => seen = r);
        const mine = new I.Channel(() => seen(true));
        await I.invoke('demo_frames', {onFrame: mine, count: 1, size: 16});
        const last = await Promise.race([arrived, sleep(30000).then(() => false)]);
        await report('b', {id: String(ch), got: got, last: last, alive: (await t(I.invoke('demo_echo', {x: 1})))});
        await done(); });)");
    auto result = demo({"main=" + url("/a.html")});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    auto b = s.result("b");
    // The first channel of this page has number 1, the same as the one the old page gave to its
    // stream. Without this the count below would say little.
    EXPECT_EQ(b["id"], "__CHANNEL__:1");
    // False would mean that the page's own frame did not arrive within 30 seconds.
    EXPECT_EQ(b["last"], true);
    EXPECT_EQ(b["got"], 0);
    EXPECT_EQ(b["alive"], json::parse(R"({"ok":{"x":1}})"));
}

// The value that the harness function t() gives for a rejected call, for use in comparisons.
json failed(const std::string& text) { return json{{"err", text}}; }
json named(const std::string& name) { return json{{"name", name}}; }

// A page that keeps calling a command while its window goes to another page; each answer is
// posted as a beacon, which outlives the page that sends it.
const std::string keep_calling = R"(
    function keepCalling(tag) {
      let n = 0;
      setInterval(async () => {
        const a = await t(I.invoke('audio_room_available'));
        navigator.sendBeacon('/result/' + tag + '-' + String(n++).padStart(5, '0'), JSON.stringify(a));
      }, 40);
    })";

// Holds the response to a navigation until `results` has three more answers of `prefix`
// than when the request came: those were given while the new page had not committed.
testkit::HttpHandler slow_page(Results& results, const std::string& prefix, std::string body,
                               std::atomic<int>& waited) {
    // The results and the counter are held by reference and must live as long as the server may
    // call this; the prefix and the body are copied. It waits inside a request while other
    // requests deliver the results it waits for.
    return [&results, &waited, prefix, body](const testkit::HttpRequest&) {
        // Counts the answers given before the navigation reached the server, so that only later
        // ones are waited for.
        std::size_t before = results.count(prefix);
        // The counter gets the earlier count only if three more answers came within 20 seconds.
        // Otherwise it keeps the -1 it started with, which the tests take as a failure.
        if (results.wait_count(prefix, before + 3, 20s)) waited = static_cast<int>(before);
        // Answers even when the wait failed, so the window can still move on and the run can end.
        return testkit::HttpResponse{200, "text/html; charset=utf-8", body, {}};
    };
}

// The program moves a window to another page (as it does for sign-in links, note pages and
// the health reload). Once such a load starts, the web view's URI is the requested one, but
// the old page is still shown, and still calling, until the new one commits.
TEST(PageBridge, GrantsFollowTheCommittedPageNotTheRequestedOne) {
    REQUIRE_GRANTED_ORIGIN();
    // A granted page is sent to a page of another origin that is slow to answer: until that
    // page commits, the granted page is still answered; the new page is refused.
    Service s;
    // A second server has another origin, so its page has no grant while the pages of the Service
    // do.
    HttpServer other;
    Results other_results;
    other_results.attach(other);
    // The value -1 means that the slow page never saw enough answers. It is atomic because a
    // request handler writes it.
    std::atomic<int> waited{-1};
    // The handler watches the answers posted to the service, since that is the server the leaving
    // page belongs to. The new page reports to its own server and then goes to a page of the
    // service, which ends the run.
    other.handle("/slow.html", slow_page(s.results(), "pending-", harness + R"(<script>
        addEventListener('load', async () => {
          await report('after', await t(I.invoke('audio_room_available')));
          location.href = ')" + url("/end.html") + R"('; });</script>)",
                                         waited));
    // The calls start before the navigation is asked for and go on until the page is replaced.
    s.page("/leaving.html", keep_calling + R"(
        addEventListener('load', () => {
          keepCalling('pending');
          I.invoke('demo_navigate', {label: 'main', url: ')" + other.url("/slow.html") + "'}); });");
    s.page("/end.html", "addEventListener('load', () => done());");
    auto result = demo({"main=" + url("/leaving.html")});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    ASSERT_GE(waited.load(), 0) << "the leaving page made no three calls while the new page was pending";
    auto pending = s.results().with_prefix("pending-");
    // Makes sure that the loop below covers calls made during the load: if 2 answers were there
    // when the request came, at least 5 must be here.
    ASSERT_GE(pending.size(), static_cast<std::size_t>(waited.load()) + 3);
    // A real answer every time. A refusal here would mean that the grants had followed the
    // requested address while the old page was still shown.
    for (const auto& answer : pending) EXPECT_EQ(answer, json::parse(R"({"ok":false})"));
    // Once the new page is in place, the same call from the same window is refused.
    EXPECT_EQ(other_results.get("after"), failed("Command audio_room_available not allowed by ACL"));
}

// The reverse of the test before: the old page has no grant and the requested one has. Grants
// taken from the requested address would let the old page in early.
TEST(PageBridge, APageOfNoGrantIsRefusedUntilTheGrantedPageSentInCommits) {
    REQUIRE_GRANTED_ORIGIN();
    // A page of no grant keeps calling; once it has been refused a few times, a granted page
    // in the recorder window has the main window sent to a granted page that is slow to
    // answer. Until it commits, the calls are still refused.
    Service s;
    HttpServer other;
    Results other_results;
    other_results.attach(other);
    std::atomic<int> waited{-1};
    other.serve("/start.html", harness + "<body><script>" + keep_calling + R"(
        addEventListener('load', () => keepCalling('pending'));</script>)");
    // Tells the driver when to begin. It looks at the results of the other server but is served by
    // the service, so the driver can ask its own origin.
    s.server().handle("/go", [&](const testkit::HttpRequest&) {
        return testkit::HttpResponse{200, "text/plain", other_results.count("pending-") >= 3 ? "yes" : "no", {}};
    });
    // Runs in the recorder window, because the page in the main window has no grant and could not
    // ask for the navigation itself.
    s.page("/driver.html", R"(addEventListener('load', async () => {
        while ((await (await fetch('/go')).text()) !== 'yes') await new Promise(r => setTimeout(r, 50));
        await I.invoke('demo_navigate', {label: 'main', url: ')" + url("/slow-granted.html") + "'}); });");
    // Held back until the old page, which posts to the other server, has had three more answers.
    s.server().handle("/slow-granted.html",
                      slow_page(other_results, "pending-", harness + R"(<body><script>
        addEventListener('load', async () => {
          await report('after', await t(I.invoke('audio_room_available')));
          await done(); });</script>)",
                                waited));
    auto result = demo({"main=" + other.url("/start.html"), "recorder=" + url("/driver.html")});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    ASSERT_GE(waited.load(), 0) << "the first page made no three calls while the granted page was pending";
    auto pending = other_results.with_prefix("pending-");
    ASSERT_GE(pending.size(), static_cast<std::size_t>(waited.load()) + 3);
    // Refused every time, also after the navigation had been requested.
    for (const auto& answer : pending)
        EXPECT_EQ(answer, failed("Command audio_room_available not allowed by ACL"));
    // The granted page is answered as soon as it is in place, so the refusals ended with the old
    // page.
    EXPECT_EQ(s.result("after"), json::parse(R"({"ok":false})"));
}

// Text with bytes that are not valid UTF-8 must still reach the page. It is sent in four ways: as
// an answer, a failure, a channel message and an event.
TEST(PageBridge, ForeignBytesReachThePageAsReplacementCharacters) {
    REQUIRE_GRANTED_ORIGIN();
    Service s;
    // The listener and the channel are set up before the command is called, so neither can miss
    // its message. The channel is removed from the object before the report, as it is no result.
    s.page("/foreign.html", R"(addEventListener('load', async () => {
        const r = {};
        const event = new Promise(resolve => I.listen('foreign', e => resolve(e.payload)));
        const message = new Promise(resolve => { r.channel = new I.Channel(resolve); });
        r.answer = await t(I.invoke('demo_foreign_bytes', {onMessage: r.channel}));
        r.failure = await t(I.invoke('demo_foreign_bytes', {fail: true}));
        r.message = await message;
        r.event = await event;
        delete r.channel;
        await report('foreign', r); await done(); });)");
    auto result = demo({"main=" + url("/foreign.html")});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    auto r = s.result("foreign");
    // Each group of three bytes is the UTF-8 form of U+FFFD, so the name ends in two replacement
    // characters.
    const std::string name = "Mic \xef\xbf\xbd\xef\xbf\xbd";
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. The valid name beside the foreign one must come through unchanged.
    EXPECT_EQ(r["answer"], (json{{"ok", {{"mic_name", name}, {"mics", {name, "Built-in"}}}}}));
    EXPECT_EQ(r["failure"], failed("no device " + name));
    EXPECT_EQ(r["message"], named(name));
    EXPECT_EQ(r["event"], named(name));
}

// An exception in a command or in a native listener must not end the program or leave a call open.
// The last call shows that the bridge still answers.
TEST(PageBridge, HandlersThatThrowAnswerTheCallAndTheBridgeGoesOn) {
    REQUIRE_GRANTED_ORIGIN();
    Service s;
    s.page("/throw.html", R"(addEventListener('load', async () => {
        const r = {};
        const heard = new Promise(resolve => I.listen('demo-boom', e => resolve(e.payload)));
        r.thrown = await t(I.invoke('demo_throw', {kind: 'std'}));
        r.thrownOther = await t(I.invoke('demo_throw', {kind: 'other'}));
        r.emitted = await t(I.emit('demo-boom', {n: 1}));
        r.heard = await heard;
        r.after = await t(I.invoke('demo_echo', {still: 'here'}));
        await report('throw', r); await done(); });)");
    auto result = demo({"main=" + url("/throw.html")});
    SCOPED_TRACE(result.out + result.err);
    EXPECT_EQ(result.status, 0);
    auto r = s.result("throw");
    // A command handler that throws answers the call with its failure.
    EXPECT_EQ(r["thrown"], failed("demo handler failed"));
    // This exception carries no text to pass on, so the page gets a general message instead.
    EXPECT_EQ(r["thrownOther"], failed("the command failed"));
    // The failure is also logged together with the name of the command, so it can be found without
    // the page.
    EXPECT_NE(result.out.find("LOG command handler failed command=demo_throw error=demo handler failed"), std::string::npos);
    // A native listener that throws keeps the event from nobody else.
    EXPECT_EQ(r["emitted"], json::parse(R"({"ok":null})"));
    EXPECT_NE(result.out.find("LOG callback_failed where=event listener error=listener failed"), std::string::npos);
    EXPECT_NE(result.out.find("HEARD demo-boom {\"n\":1}"), std::string::npos);
    // The page's own listener got the event although a native listener threw on it.
    EXPECT_EQ(r["heard"], json::parse(R"({"n":1})"));
    EXPECT_EQ(r["after"], json::parse(R"({"ok":{"still":"here"}})"));
}

// Reads the resident memory of a process from its status file in /proc. The 6 characters cut off
// are "VmRSS:"; stol skips the blanks before the number and stops at the unit.
long vm_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    // Reached when the file cannot be opened or has no such line, as for a process that has ended.
    // A caller that takes a maximum is not disturbed by it.
    return -1;
}

TEST(PageBridge, APageThatStopsPullingKeepsTheProcessBoundedAndDropsAreLogged) {
    REQUIRE_GRANTED_ORIGIN();
    // The page blocks its own thread for 20 s while 15,000 frames of 7,680 bytes stream to it
    // at 1 ms (half an hour of a recording's frames, 115 MB): nothing is pulled meanwhile.
    // Events on another stream are not evicted by the flood.
    constexpr int count = 15000;
    Service s;
    // The script asks for the stream and the events first and then spins in a loop, which keeps
    // its thread from running any callback. At 1 ms a frame the stream nominally takes 15 seconds,
    // so it fits inside the 20 blocked ones.
    s.page("/flood.html", "const COUNT = " + std::to_string(count) + R"(;
      addEventListener('load', async () => {
        let got = 0, last = -1, disorder = 0, bad = 0;
        const events = [];
        let lastFrame;
        const ended = new Promise(resolve => lastFrame = resolve);
        const ch = new I.Channel(frame => {
          const n = frame[0] | frame[1] << 8 | frame[2] << 16 | frame[3] << 24;
          if (frame.length !== 7680 || frame[100] !== ((n * 31 + 100) & 255)) bad++;
          if (n <= last) disorder++;
          last = n; got++;
          if (n === COUNT - 1) lastFrame();
        });
        await I.listen('side', e => events.push(e.payload.n));
        const stream = t(I.invoke('demo_frames', {onFrame: ch, count: COUNT, size: 7680, interval_ms: 1, numbered: true}));
        await I.invoke('demo_emit', {target: 'main', event: 'side', count: 5, from: 'worker'});
        const until = performance.now() + 20000;
        while (performance.now() < until) {}
        const sent = await stream;
        await ended;
        for (let i = 0; i < 100 && events.length < 5; i++) await new Promise(r => setTimeout(r, 50));
        await report('flood', {sent: sent, got: got, last: last, disorder: disorder, bad: bad, events: events});
        await done(); });)");
    // Started as a child process instead of through demo(), since its memory has to be read while
    // it runs.
    auto child = testkit::Child::spawn({IPC_DEMO, "main=" + url("/flood.html")});
    ASSERT_TRUE(child);
    auto has = [&](const std::string& text) { return child->out().find(text) != std::string::npos; };
    // Waits for the stream to begin, so the first reading already includes what the web view takes
    // to start up.
    ASSERT_TRUE(testkit::wait_until([&] { return has("STREAM start"); }, 30s)) << child->out() << child->err();
    long before = vm_rss_kib(child->pid());
    long peak = before;
    ASSERT_TRUE(testkit::wait_until(
        [&] {
            // Takes a reading at each poll, so the peak is the highest value seen and not just the
            // one at the end.
            peak = std::max(peak, vm_rss_kib(child->pid()));
            return has("STREAM end");
        },
        90s))
        << child->out();
    long after = vm_rss_kib(child->pid());
    // The page still has to catch up and report after the stream ends; an empty status means it
    // did not exit within 60 seconds.
    auto status = child->wait(60s);
    // Copied after the exit, so that it includes the drop lines logged after the stream ended.
    const std::string out = child->out();
    SCOPED_TRACE(out + child->err());
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);

    std::printf("VmRSS of the UI process: %ld KiB at the stream's start, %ld KiB at most during it, %ld KiB at its "
                "end (unbounded, the frames alone would be %d KiB)\n",
                before, peak, after, count * 7680 / 1024);
    RecordProperty("vm_rss_start_kib", static_cast<int>(before));
    RecordProperty("vm_rss_peak_kib", static_cast<int>(peak));
    // The limit is 48 MiB, or 49,152 KiB. Holding all frames would take 15000 * 7680 / 1024 =
    // 112,500 KiB, so keeping even half of them would fail.
    EXPECT_LT(peak - before, 48 * 1024);

    auto r = s.result("flood");
    ASSERT_FALSE(r.is_null());
    // Drops take the oldest frames, so the very last one must get through even to a page that was
    // blocked.
    EXPECT_EQ(r["last"], count - 1);
    EXPECT_EQ(r["disorder"], 0);
    EXPECT_EQ(r["bad"], 0);
    // All five events arrived in order although they waited behind the same blocked page as the
    // frames.
    EXPECT_EQ(r["events"], json::parse("[0,1,2,3,4]"));
    int got = r["got"].get<int>();
    std::uint64_t dropped = logged_drops(out, "channel");
    std::printf("frames received %d, dropped and logged %llu in %zu lines\n", got,
                static_cast<unsigned long long>(dropped), lines_with(out, "LOG page_outbox_dropped ").size());
    // Shows that the page really fell behind far enough; without any drop, the checks on bounding
    // would have tested nothing.
    EXPECT_GT(dropped, 0u);
    // Received and dropped frames must add up to all 15,000, so none vanished without a log line.
    EXPECT_EQ(static_cast<std::uint64_t>(got) + dropped, static_cast<std::uint64_t>(count));
    // The events have a stream of their own, and the flood on the channel may not push anything
    // out of it.
    EXPECT_EQ(logged_drops(out, "event"), 0u);
}

} // namespace

// An own main is needed because the private namespace has to exist before the first test runs. It
// hands the whole run over, along with the global that the tests read.
int main(int argc, char** argv) {
    return testkit::run_tests_in_service_namespace(argc, argv, SERVICE_HOST, g_namespace);
}
