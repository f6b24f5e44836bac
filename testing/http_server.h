// A loopback HTTP(S) server for tests: serves fixed files and handlers, and records every
// request (method, path, query, headers, body, arrival time) so a test can wait for and
// inspect what a page asked for. Runs libsoup on a thread of its own with its own main
// context; the constructor starts it and the destructor stops and joins it. All public
// functions may be called from any thread; handlers run on the server's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

struct HttpRequest {
    std::string method;
    std::string path;
    std::string query; // without "?"
    std::map<std::string, std::string> headers; // names lower-case
    std::string body;
    std::chrono::steady_clock::time_point time;

    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    std::map<std::string, std::string> headers;
    bool chunked = false; // no Content-Length: the body goes out in chunked encoding
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
public:
    struct Options {
        std::string address = "127.0.0.1";
        // 0 picks a free port. A well-known port (below 1024, such as 443) that another
        // process still holds is tried again for up to `port_wait`.
        int port = 0;
        std::chrono::milliseconds port_wait = std::chrono::minutes(3);
        std::string cert_file; // both set: HTTPS
        std::string key_file;
    };

    HttpServer() : HttpServer(Options{}) {}
    explicit HttpServer(Options options); // throws std::runtime_error when it cannot listen
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return m_port; }
    bool https() const { return !m_options.cert_file.empty(); }
    // "http://127.0.0.1:PORT" + path
    std::string url(const std::string& path = "/") const;

    // Exact path, or a prefix when `path` ends in "*". Later registrations win.
    void serve(const std::string& path, std::string body, std::string content_type = "text/html; charset=utf-8");
    void handle(const std::string& path, HttpHandler handler);

    std::vector<HttpRequest> requests() const;
    std::vector<HttpRequest> requests_to(const std::string& path) const;
    // Waits until `count` requests for `path` have arrived; returns the last of them.
    std::optional<HttpRequest> wait_for(const std::string& path, std::chrono::milliseconds timeout,
                                        std::size_t count = 1) const;

    // A port that was free a moment ago (for tests that open the server later).
    static int free_port();

private:
    struct Impl;
    HttpResponse respond(const HttpRequest& request);

    Options m_options;
    int m_port = 0;
    std::unique_ptr<Impl> m_impl;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<HttpRequest> m_requests;
    std::vector<std::pair<std::string, HttpHandler>> m_handlers;
};

} // namespace testkit
