// What any page or program on this machine may throw at the server: oversized
// requests, bytes that are not HTTP, bodies, slow clients, many connections.
// Each case ends with the server still answering a proper request.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lib/logging.hpp"
#include "server_fixture.hpp"

namespace korvel {
namespace {

using test::RawClient;
using test::TestServer;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

void expect_still_serving(const TestServer& server) {
    const auto reply = test::request(server.port(), "GET", "/?channel=after&web_id=1");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"status":"success","message":"Added channel after with web_id 1"})");
}

std::string many_headers(std::size_t bytes) {
    std::string headers;
    for (int i = 0; headers.size() < bytes; ++i) {
        headers += "X-Fill-" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
    }
    return headers;
}

// The start of a TLS ClientHello, as a browser sends it to an https:// URL.
constexpr char kTlsHello[] = "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\x9c\x00\xff\r\n\r\n";

// A request whose body is another request, on the same connection.
constexpr char kSmuggled[] = "GET /?channel=smuggled&web_id=2 HTTP/1.1\r\nHost: x\r\n\r\n";

// A GET for channel "a" with the given Transfer-Encoding and `body` after it.
std::string with_transfer_encoding(const std::string& codings, const std::string& body) {
    return "GET /?channel=a&web_id=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + codings +
           "\r\n\r\n" + body;
}

// `data` as one chunk and the last chunk.
std::string chunked(const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return size + ("\r\n" + data + "\r\n0\r\n\r\n");
}

struct HostileCase {
    const char* name;
    std::string bytes;
    std::string status_line;              // the one answer's first line
    std::vector<std::string> payloads{};  // "channel-added" payloads
};

// Test names (and CTest's list) show the case's name, not its bytes.
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

const std::vector<HostileCase> kHostileCases = {
    {"request line over the bound",
     "GET /?channel=" + std::string(server::kMaxHeaderBytes + 100, 'a') +
         "&web_id=1 HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 431 Request Header Fields Too Large"},
    {"headers over the bound",
     "GET /?channel=a&web_id=1 HTTP/1.1\r\nHost: x\r\n" +
         many_headers(server::kMaxHeaderBytes + 100) + "\r\n",
     "HTTP/1.1 431 Request Header Fields Too Large"},
    {"TLS hello on the plain port", std::string(kTlsHello, sizeof kTlsHello - 1),
     "HTTP/1.1 400 Bad Request"},
    {"text that is not a request", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    {"control bytes in the target", "GET /?channel=a\x01&web_id=1 HTTP/1.1\r\n\r\n",
     "HTTP/1.1 400 Bad Request"},
    {"unknown protocol version", "GET / HTTP/7.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    {"body is never read",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18\r\n\r\nchannel=a&web_id=b",
     "HTTP/1.1 405 Method Not Allowed"},
    {"chunked body is never read",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     "HTTP/1.1 405 Method Not Allowed"},
    {"a request hidden in a body is not served",
     "GET /?channel=a&web_id=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 47\r\n\r\n"
     "GET /?channel=smuggled&web_id=2 HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK",
     {R"({"channel":"a","web_id":"1"})"}},
    // Only chunked as the last coding says where the body ends; with anything
    // else the length is unknown, and guessing "no body" would serve the body
    // as the next request.
    {"unknown transfer coding", with_transfer_encoding("gzip", kSmuggled),
     "HTTP/1.1 400 Bad Request"},
    {"chunked not the last coding", with_transfer_encoding("chunked, gzip", chunked(kSmuggled)),
     "HTTP/1.1 400 Bad Request"},
    {"chunked twice", with_transfer_encoding("chunked, chunked", chunked(chunked(kSmuggled))),
     "HTTP/1.1 400 Bad Request"},
    {"empty transfer coding", with_transfer_encoding("", kSmuggled), "HTTP/1.1 400 Bad Request"},
    {"chunked as the last coding frames the body",
     with_transfer_encoding("gzip, chunked", chunked(kSmuggled)),
     "HTTP/1.1 200 OK",
     {R"({"channel":"a","web_id":"1"})"}},
    {"chunked in a second header line",
     "GET /?channel=a&web_id=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
     "Transfer-Encoding: chunked\r\n\r\n" +
         chunked(kSmuggled),
     "HTTP/1.1 200 OK",
     {R"({"channel":"a","web_id":"1"})"}},
    {"chunked and a length", with_transfer_encoding("chunked\r\nContent-Length: 48", kSmuggled),
     "HTTP/1.1 400 Bad Request"},
};

// How many requests the server logged as handled.
std::size_t channel_records(const test::LogCapture& log) {
    std::size_t n = 0;
    for (const auto& message : log.messages()) {
        n += message.starts_with("CHANNEl**") ? 1 : 0;
    }
    return n;
}

class HostileInputTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInputTest, AnswersOnceClosesAndKeepsServing) {
    const HostileCase& c = GetParam();
    test::LogCapture log;
    TestServer server;

    RawClient client(server.port());
    client.send(c.bytes);
    const std::string received = client.read_to_end();

    EXPECT_TRUE(received.starts_with(c.status_line + "\r\n")) << received.substr(0, 200);
    EXPECT_EQ(count(received, "HTTP/1.1 "), 1u) << received;
    EXPECT_NE(received.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
    EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(server.sink().payloads("channel-added"), c.payloads);
    EXPECT_EQ(channel_records(log), c.payloads.size());
    expect_still_serving(server);
}

INSTANTIATE_TEST_SUITE_P(Requests, HostileInputTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) {
                             std::string name;
                             for (const char ch : std::string(info.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST(HeaderBoundTest, RequestJustWithinTheBoundIsServed) {
    TestServer server;
    RawClient client(server.port());
    const std::string head = "GET /?channel=big&web_id=1 HTTP/1.1\r\nHost: x\r\n";
    std::string fill = many_headers(server::kMaxHeaderBytes - head.size() - 200);
    ASSERT_TRUE(client.send(head + fill + "\r\n"));
    EXPECT_EQ(client.read_answer().status, 200u);
}

server::ServerOptions with_idle_timeout(std::chrono::milliseconds timeout) {
    auto options = test::any_port_options();
    options.limits.idle_timeout = timeout;
    return options;
}

TEST(SlowClientTest, UnfinishedRequestIsDroppedWithoutAnswer) {
    TestServer server(with_idle_timeout(std::chrono::milliseconds(100)));
    RawClient slow(server.port());
    ASSERT_TRUE(slow.send("GET /?channel=a&web_id=1 HTTP/1.1\r\nHost: x\r\n"));

    EXPECT_EQ(slow.read_to_end(), "");
    EXPECT_TRUE(server.sink().events().empty());
    expect_still_serving(server);
}

TEST(SlowClientTest, IdleKeptConnectionIsClosed) {
    TestServer server(with_idle_timeout(std::chrono::milliseconds(100)));
    RawClient idle(server.port());
    ASSERT_TRUE(idle.send(test::serialize("GET", "/?channel=a&web_id=1")));
    EXPECT_EQ(idle.read_answer().status, 200u);

    EXPECT_EQ(idle.read_to_end(), "");
    expect_still_serving(server);
}

// A client that keeps a connection busy with one byte now and then, each
// byte well within the time-out: the deadline covers the whole header, or
// the whole drain after an answer, so the connection ends all the same.
struct TrickleCase {
    const char* name;
    std::string opening;      // sent at once, then one byte at a time
    std::string status_line;  // the answer before the trickle; empty: none
};

void PrintTo(const TrickleCase& c, std::ostream* out) {
    *out << c.name;
}

const std::vector<TrickleCase> kTrickleCases = {
    {"header", "GET /?channel=a&web_id=1 HTTP/1.1\r\nX-Slow: ", ""},
    {"body after the answer", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n",
     "HTTP/1.1 405 Method Not Allowed"},
    {"input after an unreadable request", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
};

// Sends a byte every 50 ms until the server has closed the connection (a
// byte to a closed socket is answered with a reset, and a later send fails)
// or 10 s have passed, a safety bound far beyond any deadline used here.
bool closed_while_trickling(RawClient& client) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!client.send("a")) {
            return true;
        }
    }
    return false;
}

class TrickleTest : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(TrickleTest, ConnectionEndsAtTheDeadline) {
    const TrickleCase& c = GetParam();
    auto options = test::any_port_options();
    options.limits.idle_timeout = std::chrono::milliseconds(300);
    options.limits.drain_timeout = std::chrono::milliseconds(300);
    TestServer server(options);

    RawClient slow(server.port());
    ASSERT_TRUE(slow.send(c.opening));
    if (!c.status_line.empty()) {
        const std::string answer = slow.read_to_end();  // the server stops sending first
        EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer;
    }
    EXPECT_TRUE(closed_while_trickling(slow)) << "the server still reads after 10 s";
    EXPECT_TRUE(server.sink().events().empty());
    expect_still_serving(server);
}

INSTANTIATE_TEST_SUITE_P(Clients, TrickleTest, ::testing::ValuesIn(kTrickleCases),
                         [](const auto& info) {
                             std::string name;
                             for (const char ch : std::string(info.param.name)) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// The time-outs are far away here: every connection that gets closed is
// closed to make room, and every answer comes without waiting for one.
server::ServerOptions with_limit(std::size_t max_connections) {
    auto options = with_idle_timeout(std::chrono::minutes(10));
    options.limits.drain_timeout = std::chrono::minutes(10);
    options.limits.max_connections = max_connections;
    return options;
}

TEST(ConnectionLimitTest, IdleFloodDoesNotLockOutARequest) {
    TestServer server(with_limit(server::kMaxConnections));
    // A page that talked to us before the flood and keeps its connection.
    RawClient kept(server.port());
    ASSERT_TRUE(kept.send(test::serialize("GET", "/?channel=kept&web_id=1")));
    ASSERT_EQ(kept.read_answer().status, 200u);

    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 300; ++i) {
        flood.push_back(std::make_unique<RawClient>(server.port()));
        flood.back()->send("GET /?chan");
    }

    expect_still_serving(server);
    ASSERT_TRUE(kept.send(test::serialize("GET", "/?channel=kept&web_id=2")));
    EXPECT_EQ(kept.read_answer().status, 200u);
    // The oldest of the flood made room for the newer ones, unanswered.
    EXPECT_EQ(flood.front()->read_to_end(), "");
}

TEST(ConnectionLimitTest, ConnectionsDrainingAfterAnAnswerMakeRoom) {
    TestServer server(with_limit(2));
    RawClient first(server.port());
    RawClient second(server.port());
    for (RawClient* client : {&first, &second}) {
        // Answered at once; the rest of the body never comes.
        ASSERT_TRUE(client->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
        EXPECT_TRUE(client->read_to_end().starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));
    }

    expect_still_serving(server);
    EXPECT_TRUE(closed_while_trickling(first)) << "the oldest drain was not ended";
}

TEST(ConnectionLimitTest, LongestKeptConnectionMakesRoomAndPlacesComeBack) {
    TestServer server(with_limit(2));

    // Two kept connections, each answered once, so both hold a place while
    // they wait for their next request.
    RawClient first(server.port());
    RawClient second(server.port());
    for (RawClient* client : {&first, &second}) {
        ASSERT_TRUE(client->send(test::serialize("GET", "/?channel=kept&web_id=1")));
        ASSERT_EQ(client->read_answer().status, 200u);
    }

    // A third one is served; the connection kept the longest is closed.
    RawClient third(server.port());
    ASSERT_TRUE(third.send(test::serialize("GET", "/?channel=third&web_id=1")));
    EXPECT_EQ(third.read_answer().status, 200u);
    EXPECT_EQ(first.read_to_end(), "");

    // The second one ends; its place is free again once the client sees the
    // end, so the next one is served without closing the third.
    ASSERT_TRUE(
        second.send(test::serialize("GET", "/?channel=last&web_id=1", {{"Connection", "close"}})));
    EXPECT_EQ(second.read_answer().status, 200u);
    EXPECT_EQ(second.read_to_end(), "");
    expect_still_serving(server);
    ASSERT_TRUE(third.send(test::serialize("GET", "/?channel=third&web_id=2")));
    EXPECT_EQ(third.read_answer().status, 200u);

    EXPECT_EQ(server.sink().payloads("channel-added"),
              (std::vector<std::string>{
                  R"({"channel":"kept","web_id":"1"})", R"({"channel":"kept","web_id":"1"})",
                  R"({"channel":"third","web_id":"1"})", R"({"channel":"last","web_id":"1"})",
                  R"({"channel":"after","web_id":"1"})", R"({"channel":"third","web_id":"2"})"}));
}

}  // namespace
}  // namespace korvel
