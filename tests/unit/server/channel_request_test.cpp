// GET "/" with a channel and a web id, and everything else the route table
// answers, over real loopback sockets.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/logging.hpp"
#include "server_fixture.hpp"

namespace korvel {
namespace {

using test::Reply;
using test::TestServer;

// Holds for error answers and preflights as well as for successes, since a page can read an answer
// from another origin only if that answer carries the allow-origin header.
void expect_cross_origin(const Reply& reply) {
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("access-control-allow-methods"), "*");
    EXPECT_EQ(reply.header("access-control-allow-headers"), "*");
    EXPECT_FALSE(reply.has_header("access-control-allow-credentials"));
    EXPECT_FALSE(reply.has_header("access-control-expose-headers"));
    EXPECT_FALSE(reply.has_header("access-control-max-age"));
    EXPECT_FALSE(reply.has_header("access-control-allow-private-network"));
}

// One request and all that it must cause: the answer, the log records and the broadcast events.
// Rows are aggregates filled by position, so a new field belongs at the end with a default, as
// sink_failure has, or every row has to change.
struct Case {
    const char* name;
    const char* method;
    std::string target;
    unsigned status;
    // Empty together with body in the rows whose answer has no content: 404, 405 and the 400 for a
    // target that is no URI.
    std::string content_type;
    std::string body;
    // Level, a space, then the message after escaping. An encoded CR LF in a value has to show up
    // as the four characters \r\n inside one record, so that a request cannot start a log line of
    // its own.
    std::vector<std::string> lines;     // server log records, in order
    // Each is a JSON object whose values are both strings, so web_id 42 arrives as "42". Here the
    // values are decoded but do not carry the log's escapes.
    std::vector<std::string> payloads;  // "channel-added" payloads
    // When set, the sink fails with this text. The client still gets its 200, and the failure
    // shows only as an extra ERROR record.
    std::optional<std::string> sink_failure = std::nullopt;
};

// Test names (and CTest's list) show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

const std::string kJson = "application/json";
const std::string kText = "text/plain; charset=utf-8";
// Also the answer when both fields are missing: channel is reported before web_id.
const std::string kMissingChannel = "Failed to deserialize query string: missing field `channel`";

// A repeated field is reported ahead of a missing one, as the row with two web_id and no channel
// shows. Names and values are both decoded, so %63hannel is channel and a plus is a space, while a
// percent sign without two hex digits after it stays as it is. Bytes that are not UTF-8 become
// U+FFFD, one for each broken sequence: %E4%B8 gives one, not two. The rows that fail expect no
// log records and no events, so a request is checked in full before it has any effect.
const std::vector<Case> kCases = {
    {"valid",
     "GET",
     "/?channel=abc&web_id=42",
     200,
     kJson,
     R"({"status":"success","message":"Added channel abc with web_id 42"})",
     {"INFO CHANNEl**abc**", "INFO WEBID**42**"},
     {R"({"channel":"abc","web_id":"42"})"}},
    {"parameters in any order",
     "GET",
     "/?web_id=42&channel=abc",
     200,
     kJson,
     R"({"status":"success","message":"Added channel abc with web_id 42"})",
     {"INFO CHANNEl**abc**", "INFO WEBID**42**"},
     {R"({"channel":"abc","web_id":"42"})"}},
    {"no query", "GET", "/", 400, kText, kMissingChannel, {}, {}},
    {"empty query", "GET", "/?", 400, kText, kMissingChannel, {}, {}},
    {"web_id only", "GET", "/?web_id=42", 400, kText, kMissingChannel, {}, {}},
    {"channel only",
     "GET",
     "/?channel=abc",
     400,
     kText,
     "Failed to deserialize query string: missing field `web_id`",
     {},
     {}},
    {"channel twice",
     "GET",
     "/?channel=a&web_id=42&channel=b",
     400,
     kText,
     "Failed to deserialize query string: duplicate field `channel`",
     {},
     {}},
    {"web_id twice before a missing channel",
     "GET",
     "/?web_id=1&web_id=2",
     400,
     kText,
     "Failed to deserialize query string: duplicate field `web_id`",
     {},
     {}},
    {"extra parameters ignored",
     "GET",
     "/?ts=1712345678&channel=abc&x&web_id=42&y=",
     200,
     kJson,
     R"({"status":"success","message":"Added channel abc with web_id 42"})",
     {"INFO CHANNEl**abc**", "INFO WEBID**42**"},
     {R"({"channel":"abc","web_id":"42"})"}},
    {"empty web_id",
     "GET",
     "/?channel=A&web_id=",
     200,
     kJson,
     R"({"status":"success","message":"Added channel A with web_id "})",
     {"INFO CHANNEl**A**", "INFO WEBID****"},
     {R"({"channel":"A","web_id":""})"}},
    {"channel without =",
     "GET",
     "/?channel&web_id=7",
     200,
     kJson,
     R"({"status":"success","message":"Added channel  with web_id 7"})",
     {"INFO CHANNEl****", "INFO WEBID**7**"},
     {R"({"channel":"","web_id":"7"})"}},
    {"plus is a space, %2B a plus",
     "GET",
     "/?channel=a+b%2Bc&web_id=1+%2B+1",
     200,
     kJson,
     R"({"status":"success","message":"Added channel a b+c with web_id 1 + 1"})",
     {"INFO CHANNEl**a b+c**", "INFO WEBID**1 + 1**"},
     {R"({"channel":"a b+c","web_id":"1 + 1"})"}},
    {"percent-encoded Chinese",
     "GET",
     "/?channel=%E5%AE%98%E7%BD%91&web_id=%E4%B8%AD",
     200,
     kJson,
     R"({"status":"success","message":"Added channel 官网 with web_id 中"})",
     {"INFO CHANNEl**官网**", "INFO WEBID**中**"},
     {R"({"channel":"官网","web_id":"中"})"}},
    {"field names are decoded too",
     "GET",
     "/?%63hannel=abc&web%5Fid=42",
     200,
     kJson,
     R"({"status":"success","message":"Added channel abc with web_id 42"})",
     {"INFO CHANNEl**abc**", "INFO WEBID**42**"},
     {R"({"channel":"abc","web_id":"42"})"}},
    {"quotes and backslashes: escaped in JSON, not in the log",
     "GET",
     "/?channel=%22q%22&web_id=a%5Cb",
     200,
     kJson,
     R"({"status":"success","message":"Added channel \"q\" with web_id a\\b"})",
     {R"(INFO CHANNEl**"q"**)", R"(INFO WEBID**a\b**)"},
     {R"({"channel":"\"q\"","web_id":"a\\b"})"}},
    {"line breaks and controls escaped in the log only",
     "GET",
     "/?channel=x%0D%0A%5B2025-01-01%5D%5BERROR%5D+forged&web_id=%09%00%7F%C2%85%E2%80%A8",
     200,
     kJson,
     R"({"status":"success","message":"Added channel x\r\n[2025-01-01][ERROR] forged with web_id )"
     "\\t\\u0000\x7f\xc2\x85\xe2\x80\xa8\"}",
     {R"(INFO CHANNEl**x\r\n[2025-01-01][ERROR] forged**)",
      R"(INFO WEBID**\t\x00\x7f\u{85}\u{2028}**)"},
     {"{\"channel\":\"x\\r\\n[2025-01-01][ERROR] forged\",\"web_id\":\"\\t\\u0000\x7f\xc2\x85"
      "\xe2\x80\xa8\"}"}},
    // Overrides and isolates would turn the rest of a log line around on
    // screen; their neighbours (narrow no-break space, U+206A) are plain text.
    {"bidi controls escaped in the log only",
     "GET",
     "/?channel=a%E2%80%AAb%E2%80%AE%E2%80%AF&web_id=%E2%81%A6c%E2%81%A9%E2%81%AA",
     200,
     kJson,
     "{\"status\":\"success\",\"message\":\"Added channel a\u202Ab\u202E\u202F with web_id "
     "\u2066c\u2069\u206A\"}",
     {"INFO CHANNEl**a\\u{202a}b\\u{202e}\u202F**", "INFO WEBID**\\u{2066}c\\u{2069}\u206A**"},
     {"{\"channel\":\"a\u202Ab\u202E\u202F\",\"web_id\":\"\u2066c\u2069\u206A\"}"}},
    {"invalid UTF-8 replaced",
     "GET",
     "/?channel=%FFok%C3&web_id=%E4%B8",
     200,
     kJson,
     R"({"status":"success","message":"Added channel �ok� with web_id �"})",
     {"INFO CHANNEl**�ok�**", "INFO WEBID**�**"},
     {R"({"channel":"�ok�","web_id":"�"})"}},
    {"bytes a strict URL parser refuses are kept",
     "GET",
     "/?channel=100%&web_id=a%zz\"{|}",
     200,
     kJson,
     R"({"status":"success","message":"Added channel 100% with web_id a%zz\"{|}"})",
     {"INFO CHANNEl**100%**", R"(INFO WEBID**a%zz"{|}**)"},
     {R"({"channel":"100%","web_id":"a%zz\"{|}"})"}},
    {"raw UTF-8 in the target",
     "GET",
     "/?channel=官网&web_id=1",
     200,
     kJson,
     R"({"status":"success","message":"Added channel 官网 with web_id 1"})",
     {"INFO CHANNEl**官网**", "INFO WEBID**1**"},
     {R"({"channel":"官网","web_id":"1"})"}},
    {"absolute-form target",
     "GET",
     "http://127.0.0.1/?channel=abc&web_id=42",
     200,
     kJson,
     R"({"status":"success","message":"Added channel abc with web_id 42"})",
     {"INFO CHANNEl**abc**", "INFO WEBID**42**"},
     {R"({"channel":"abc","web_id":"42"})"}},
    {"failing event sink",
     "GET",
     "/?channel=abc&web_id=42",
     200,
     kJson,
     R"({"status":"success","message":"Added channel abc with web_id 42"})",
     {"INFO CHANNEl**abc**", "INFO WEBID**42**",
      "ERROR Failed to emit event: no window to deliver to"},
     {},
     "no window to deliver to"},
    {"POST is not allowed", "POST", "/?channel=abc&web_id=42", 405, "", "", {}, {}},
    {"PUT is not allowed", "PUT", "/", 405, "", "", {}, {}},
    {"other path", "GET", "/other?channel=abc&web_id=42", 404, "", "", {}, {}},
    {"path below the root", "GET", "/channel/?channel=abc&web_id=42", 404, "", "", {}, {}},
    {"target that is no URI", "GET", "*", 400, "", "", {}, {}},
    {"POST to another path", "POST", "/other", 404, "", "", {}, {}},
};

// Holds no state; every case builds its own log capture and server. The plain tests below can
// share the suite name because the parameterized cases are registered with the prefix Requests/.
class ChannelRequestTest : public ::testing::TestWithParam<Case> {};

TEST_P(ChannelRequestTest, AnswersLogsAndBroadcasts) {
    const Case& c = GetParam();
    // Comes before the server so that records are captured from its start and the capture is
    // destroyed after it.
    test::LogCapture log;
    TestServer server;
    // Has to be set before the request, because the handler broadcasts while it is being answered.
    if (c.sink_failure) {
        server.sink().fail_with(c.sink_failure);
    }

    const Reply reply = test::request(server.port(), c.method, c.target);

    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("content-type"), c.content_type);
    EXPECT_EQ(reply.body, c.body);
    // Counted in bytes, as the header requires, so 官网 adds 6 and an empty body still has to
    // announce 0.
    EXPECT_EQ(reply.header("content-length"), std::to_string(c.body.size()));
    expect_cross_origin(reply);
    if (c.status == 405) {
        EXPECT_EQ(reply.header("allow"), "GET,HEAD");
    }
    // The answer is written after the handler has logged and broadcast.
    EXPECT_EQ(test::server_lines(log), c.lines);
    EXPECT_EQ(server.sink().payloads("channel-added"), c.payloads);
    // payloads looks at one event name only; comparing the total as well catches an event sent
    // under another name.
    EXPECT_EQ(server.sink().events().size(), c.payloads.size());
}

// Test names may hold only letters, digits and underscores, so other characters are replaced:
// "web_id only" becomes web_id_only. Two case names that differ only in such characters would end
// up the same, and names must be unique.
INSTANTIATE_TEST_SUITE_P(Requests, ChannelRequestTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string name;
                             for (const char ch : std::string(info.param.name)) {
                                 // isalnum is undefined for negative values, which a plain char
                                 // may have, hence the cast.
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// HEAD has the same side effects as GET: both log records and the event. Only the body is left
// out, while the headers describe the one a GET would return.
TEST(ChannelRequestTest, HeadRunsTheHandlerAndAnswersWithoutBody) {
    test::LogCapture log;
    TestServer server;
    const std::string target = "/?channel=abc&web_id=42";

    const Reply head = test::request(server.port(), "HEAD", target);
    // Taken before the GET below, which logs the same two lines again.
    const auto head_lines = test::server_lines(log);
    const Reply get = test::request(server.port(), "GET", target);

    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-type"), "application/json");
    // The GET's body supplies the expected length, so the check does not depend on the wording of
    // the message.
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    expect_cross_origin(head);
    EXPECT_EQ(head_lines, (std::vector<std::string>{"INFO CHANNEl**abc**", "INFO WEBID**42**"}));
    // One payload from the HEAD and an identical one from the GET, in that order.
    EXPECT_EQ(server.sink().payloads("channel-added"),
              (std::vector<std::string>{R"({"channel":"abc","web_id":"42"})",
                                        R"({"channel":"abc","web_id":"42"})"}));
}

// An OPTIONS request gets 200 whatever its path: /other is answered like the root, though a GET
// for it is a 404.
TEST(ChannelRequestTest, PreflightIsAnsweredWithoutRunningTheHandler) {
    test::LogCapture log;
    TestServer server;
    for (const char* target : {"/?channel=abc&web_id=42", "/other"}) {
        SCOPED_TRACE(target);
        const Reply reply = test::request(server.port(), "OPTIONS", target,
                                          {{"Origin", "https://any.example"},
                                           {"Access-Control-Request-Method", "GET"},
                                           {"Access-Control-Request-Headers", "x-custom"}});
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "");
        expect_cross_origin(reply);
    }
    // Checked after the loop, so it covers both targets; the first would have been logged and
    // broadcast had it reached the handler.
    EXPECT_TRUE(test::server_lines(log).empty());
    EXPECT_TRUE(server.sink().events().empty());
}

TEST(ChannelRequestTest, KeptConnectionServesRequestsInTurn) {
    TestServer server;
    test::RawClient client(server.port());
    // Two requests written at once: the second must not be lost or mixed up.
    ASSERT_TRUE(client.send(test::serialize("GET", "/?channel=a&web_id=1") +
                            test::serialize("GET", "/?web_id=2")));
    // Answers carry nothing that ties them to a request, so their order has to match: 200 for the
    // complete query, then 400 for the one without a channel.
    const Reply first = client.read_answer();
    const Reply second = client.read_answer();
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(second.status, 400u);
    ASSERT_TRUE(client.send(test::serialize("GET", "/?channel=c&web_id=3")));
    // The 400 before it must not have closed the connection.
    EXPECT_EQ(client.read_answer().status, 200u);
    // Only the two complete requests are broadcast, in the order they were sent; the refused one
    // between them leaves no trace.
    EXPECT_EQ(server.sink().payloads("channel-added"),
              (std::vector<std::string>{R"({"channel":"a","web_id":"1"})",
                                        R"({"channel":"c","web_id":"3"})"}));
}

}  // namespace
}  // namespace korvel
