/*
 * Builds the page that runs native commands and keeps the server's half of the talk with it.
 * Rounds go into a list that the /steps handler reads by number; the answers stay with the
 * HttpServer, which is asked for them when needed. The page awaits each step and its post before
 * the next, so run() can pick its answers by counting steps.
 */
#include "testing/page_driver.h"

#include <nlohmann/json.hpp>

namespace testkit {

// `setup` is pasted in as script text and runs before /ready is fetched, so if it throws, ready()
// times out. What `note` returns is joined straight to the query and needs its own leading "&".
std::string page_driver_html(const std::string& title, const std::string& setup) {
    return R"(<!doctype html><meta charset="utf-8"><title>)" + title + R"(</title><script>
window.addEventListener("load", async function () {
  const I = window.__QUELTO_IPC__;
  let note = function () { return ""; };
)" + setup + R"(
  await fetch("/ready");
  for (let round = 0; ; ) {
    const steps = await (await fetch("/steps?round=" + round, { cache: "no-store" })).json();
    if (!steps.length) { await new Promise(function (r) { setTimeout(r, 100); }); continue; }
    round++;
    for (const [command, args] of steps) {
      if (command === "audio_start" && args.onFrame === undefined) args.onFrame = new I.Channel(function () {});
      let answer;
      const t0 = performance.now();
      try { answer = "ok:" + JSON.stringify(await I.invoke(command, args)); }
      catch (e) { answer = "err:" + (e instanceof Error ? e.message : String(e)); }
      const ms = (performance.now() - t0).toFixed(1);
      await fetch("/answer?command=" + encodeURIComponent(command) + "&ms=" + ms + note(), { method: "POST", body: answer });
    }
  }
});
</script>)";
}

// A "%" without two characters after it stays as it is. "+" is kept too, since encodeURIComponent
// writes a space as "%20".
std::string percent_decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::map<std::string, std::string> query_fields(const std::string& query) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < query.size()) {
        auto end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        auto pair = query.substr(at, end - at);
        auto eq = pair.find('=');
        // Decoding comes after the split, so an encoded "&" stays in its value: "a=x%26y" gives
        // "x&y" for a. A repeated name keeps its last value.
        out[percent_decoded(pair.substr(0, eq))] = eq == std::string::npos ? "" : percent_decoded(pair.substr(eq + 1));
        at = end + 1;
    }
    return out;
}

PageDriver::PageDriver(HttpServer& server) : m_server(server) {
    m_server.serve("/ready", "ok", "text/plain");
    m_server.serve("/answer", "ok", "text/plain");
    m_server.handle("/steps", [this](const HttpRequest& request) {
        HttpResponse r;
        r.content_type = "application/json";
        auto round = std::stoul(query_fields(request.query)["round"]);
        std::lock_guard lock(m_mutex);
        r.body = round < m_rounds.size() ? m_rounds[round] : "[]";
        return r;
    });
}

bool PageDriver::ready(std::chrono::milliseconds timeout) const { return m_server.wait_for("/ready", timeout).has_value(); }

void PageDriver::release(const std::string& steps_json) {
    // Parsed before either member changes, so malformed JSON throws and leaves no trace. The list
    // needs at least one step: the page takes [] for a round not yet out and keeps asking for the
    // same number.
    auto count = nlohmann::json::parse(steps_json).size();
    std::lock_guard lock(m_mutex);
    m_rounds.push_back(steps_json);
    m_expected += count;
}

bool PageDriver::wait_answers(std::size_t count, std::chrono::milliseconds timeout) const {
    return count == 0 || m_server.wait_for("/answer", timeout, count).has_value();
}

std::vector<PageAnswer> PageDriver::answers() const {
    std::vector<PageAnswer> out;
    for (const auto& request : m_server.requests_to("/answer")) {
        auto fields = query_fields(request.query);
        out.push_back(PageAnswer{fields["command"], request.body, fields});
    }
    return out;
}

// Positions count steps handed out, not answers received. With 3 steps before and a round of 2,
// `before` is 3 and `expected` 5, so the texts are all[3] and all[4]; if only 4 answers are in at
// the timeout, just all[3].
std::vector<std::string> PageDriver::run(const std::string& steps_json, std::chrono::milliseconds timeout) {
    std::size_t before;
    {
        std::lock_guard lock(m_mutex);
        before = m_expected;
    }
    release(steps_json);
    std::size_t expected;
    {
        std::lock_guard lock(m_mutex);
        expected = m_expected;
    }
    wait_answers(expected, timeout);
    std::vector<std::string> texts;
    auto all = answers();
    for (std::size_t i = before; i < all.size() && i < expected; ++i) texts.push_back(all[i].text);
    return texts;
}

std::string PageDriver::call(const std::string& command, const std::string& args_json, std::chrono::milliseconds timeout) {
    // The arguments go as the test wrote them: their keys keep their order.
    auto texts = run("[[" + nlohmann::json(command).dump() + "," + args_json + "]]", timeout);
    return texts.empty() ? "no answer" : texts.front();
}

} // namespace testkit
