// The test side of the page driver: the rounds it serves and the answers it reads, over plain
// HTTP as the page sends them.
#include "testing/page_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

// One HTTP/1.0 request to the server on 127.0.0.1; the response's body.
std::string http(const testkit::HttpServer& server, const std::string& method, const std::string& target,
                 const std::string& body = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // This text differs from "[]", so a polling loop ends on it and the comparison that
        // follows shows the cause.
        return "(no connection)";
    }
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(fd, request.data(), request.size());
    std::string response;
    char buffer[4096];
    // Reads until the server closes the connection, which marks the end of an HTTP/1.0 response;
    // the Content-Length it sends is not consulted.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? response : response.substr(end + 4);
}

} // namespace

TEST(QueryFields, DecodesEachField) {
    struct Case {
        std::string query;
        std::map<std::string, std::string> fields;
    };
    // The third case shows that fields are split before they are decoded: %26 becomes an ampersand
    // inside the value, not a separator, and the two bytes %C3%A9 form one character. A name
    // without "=" gives an empty value, and an empty query gives no field at all.
    const Case cases[] = {
        {"command=app_copy_text&ms=1.5", {{"command", "app_copy_text"}, {"ms", "1.5"}}},
        {"r=ok%3A%7B%22a%22%3A1%7D&e=2", {{"r", "ok:{\"a\":1}"}, {"e", "2"}}},
        {"p=caf%C3%A9%20%26%20more", {{"p", "caf\u00e9 & more"}}},
        {"flag&empty=", {{"flag", ""}, {"empty", ""}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(testkit::query_fields(c.query), c.fields) << c.query;
}

TEST(PageDriver, ServesRoundsInOrderAndReadsTheAnswers) {
    testkit::HttpServer server;
    testkit::PageDriver driver(server);
    EXPECT_EQ(http(server, "GET", "/steps?round=0"), "[]") << "no round handed out yet";

    // The page's side: runs round 0's one command, then round 1's two.
    std::jthread page([&] {
        auto round = [&](int n) {
            std::string steps;
            // An empty array means the round is not handed out yet, so the page asks again.
            while ((steps = http(server, "GET", "/steps?round=" + std::to_string(n))) == "[]")
                std::this_thread::sleep_for(20ms);
            return steps;
        };
        // "b" stays ahead of "a": the arguments must reach the page as written, not re-sorted by a
        // JSON library.
        EXPECT_EQ(round(0), R"([["app_info",{"b":1,"a":2}]])");
        http(server, "POST", "/answer?command=app_info&ms=0.4&e=3", "ok:{\"version\":\"1\"}");
        EXPECT_EQ(round(1), R"([["x",{}],["y",{}]])");
        http(server, "POST", "/answer?command=x&ms=1", "err:Command x not allowed by ACL");
        http(server, "POST", "/answer?command=y&ms=1", "ok:null");
    });

    // Blocks until the answer is posted, which is why the page runs on its own thread. A single
    // call is served as a round with one step.
    EXPECT_EQ(driver.call("app_info", R"({"b":1,"a":2})"), "ok:{\"version\":\"1\"}");
    auto first = driver.answers().at(0);
    EXPECT_EQ(first.labelled(), "app_info=ok:{\"version\":\"1\"}");
    // Query fields besides the command and its time stay readable by name.
    EXPECT_EQ(first.fields.at("e"), "3");
    EXPECT_EQ(driver.run(R"([["x",{}],["y",{}]])"),
              (std::vector<std::string>{"err:Command x not allowed by ACL", "ok:null"}));
    // Two rounds were used, so the next is still empty. The page thread is declared last and
    // therefore joined before the driver and server are destroyed.
    EXPECT_EQ(http(server, "GET", "/steps?round=2"), "[]");
}

TEST(PageDriver, AnUnansweredCallSaysSo) {
    testkit::HttpServer server;
    testkit::PageDriver driver(server);
    // No page is polling here, so both calls run into their 200 ms limit: a single call reports it
    // as text, a round as an empty list.
    EXPECT_EQ(driver.call("app_info", "{}", 200ms), "no answer");
    EXPECT_TRUE(driver.run(R"([["a",{}]])", 200ms).empty());
}
