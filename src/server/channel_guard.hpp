// Internal to src/server: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_SERVER
#error "server/channel_guard.hpp is internal to src/server"
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// `burst` tokens, refilled continuously at `per_second`. Not locked: its
// owner takes tokens under a lock of its own.
class TokenBucket {
  public:
    TokenBucket(std::size_t burst, double per_second, std::chrono::steady_clock::time_point now);
    // Nothing when a token is there at `now`; else how long until one is.
    std::optional<std::chrono::nanoseconds> wait(std::chrono::steady_clock::time_point now);
    // Takes the token that `wait` found.
    void take() { tokens_ -= 1; }

  private:
    double burst_;
    double per_second_;
    double tokens_;
    std::chrono::steady_clock::time_point last_;
};

// The rate limit of channel requests: a bucket for each origin (the value
// of the Origin header, as a browser sends it), one for requests without
// one, and one over them all. A request takes a token from its origin's
// bucket and one from the shared bucket, or none when either is empty.
// Remembers at most `channel_origins` origins. Safe from any thread.
class ChannelRateLimit {
  public:
    explicit ChannelRateLimit(const ServerLimits& limits);
    // Nothing when the request may go on; else how long until it could.
    std::optional<std::chrono::nanoseconds> take(std::optional<std::string_view> origin);

  private:
    struct Origin {
        std::string name;
        TokenBucket bucket;
        std::uint64_t last_use;
    };
    TokenBucket& bucket_of(std::optional<std::string_view> origin,
                           std::chrono::steady_clock::time_point now);

    std::mutex mutex_;
    const SteadyClock clock_;
    const std::size_t burst_;
    const double per_second_;
    const std::size_t max_origins_;
    TokenBucket in_all_;
    TokenBucket without_origin_;
    std::vector<Origin> origins_;
    std::uint64_t uses_ = 0;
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
    // Nothing when a request from `origin` (none: no Origin header) may go
    // on; else the Retry-After for its 429.
    std::optional<std::chrono::seconds> admit(std::optional<std::string_view> origin);
    ChannelLog& log() { return log_; }
    std::size_t value_cap() const { return value_cap_; }

  private:
    // Counts the refusals of the next interval, then logs them.
    void schedule_summary();
    void summarise();

    ChannelRateLimit rate_;
    ChannelLog log_;
    const std::size_t value_cap_;
    const std::string refusing_;
    const std::chrono::milliseconds summary_interval_;
    const boost::asio::any_io_executor executor_;
    std::mutex mutex_;
    std::size_t refused_ = 0;
    bool counting_ = false;
};

}  // namespace korvel::server
