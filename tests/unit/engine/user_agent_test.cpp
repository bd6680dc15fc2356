/*
 * Pins the User-Agent value to a SHA-256 digest over the key followed by the UTC date and hour,
 * written as YYYYMMDDHH. One test feeds fixed instants, made by a small UTC helper, to the builder
 * and compares the results with known digests. The other lets the builder read the real clock and
 * brackets that reading between two of its own.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "engine/user_agent.hpp"
#include "support/test_support.hpp"

namespace korvel::engine {
namespace {

using test::ScopedEnv;

std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute,
                                          int second) {
    // tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11.
    // timegm reads the fields as UTC, where mktime would apply TZ.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST(UserAgentTest, HashOfKeyAndUtcHour) {
    // Local time must play no part: run far from UTC.
    std::optional<ScopedEnv> tz;
    tz.emplace("TZ", "Asia/Shanghai");
    tzset();
    constexpr std::string_view key = "DevelopmentKeyNotForReleaseBuild";
    // sha256("DevelopmentKeyNotForReleaseBuild2026121418"), computed independently.
    const std::string at_18 =
        "Downloader/(6CD9CF255FF638C8DD38566EC0D2EFCA82906DEA75AB3794F90AA47F19269F6A)";
    const std::string at_17 =
        "Downloader/(6E9A53E0FC3964A2AA4E60579174315697B93F01077CC897386FC21F39F04A14)";
    const std::string at_0 =
        "Downloader/(17DF6752B5F545D0A1ECE7F44A39793038EA16C4CED3E842E4D7C18287A239AB)";

    // 18:05 UTC is already 02:05 on the 15th in Shanghai, so hashing local time would use
    // 2026121502 instead of 2026121418.
    EXPECT_EQ(build_user_agent(key, utc(2026, 12, 14, 18, 5, 0)), at_18);
    EXPECT_EQ(build_user_agent(key, utc(2026, 12, 14, 18, 0, 0)), at_18);
    EXPECT_EQ(build_user_agent(key, utc(2026, 12, 14, 18, 59, 59)), at_18);
    EXPECT_EQ(build_user_agent(key, utc(2026, 12, 14, 17, 59, 59)), at_17);
    EXPECT_EQ(build_user_agent(key, utc(2026, 12, 15, 0, 0, 1)), at_0);
    // 12 characters of "Downloader/(", 64 hex digits and the closing bracket make 77.
    EXPECT_EQ(at_18.size(), 77u);
    tz.reset();
    tzset();
}

TEST(UserAgentTest, SettingsVersionUsesTheKeyAndTheClock) {
    Settings settings;
    settings.user_agent_key = "DevelopmentKeyNotForReleaseBuild";
    const auto before = std::chrono::system_clock::now();
    const std::string ua = build_user_agent(settings);
    const auto after = std::chrono::system_clock::now();
    // Either side of an hour change the value is one of the two hours'.
    EXPECT_TRUE(ua == build_user_agent(settings.user_agent_key, before) ||
                ua == build_user_agent(settings.user_agent_key, after));
    settings.user_agent_key = "AnotherKeyAnotherKeyAnotherKeyAb";
    EXPECT_NE(build_user_agent(settings.user_agent_key, before),
              build_user_agent("DevelopmentKeyNotForReleaseBuild", before));
}

}  // namespace
}  // namespace korvel::engine
