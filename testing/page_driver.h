// Drives the real program's page from a test: the page asks the test's server for rounds of
// native commands, runs each round's commands in order through the page bridge and posts
// every answer back. The server side hands out the rounds and collects the answers.
//
// The page's traffic: GET /ready once the page's own set-up ran; GET /steps?round=N gives a
// JSON list of [command, args] ([] until the round is handed out); each answer is a POST to
// /answer?command=C&ms=M (its round trip) plus what the set-up's note() adds, with the body
// "ok:" and the answer's JSON, or "err:" and the failure text.
#pragma once

#include "testing/http_server.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace testkit {

// The driver page. `setup` runs first in an async function where `I` is the page bridge; it
// may listen for events and replace `note`, which gives the text appended to each answer's
// query. audio_start without an onFrame gets a channel that drops the frames.
std::string page_driver_html(const std::string& title, const std::string& setup = {});

// `text` as encodeURIComponent wrote it, decoded.
std::string percent_decoded(const std::string& text);
// The fields of a query ("a=1&b=x%20y"), percent-decoded.
std::map<std::string, std::string> query_fields(const std::string& query);

struct PageAnswer {
    std::string command;
    std::string text; // "ok:JSON" or "err:TEXT"
    std::map<std::string, std::string> fields; // the answer's query, with what note() added
    // "command=text"
    std::string labelled() const { return command + "=" + text; }
};

// Serves the page's /ready, /steps and /answer on `server`, which must outlive it.
class PageDriver {
public:
    explicit PageDriver(HttpServer& server);
    PageDriver(const PageDriver&) = delete;
    PageDriver& operator=(const PageDriver&) = delete;

    // Waits until the page's set-up has run.
    bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Hands out the next round (a JSON list of [command, args]) and returns at once.
    void release(const std::string& steps_json);
    // Waits until `count` answers have come in all; gives whether they did.
    bool wait_answers(std::size_t count, std::chrono::milliseconds timeout) const;
    // Every answer so far, in order.
    std::vector<PageAnswer> answers() const;
    // Hands out one round and gives its answers' texts in order: fewer when the page did not
    // answer them all within `timeout`.
    std::vector<std::string> run(const std::string& steps_json,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(90));
    // One command as a round of its own: its answer's text, or "no answer".
    std::string call(const std::string& command, const std::string& args_json = "{}",
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    HttpServer& m_server;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_rounds;
    std::size_t m_expected = 0; // answers of the rounds handed out
};

} // namespace testkit
