// The pieces that keep a flood of channel requests from the log: the token
// bucket, Retry-After, the cap on a logged value and the log budget.

#include "server/channel_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server_fixture.hpp"
#include "support/test_support.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using server::LogLine;

using test::ManualClock;

// Time moves on by advance first, then one token is asked for; taken says whether it is granted.
struct Step {
    std::chrono::milliseconds advance;
    bool taken;
};

struct BucketCase {
    const char* name;
    std::size_t burst;
    double per_second;
    std::vector<Step> steps;
};

// With 5 tokens a second, one takes 200 ms. In the last case 100 ms and 50 ms leave 0.75 of a
// token, still refused, and 60 ms more completes it; had a refusal discarded the fraction, those
// 60 ms would give only 0.3.
const std::vector<BucketCase> kBucketCases = {
    {"the burst, then nothing while time stands still",
     3,
     1,
     {{0ms, true}, {0ms, true}, {0ms, true}, {0ms, false}, {0ms, false}}},
    {"one token back after 1/rate, not before",
     2,
     1,
     {{0ms, true}, {0ms, true}, {999ms, false}, {1ms, true}, {0ms, false}}},
    {"a long pause refills to the burst and no further",
     2,
     5,
     {{0ms, true}, {0ms, true}, {3600s, true}, {0ms, true}, {0ms, false}}},
    {"fractions of a token add up across refusals",
     1,
     5,
     {{0ms, true}, {100ms, false}, {50ms, false}, {60ms, true}, {0ms, false}}},
};

TEST(TokenBucketTest, TakesAndRefills) {
    for (const auto& c : kBucketCases) {
        SCOPED_TRACE(c.name);
        // Time is passed in by hand, so no step depends on how fast the test runs.
        auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
        server::TokenBucket bucket(c.burst, c.per_second, now);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            now += c.steps[i].advance;
            // wait only says how long until a token is there; the token is spent by take, which is
            // called just when wait returns nothing.
            const auto wait = bucket.wait(now);
            if (!wait) {
                bucket.take();
            }
            EXPECT_EQ(!wait.has_value(), c.steps[i].taken);
            if (wait) {
                EXPECT_GT(*wait, 0ns);
                // A refused caller lacks at most one whole token, so the wait cannot exceed the
                // time one takes to refill: 200 ms at 5 a second.
                EXPECT_LE(*wait, std::chrono::nanoseconds(std::chrono::seconds(1)) / c.per_second);
            }
        }
    }
}

// One request of a rate-limit case: after `advance`, from `origin` (none: no
// Origin header); admitted, or refused with this wait.
struct Call {
    std::chrono::milliseconds advance;
    std::optional<std::string> origin;
    // Empty means the call is admitted.
    std::optional<std::chrono::milliseconds> refused_for;
};

struct RateCase {
    const char* name;
    // burst and per_second apply to each origin by itself; the pair ending in _in_all applies to
    // the sum of all calls.
    std::size_t burst;
    double per_second;
    std::size_t burst_in_all;
    double per_second_in_all;
    // How many origins are remembered at a time; beyond that the one seen least recently is
    // dropped, and its allowance starts afresh if it returns.
    std::size_t origins;
    std::vector<Call> calls;
};

// The scheme and the suffix put this 16 characters over the longest origin accepted.
const std::string kLongOrigin = "https://" + std::string(server::kLongestOrigin, 'a') + ".example";

// When both limits refuse, the longer wait is reported: in the second case a.example needs 1000 ms
// for its own token though the shared one is back in 500 ms. In the third, b.example would have to
// wait 10 s at 0.1 a second if the shared refusal had cost it its token. A rate of 0 never
// refills, and the wait is then given as 60 s. A refused call still counts as seen, which is what
// keeps a.example remembered in the fourth case.
const std::vector<RateCase> kRateCases = {
    {"each origin, and no origin, has its own allowance",
     2,
     1,
     100,
     100,
     64,
     {{0ms, "https://a.example", {}},
      {0ms, "https://a.example", {}},
      {0ms, "https://a.example", 1000ms},
      {0ms, "https://b.example", {}},
      {0ms, std::nullopt, {}},
      {0ms, std::nullopt, {}},
      {0ms, std::nullopt, 1000ms},
      {0ms, "https://b.example", {}},
      {0ms, "https://b.example", 1000ms},
      {1000ms, "https://a.example", {}}}},
    {"the shared cap holds them all together, and says when",
     2,
     1,
     3,
     2,
     64,
     {{0ms, "https://a.example", {}},
      {0ms, "https://a.example", {}},
      {0ms, std::nullopt, {}},
      {0ms, "https://b.example", 500ms},
      {0ms, "https://a.example", 1000ms},
      {500ms, "https://b.example", {}},
      {0ms, "https://c.example", 500ms}}},
    {"a refusal by the shared cap costs the origin nothing",
     1,
     0.1,
     1,
     1,
     64,
     {{0ms, "https://a.example", {}},
      {0ms, "https://b.example", 1000ms},
      {1000ms, "https://b.example", {}}}},
    {"only the most recent origins are remembered",
     1,
     0,
     100,
     100,
     2,
     {{0ms, "https://a.example", {}},
      {0ms, "https://a.example", 60000ms},
      {0ms, "https://b.example", {}},
      {0ms, "https://a.example", 60000ms},
      // b was seen least recently and makes room; a stays refused.
      {0ms, "https://c.example", {}},
      {0ms, "https://a.example", 60000ms},
      // b is new again; c makes room for it, then a for c.
      {0ms, "https://b.example", {}},
      {0ms, "https://c.example", {}},
      {0ms, "https://a.example", {}}}},
    {"an Origin longer than a browser sends counts as none",
     1,
     0,
     100,
     100,
     64,
     {{0ms, kLongOrigin, {}},
      {0ms, kLongOrigin + "x", 60000ms},
      {0ms, std::nullopt, 60000ms},
      {0ms, "https://a.example", {}}}},
};

TEST(ChannelRateLimitTest, OriginsAreLimitedApartAndTogether) {
    for (const auto& c : kRateCases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        server::ServerLimits limits;
        limits.channel_burst = c.burst;
        limits.channels_per_second = c.per_second;
        limits.channel_burst_in_all = c.burst_in_all;
        limits.channels_per_second_in_all = c.per_second_in_all;
        limits.channel_origins = c.origins;
        // The limiter reads the manual clock, so advancing it below is the only way its time
        // passes.
        limits.clock = clock.function();
        server::ChannelRateLimit rate(limits);
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            const Call& call = c.calls[i];
            SCOPED_TRACE("call " + std::to_string(i) + " from " +
                         call.origin.value_or("no origin").substr(0, 40));
            clock.advance(call.advance);
            const auto wait = rate.take(call.origin ? std::optional<std::string_view>(*call.origin)
                                                    : std::nullopt);
            // This has to stop the test on a mismatch: refused_for is dereferenced below, and a
            // wrong admission would skew all later calls of the case.
            ASSERT_EQ(wait.has_value(), call.refused_for.has_value());
            if (wait) {
                const double waited_ms = std::chrono::duration<double, std::milli>(*wait).count();
                // The tolerance of 1 ms leaves room for rounding in fractional token counts.
                EXPECT_NEAR(waited_ms, static_cast<double>(call.refused_for->count()), 1.0);
            }
        }
    }
}

// The result is never below one second, even for a wait of 0. Rounding down would invite a client
// back too early: 1001 ms has to become 2 s.
TEST(TokenBucketTest, RetryAfterIsWholeSecondsRoundedUp) {
    const std::vector<std::pair<std::chrono::nanoseconds, std::chrono::seconds>> cases = {
        {0ns, 1s}, {1ns, 1s}, {200ms, 1s}, {1s, 1s}, {1001ms, 2s}, {59500ms, 60s}};
    for (const auto& [wait, expected] : cases) {
        EXPECT_EQ(server::retry_after(wait), expected) << wait.count() << " ns";
    }
}

struct ValueCase {
    const char* name;
    std::string value;
    std::string logged;
};

// The cap counts bytes of the raw value, before escaping, and a cut never splits a character. In
// 1234567官 the character takes bytes 8 to 10, so the cut moves back to 7 bytes; in 12345官 it ends
// exactly at 8 and stays. Nine line breaks are cut to eight, which are then written as sixteen
// characters.
TEST(LoggedValueTest, ShortValuesAsBeforeLongOnesCut) {
    // With a cap of 8 bytes.
    const std::vector<ValueCase> cases = {
        {"empty", "", "CHANNEl****"},
        {"short", "abc", "CHANNEl**abc**"},
        {"exactly the cap", "12345678", "CHANNEl**12345678**"},
        {"one byte over", "123456789", "CHANNEl**12345678**… (9 bytes in all)"},
        {"cut falls inside a character", "1234567官", "CHANNEl**1234567**… (10 bytes in all)"},
        {"character ends at the cap", "12345官", "CHANNEl**12345官**"},
        {"escaped after the cut, counted before", "\n\n\n\n\n\n\n\n\n",
         R"(CHANNEl**\n\n\n\n\n\n\n\n**… (9 bytes in all))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server::logged_value("CHANNEl**", c.value, 8), c.logged) << c.name;
    }
}

TEST(ChannelLogTest, StopsWithOneNoticeWithinTheBudget) {
    // A pair as a page's values give it: escapes for the controls, and
    // backslashes, which the file doubles.
    const std::vector<LogLine> pair = {
        {logging::Level::info,
         server::logged_value("CHANNEl**", std::string(900, 'c') + "\x1b[2J\r\nC:\\dir\\", 4096)},
        {logging::Level::info, "WEBID**42**"}};
    const std::string notice_text = "Further channel requests are not logged";
    const test::LogFile file;
    // What `log` adds to the file when it is handed the pair five times.
    const auto growth = [&](server::ChannelLog& log) {
        // Measuring the difference leaves out whatever the file held before.
        const auto before = file.size();
        for (int i = 0; i < 5; ++i) {
            log.write(pair);
        }
        return static_cast<std::size_t>(file.size() - before);
    };
    // The pair, and the notice alone (the pair is over a budget of 1000),
    // measured once; every budget below has four digits too, or fewer, which
    // only shortens the notice.
    //
    // Captures and logs live on the heap: std::mutex has no destructor that
    // ThreadSanitizer sees, so two on the same stack slot would count as one
    // mutex taken in both orders.
    std::size_t pair_bytes = 0;
    std::size_t notice = 0;
    {
        const auto unlimited = std::make_unique<server::ChannelLog>(1 << 20);
        // The budget of 1048576 bytes holds all five pairs, so a fifth of the growth is one pair.
        pair_bytes = growth(*unlimited) / 5;
        // Created after the unlimited log has written, so that the one record expected below is
        // the notice.
        const auto probe = std::make_unique<test::LogCapture>();
        const auto log = std::make_unique<server::ChannelLog>(1000);
        notice = growth(*log);
        ASSERT_EQ(probe->records().size(), 1u);
        // Confirms that the 1000 byte budget really was too small for a pair plus the notice;
        // otherwise the growth measured above would not be the notice alone.
        ASSERT_GT(pair_bytes + notice, 1000u);
    }

    struct Case {
        std::size_t budget;
        std::size_t pairs_logged;
    };
    // Room for the notice is held back before a pair is accepted. If a pair took 1100 bytes and
    // the notice 100, this would be 2300, and 2299 would leave room for one pair only.
    const std::size_t two = 2 * pair_bytes + notice;
    for (const Case c : {Case{two, 2}, Case{two - 1, 1}, Case{notice, 0}}) {
        SCOPED_TRACE("budget " + std::to_string(c.budget));
        const auto capture = std::make_unique<test::LogCapture>();
        const auto log = std::make_unique<server::ChannelLog>(c.budget);
        // An upper bound and not an equality, since a budget with fewer digits makes the notice
        // shorter than the measured one.
        EXPECT_LE(growth(*log), c.budget);
        const auto records = capture->records();
        // A pair is logged whole or not at all, and the notice comes once although several writes
        // are turned away. The count must hold before records are indexed.
        ASSERT_EQ(records.size(), 2 * c.pairs_logged + 1);
        for (std::size_t i = 0; i < 2 * c.pairs_logged; ++i) {
            EXPECT_EQ(records[i].message, pair[i % 2].message);
        }
        EXPECT_EQ(records.back().level, logging::Level::warn);
        EXPECT_TRUE(records.back().message.starts_with(notice_text)) << records.back().message;
    }
}

TEST(ChannelLogTest, BudgetTooSmallForTheNoticeLogsNothing) {
    const test::LogFile file;
    const auto before = file.size();
    const auto capture = std::make_unique<test::LogCapture>();
    // The line's text alone is 12 bytes, so neither it nor the notice fits, and the log stays
    // silent instead of going over its budget.
    const auto log = std::make_unique<server::ChannelLog>(10);
    log->write({{logging::Level::info, "CHANNEl**a**"}});
    EXPECT_TRUE(capture->records().empty());
    EXPECT_EQ(file.size(), before);
}

}  // namespace
}  // namespace korvel
