// Internal to src/server: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_SERVER
#error "server/channel_guard.hpp is internal to src/server"
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lib/logging.hpp"
#include "server/server.hpp"

namespace korvel::server {

// `burst` tokens, refilled continuously at `per_second`; safe from any thread.
class TokenBucket {
  public:
    TokenBucket(std::size_t burst, double per_second, SteadyClock clock);
    // Takes a token; when none is left, how long until the next one is there.
    std::optional<std::chrono::nanoseconds> take();

  private:
    std::mutex mutex_;
    const double burst_;
    const double per_second_;
    const SteadyClock clock_;
    double tokens_;
    std::chrono::steady_clock::time_point last_;
};

// Whole seconds for Retry-After: a wait rounded up, at least 1.
std::chrono::seconds retry_after(std::chrono::nanoseconds wait);

struct LogLine {
    logging::Level level;
    std::string message;
};

// The log lines of channel requests, held to a budget of bytes per run
// counted in whole lines as the file gets them. Once a group of lines would
// pass it, one notice says that further ones are not logged (its room is
// kept free for it), and nothing of channel requests is logged after that.
class ChannelLog {
  public:
    explicit ChannelLog(std::size_t budget);
    // Writes all of `lines` or, past the budget, none of them.
    void write(const std::vector<LogLine>& lines);

  private:
    std::mutex mutex_;
    const std::size_t budget_;
    const std::string notice_;
    const std::size_t reserved_;  // the notice's line, kept free for it
    std::size_t used_ = 0;
    // Set under `mutex_`; read without it first, so that once the log is
    // closed a request's lines are not even formatted.
    std::atomic<bool> closed_ = false;
};

// "CHANNEl**" / "WEBID**" and the value, escaped for the log; a value longer
// than `cap` bytes is cut at the last character that fits and followed by its
// full size.
std::string logged_value(std::string_view label, std::string_view value, std::size_t cap);

// What stands between a page and the log file: the rate limit, the log
// budget and the count of refused requests. One per server.
class ChannelGuard : public std::enable_shared_from_this<ChannelGuard> {
  public:
    ChannelGuard(const ServerLimits& limits, boost::asio::any_io_executor executor);
    // Nothing when the request may go on; else the Retry-After for its 429.
    std::optional<std::chrono::seconds> admit();
    ChannelLog& log() { return log_; }
    std::size_t value_cap() const { return value_cap_; }

  private:
    // Counts the refusals of the next interval, then logs them.
    void schedule_summary();
    void summarise();

    TokenBucket bucket_;
    ChannelLog log_;
    const std::size_t value_cap_;
    const std::size_t burst_;
    const double per_second_;
    const std::chrono::milliseconds summary_interval_;
    const boost::asio::any_io_executor executor_;
    std::mutex mutex_;
    std::size_t refused_ = 0;
    bool counting_ = false;
};

}  // namespace korvel::server
