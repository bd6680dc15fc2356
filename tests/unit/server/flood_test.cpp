// A page that calls the channel route without end, over real loopback
// sockets: refused past the rate limit, the log kept small, the server still
// answering. The rate limit reads a clock the test moves by hand.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/logging.hpp"
#include "server_fixture.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::TestServer;

// Only a guard against a hung server; no test depends on it.
constexpr auto kSafety = 30s;

using test::ManualClock;

// The server reads time through this function from construction on. Tests declare the clock before
// the server, so it is destroyed after it, and a later advance() on that clock is seen by the
// running server.
server::ServerOptions options_with(ManualClock& clock) {
    server::ServerOptions options = test::any_port_options();
    options.limits.clock = clock.function();
    return options;
}

// For a HEAD request `head` drops only the body check: Content-Length must still be 17, the length
// of "Too many requests", as a GET would get. The three CORS headers matter on a refusal too,
// since without them a page on another origin could not read the 429.
void expect_refused(const Reply& reply, bool head = false) {
    EXPECT_EQ(reply.status, 429u);
    EXPECT_EQ(reply.header("retry-after"), "1");
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, head ? "" : "Too many requests");
    EXPECT_EQ(reply.header("content-length"), "17");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("access-control-allow-methods"), "*");
    EXPECT_EQ(reply.header("access-control-allow-headers"), "*");
}

// The tests compare this as a whole line, level included. Its figures are spelled out rather than
// built from kChannelBurst, so they must be kept in step with the text the server logs.
const std::string kRefusing =
    "WARN Refusing channel requests over the rate limit of 20 at once and 5 a second per origin, "
    "40 at once and 10 a second in all";

TEST(RateLimitTest, BurstIsServedAsBeforeThenRefusedUntilATokenIsBack) {
    test::LogCapture log;
    ManualClock clock;
    TestServer server(options_with(clock));

    std::vector<std::string> expected;
    // The clock does not move during the loop, so no token comes back and exactly kChannelBurst
    // requests empty the allowance.
    for (std::size_t i = 0; i < server::kChannelBurst; ++i) {
        const std::string n = std::to_string(i);
        const Reply reply = test::request(server.port(), "GET", "/?channel=c" + n + "&web_id=" + n);
        ASSERT_EQ(reply.status, 200u) << "request " << i;
        EXPECT_EQ(reply.body, R"({"status":"success","message":"Added channel c)" + n +
                                  " with web_id " + n + "\"}");
        expected.push_back("INFO CHANNEl**c" + n + "**");
        expected.push_back("INFO WEBID**" + n + "**");
    }
    EXPECT_EQ(test::server_lines(log), expected);

    // Refused: no record of the values, no event; one line says so.
    expect_refused(test::request(server.port(), "GET", "/?channel=over&web_id=1"));
    // HEAD is held to the same limit as GET. After two refusals `expected` still gains just one
    // notice, so a second refusal must not log another.
    expect_refused(test::request(server.port(), "HEAD", "/?channel=over&web_id=2"), true);
    expected.push_back(kRefusing);
    EXPECT_EQ(test::server_lines(log), expected);
    EXPECT_EQ(server.sink().payloads("channel-added").size(), server::kChannelBurst);

    // A bad query is answered as before and costs no token.
    EXPECT_EQ(test::request(server.port(), "GET", "/?web_id=1").status, 400u);

    // At 5 tokens a second one token takes 200 ms: at 199 ms the request is still refused, and 1
    // ms more completes it. The refusal in between must not throw away the 199 ms already
    // gathered, or the next request would fail.
    clock.advance(199ms);
    expect_refused(test::request(server.port(), "GET", "/?channel=over&web_id=3"));
    clock.advance(1ms);
    const Reply after = test::request(server.port(), "GET", "/?channel=after&web_id=1");
    EXPECT_EQ(after.status, 200u);
    EXPECT_FALSE(after.has_header("retry-after"));
    expected.push_back("INFO CHANNEl**after**");
    expected.push_back("INFO WEBID**1**");
    EXPECT_EQ(test::server_lines(log), expected);
}

// No origin gives an empty list, so the request has no Origin header at all, which is not the same
// as one with an empty value.
std::vector<std::pair<std::string, std::string>> origin_header(
    const std::optional<std::string>& origin) {
    if (!origin) {
        return {};
    }
    return {{"Origin", *origin}};
}

// A browser sets Origin on every cross-origin request, and a page cannot
// change it: it is what tells a flooding tab from the vendor's page.
TEST(RateLimitTest, AFloodFromOneOriginLeavesOthersTheirChannel) {
    struct Case {
        const char* name;
        std::optional<std::string> flooder;
        std::optional<std::string> caller;
    };
    // Requests without an Origin share an allowance of their own: in the second case they too are
    // cut off after kChannelBurst. The last case differs only in the port, so the port has to be
    // part of what tells callers apart.
    const Case cases[] = {
        {"a page floods, another page calls", "https://flood.example", "https://vendor.example"},
        {"requests without an Origin flood, a page calls", std::nullopt, "https://vendor.example"},
        {"a page floods, a request without an Origin", "https://flood.example", std::nullopt},
        {"the same host on another port is another page", "http://localhost:8080",
         "http://localhost:8081"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Log, clock and server are new for each case, so one case's flood cannot use up the
        // tokens of the next.
        test::LogCapture log;
        // Time stands still: the flood never gets a token back.
        ManualClock clock;
        TestServer server(options_with(clock));

        test::RawClient flood(server.port());
        // Waits for the answer before returning, so the flood runs strictly one request after
        // another on a single connection. The check is an EXPECT because gtest's ASSERT macros do
        // not compile in a function that returns a value.
        const auto flood_once = [&] {
            EXPECT_TRUE(flood.send(
                test::serialize("GET", "/?channel=flood&web_id=1", origin_header(c.flooder))));
            return flood.read_answer().status;
        };
        std::map<unsigned, std::size_t> statuses;
        // With 20 at once per origin and 40 in all, these 50 requests give 20 served and 30
        // refused. The refused ones must not draw on the shared 40: if they did, 20 + 30 would
        // exhaust it and the other caller below would be refused as well.
        for (std::size_t i = 0; i < server::kChannelBurst + 30; ++i) {
            ++statuses[flood_once()];
        }
        EXPECT_EQ(statuses,
                  (std::map<unsigned, std::size_t>{{200, server::kChannelBurst}, {429, 30}}));

        const Reply reply = test::request(server.port(), "GET", "/?channel=vendor&web_id=42",
                                          origin_header(c.caller));
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body,
                  R"({"status":"success","message":"Added channel vendor with web_id 42"})");
        // The flood's own records come first, so just the last pair is compared. The size check
        // guards `end() - 2`, which would be invalid on a shorter list.
        const auto lines = test::server_lines(log);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
                  (std::vector<std::string>{"INFO CHANNEl**vendor**", "INFO WEBID**42**"}));
        const auto payloads = server.sink().payloads("channel-added");
        ASSERT_FALSE(payloads.empty());
        EXPECT_EQ(payloads.back(), R"({"channel":"vendor","web_id":"42"})");

        // The flood is still held back.
        EXPECT_EQ(flood_once(), 429u);
    }
}

TEST(RateLimitTest, FloodOfLongValuesKeepsTheLogSmallAndTheServerAnswering) {
    const test::LogFile file;
    test::LogCapture log;
    ManualClock clock;
    TestServer server(options_with(clock));
    // Taken once the server is up, so that what start-up wrote is not counted. The growth allowed
    // below is 2 * 20 * 1024 = 40960 bytes, about 1 KiB for each cut line.
    const auto started = file.size();
    const std::string channel(8192, 'c');
    // Both within the 16 KiB a request header may take.
    const std::string web_id(6000, 'w');
    const std::string target = "/?channel=" + channel + "&web_id=" + web_id;

    // Four kept connections at once, as a page's parallel fetches would be.
    constexpr int kClients = 4;
    constexpr int kEach = 50;
    // Sized before the threads start and never resized; each thread writes to its own element, so
    // no lock is needed. The maps are read only after the joins.
    std::vector<std::map<unsigned, int>> statuses(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // `i` is captured by value because the loop goes on changing it while the thread runs.
        clients.emplace_back([&, i] {
            test::RawClient client(server.port());
            for (int n = 0; n < kEach; ++n) {
                // A failed send ends this client early; the missing answers then show up in the
                // total compared after the joins.
                if (!client.send(test::serialize("GET", target))) {
                    return;
                }
                const Reply reply = client.read_answer();
                ++statuses[i][reply.status];
                if (reply.status == 429) {
                    expect_refused(reply);
                }
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    std::map<unsigned, int> all;
    for (const auto& s : statuses) {
        for (const auto& [status, n] : s) {
            all[status] += n;
        }
    }
    // Of 4 * 50 = 200 requests 20 are served and 180 refused. Which client gets the served ones
    // depends on scheduling, so only the sums are fixed.
    EXPECT_EQ(all, (std::map<unsigned, int>{
                       {200, static_cast<int>(server::kChannelBurst)},
                       {429, kClients * kEach - static_cast<int>(server::kChannelBurst)}}));

    // Each value is logged cut to its first 512 bytes; the event has it all.
    const std::string logged_channel =
        "INFO CHANNEl**" + channel.substr(0, server::kLoggedValueBytes) + "**… (8192 bytes in all)";
    const std::string logged_web_id =
        "INFO WEBID**" + web_id.substr(0, server::kLoggedValueBytes) + "**… (6000 bytes in all)";
    // Counting equal lines drops their order, so the check does not depend on how the clients'
    // requests interleave. A line of any other kind would add a key and fail the comparison.
    std::map<std::string, int> lines;
    for (const auto& line : test::server_lines(log)) {
        ++lines[line];
    }
    EXPECT_EQ(lines,
              (std::map<std::string, int>{{logged_channel, static_cast<int>(server::kChannelBurst)},
                                          {logged_web_id, static_cast<int>(server::kChannelBurst)},
                                          {kRefusing, 1}}));
    // 40 cut lines and the notice, from 200 requests of 14 KiB each.
    EXPECT_LT(file.size() - started, 2 * server::kChannelBurst * 1024);
    const auto payloads = server.sink().payloads("channel-added");
    ASSERT_EQ(payloads.size(), server::kChannelBurst);
    // All clients send the same target, so the first payload is the same whichever of them was
    // served first.
    EXPECT_EQ(payloads.front(), R"({"channel":")" + channel + R"(","web_id":")" + web_id + "\"}");

    // 200 ms bring back one token at 5 a second, enough for this single request.
    clock.advance(200ms);
    EXPECT_EQ(test::request(server.port(), "GET", "/?channel=after&web_id=1").status, 200u);
}

TEST(RateLimitTest, EveryRefusalIsCountedInTheSummaries) {
    test::LogCapture log;
    ManualClock clock;
    server::ServerOptions options = options_with(clock);
    // One request is served and the clock then stands still, so each of the next seven is refused.
    // The summaries must come by real time, as this test never advances the manual clock.
    options.limits.channel_burst = 1;
    // Short, so the test need not wait a minute; how the refusals fall into
    // intervals is up to the machine, the total is not.
    options.limits.refusal_summary_interval = 20ms;
    TestServer server(std::move(options));

    constexpr int kRefused = 7;
    EXPECT_EQ(test::request(server.port(), "GET", "/?channel=a&web_id=1").status, 200u);
    for (int i = 0; i < kRefused; ++i) {
        EXPECT_EQ(test::request(server.port(), "GET", "/?channel=a&web_id=1").status, 429u);
    }

    // Reads the whole log again on each call and adds up the numbers, so it does not matter
    // whether the seven refusals fall into one summary or several. The "Refusing" notice does not
    // match the format and adds nothing.
    const auto counted = [&] {
        int refused = 0;
        for (const auto& line : test::server_lines(log)) {
            int n = 0;
            if (std::sscanf(line.c_str(), "WARN Refused %d channel request", &n) == 1) {
                refused += n;
            }
        }
        return refused;
    };
    const auto deadline = std::chrono::steady_clock::now() + kSafety;
    // Polls until the total is reached, so a fast machine does not wait long; on a hung server the
    // loop gives up and the comparison after it reports the shortfall.
    while (counted() < kRefused && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(counted(), kRefused);
    for (const auto& line : test::server_lines(log)) {
        if (line.starts_with("WARN Refused")) {
            EXPECT_TRUE(line.ends_with(" over the rate limit in the last minute")) << line;
        }
    }
}

TEST(LogBudgetTest, RequestsPastTheBudgetAreAnsweredButNotLogged) {
    const test::LogFile file;
    test::LogCapture log;
    ManualClock clock;
    server::ServerOptions options = options_with(clock);
    // Raised so that the per-origin limit stays out of the way and the log budget alone decides
    // what is recorded.
    options.limits.channel_burst = 1000;
    options.limits.channel_log_budget = 8 * 1024;
    TestServer server(std::move(options));
    const auto started = file.size();
    // Backslashes (%5C) take twice their bytes in the file.
    std::string value;
    // Each value decodes to 2000 bytes, half of them backslashes. Cut to 512 bytes it holds 256 of
    // them and takes 768 in the file, so a pair needs over 1536 and at most five pairs fit in
    // 8192. Counting unescaped bytes would let too many through.
    for (int i = 0; i < 1000; ++i) {
        value += "v%5C";
    }

    // Stays below the 40 at once allowed in all, a limit this test does not raise, yet is far more
    // than the budget can record.
    constexpr std::size_t kRequests = 30;
    for (std::size_t i = 0; i < kRequests; ++i) {
        const Reply reply =
            test::request(server.port(), "GET", "/?channel=" + value + "&web_id=" + value);
        ASSERT_EQ(reply.status, 200u) << "request " << i;
    }

    // At least one pair and the notice; `lines.back()` needs a list that is not empty.
    const auto lines = test::server_lines(log);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(),
              "WARN Further channel requests are not logged: they have used this run's log "
              "budget of 8192 bytes");
    // Whole pairs only, then the notice, all within the budget.
    EXPECT_EQ(lines.size() % 2, 1u);
    // `i + 1 < size` leaves out the notice at the end. Even positions must hold the channel and
    // odd ones the web_id, so a pair cut in half by the budget would show.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with(i % 2 == 0 ? "INFO CHANNEl**" : "INFO WEBID**")) << i;
    }
    EXPECT_LE(file.size() - started, 8u * 1024);
    // The budget limits the log alone: all 30 requests still reach the sink as events.
    EXPECT_EQ(server.sink().payloads("channel-added").size(), kRequests);
}

}  // namespace
}  // namespace korvel
