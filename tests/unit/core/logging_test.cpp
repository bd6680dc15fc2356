/*
 * Checks the exact text of a log line built from a fixed time, level, target and message.
 */
#include <gtest/gtest.h>

#include "lib/logging.hpp"
#include "support/test_support.hpp"

namespace korvel {
namespace {

TEST(LoggingTest, LineFormat) {
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    // Lets mktime decide on daylight saving, so 09:05 local time stays 09:05 in the line.
    tm.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    EXPECT_EQ(logging::format_line(logging::Level::info, logging::kLibTarget, "Log file exported successfully", when),
              "[2025-03-07][09:05:00][INFO][korvel_downloader_lib] Log file exported successfully");
}

}  // namespace
}  // namespace korvel
