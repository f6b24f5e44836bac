// app_set_agenda round trip from a page of the service's https origin (private mount
// namespace) in the real program: 500 events per call, 200 calls after 20 warm-up calls;
// prints p50 and p99 in milliseconds. Needs a display and a session bus; root.
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "service_bench.h"

using namespace std::chrono_literals;

int main() {
    ServiceBench bench;
    if (!bench.start()) return 1;
    auto& server = *bench.server;
    server.serve("/desktop/agenda/", R"({"events":[],"calendars":0})", "application/json");
    server.serve("/desktop/welcome/", R"(<!doctype html><title>bench</title><script>
window.addEventListener("load", async function () {
  const events = [];
  for (let i = 0; i < 500; i++)
    events.push({ id: "event-" + i, name: "Meeting number " + i, start: "2030-01-01T10:00:00+07:00",
                  end: "2030-01-01T11:00:00Z", url: "https://meet.example.com/" + i, platform: "zoom",
                  platform_label: "Zoom", bot: false, prep: { text: "Notes", url: "/prep/" + i } });
  const I = window.__QUELTO_IPC__;
  const times = [];
  for (let i = 0; i < 220; i++) {
    const t0 = performance.now();
    await I.invoke("app_set_agenda", { events: events, calendars: 3 });
    if (i >= 20) times.push(performance.now() - t0);
  }
  times.sort(function (a, b) { return a - b; });
  const at = function (q) { return times[Math.min(times.length - 1, Math.floor(q * times.length))]; };
  fetch("/result?" + encodeURIComponent(at(0.5).toFixed(3) + " " + at(0.99).toFixed(3)));
});
</script>)");
    server.serve("/result", "ok", "text/plain");
    auto child = testkit::Child::spawn({QUELTO_DESKTOP_EXE}, bench.program_env(bench.dir.path()));
    auto result = server.wait_for("/result", 300s);
    child->kill(SIGTERM);
    child->wait(30s);
    if (!result) {
        std::fprintf(stderr, "no result\n%s", child->err().c_str());
        return 1;
    }
    char* text = g_uri_unescape_string(result->query.c_str(), nullptr);
    std::printf("app_set_agenda, 500 events, round trip ms (p50 p99): %s\n", text);
    g_free(text);
    return 0;
}
