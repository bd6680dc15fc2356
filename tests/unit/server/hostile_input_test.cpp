// What any page or program on this machine may throw at the server: oversized
// requests, bytes that are not HTTP, bodies, slow clients, many connections.
// Each case ends with the server still answering a proper request.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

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

struct HostileCase {
    const char* name;
    std::string bytes;
    std::string status_line;  // the one answer's first line
    std::vector<std::string> payloads = {};

    // Test names (and CTest's list) show the case's name, not its bytes.
    void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }
    // "channel-added" payloads
};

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
};

class HostileInputTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInputTest, AnswersOnceClosesAndKeepsServing) {
    const HostileCase& c = GetParam();
    TestServer server;

    RawClient client(server.port());
    client.send(c.bytes);
    const std::string received = client.read_to_end();

    EXPECT_TRUE(received.starts_with(c.status_line + "\r\n")) << received.substr(0, 200);
    EXPECT_EQ(count(received, "HTTP/1.1 "), 1u) << received;
    EXPECT_NE(received.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
    EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(server.sink().payloads("channel-added"), c.payloads);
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

TEST(ConnectionLimitTest, ConnectionsOverTheLimitAreClosedAndPlacesComeBack) {
    auto options = test::any_port_options();
    options.limits.max_connections = 2;
    TestServer server(options);

    // Two kept connections, each answered once, so both hold a place.
    RawClient first(server.port());
    RawClient second(server.port());
    for (RawClient* client : {&first, &second}) {
        ASSERT_TRUE(client->send(test::serialize("GET", "/?channel=kept&web_id=1")));
        ASSERT_EQ(client->read_answer().status, 200u);
    }

    RawClient over(server.port());
    over.send(test::serialize("GET", "/?channel=over&web_id=1"));
    EXPECT_EQ(over.read_to_end(), "");

    // The first one ends; its place is free again once the client sees the end.
    ASSERT_TRUE(
        first.send(test::serialize("GET", "/?channel=last&web_id=1", {{"Connection", "close"}})));
    EXPECT_EQ(first.read_answer().status, 200u);
    EXPECT_EQ(first.read_to_end(), "");
    expect_still_serving(server);

    EXPECT_EQ(server.sink().payloads("channel-added"),
              (std::vector<std::string>{
                  R"({"channel":"kept","web_id":"1"})", R"({"channel":"kept","web_id":"1"})",
                  R"({"channel":"last","web_id":"1"})", R"({"channel":"after","web_id":"1"})"}));
}

}  // namespace
}  // namespace korvel
