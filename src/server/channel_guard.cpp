#include "server/channel_guard.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cmath>

#include "server/add_channel.hpp"

namespace korvel::server {
namespace {

using std::chrono::steady_clock;

SteadyClock or_steady(SteadyClock clock) {
    if (clock) {
        return clock;
    }
    return [] { return steady_clock::now(); };
}

// What `message` takes in the log file: its whole line as the file shows it
// (backslashes doubled) and the line feed.
std::size_t line_bytes(logging::Level level, std::string_view message) {
    return logging::single_line(logging::format_line(level, logging::kServerTarget, message,
                                                     std::chrono::system_clock::now()))
               .size() +
           1;
}

std::string numbers(double value) {
    // 5 rather than 5.000000; a fractional rate keeps its fraction.
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.ends_with('.')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

TokenBucket::TokenBucket(std::size_t burst, double per_second, steady_clock::time_point now)
    : burst_(static_cast<double>(burst)), per_second_(per_second), tokens_(burst_), last_(now) {}

std::optional<std::chrono::nanoseconds> TokenBucket::wait(steady_clock::time_point now) {
    if (now > last_) {
        const std::chrono::duration<double> elapsed = now - last_;
        tokens_ = std::min(burst_, tokens_ + elapsed.count() * per_second_);
        last_ = now;
    }
    if (tokens_ >= 1) {
        return std::nullopt;
    }
    if (per_second_ <= 0) {
        return std::chrono::minutes(1);
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>((1 - tokens_) / per_second_));
}

ChannelRateLimit::ChannelRateLimit(const ServerLimits& limits)
    : clock_(or_steady(limits.clock)),
      burst_(limits.channel_burst),
      per_second_(limits.channels_per_second),
      max_origins_(std::max<std::size_t>(limits.channel_origins, 1)),
      in_all_(limits.channel_burst_in_all, limits.channels_per_second_in_all, clock_()),
      without_origin_(burst_, per_second_, clock_()) {}

TokenBucket& ChannelRateLimit::bucket_of(std::optional<std::string_view> origin,
                                         steady_clock::time_point now) {
    if (!origin || origin->size() > kLongestOrigin) {
        return without_origin_;
    }
    // A refused request counts as a use too: an origin that keeps flooding
    // stays remembered, and so stays refused.
    ++uses_;
    Origin* least_recent = nullptr;
    for (auto& known : origins_) {
        if (known.name == *origin) {
            known.last_use = uses_;
            return known.bucket;
        }
        if (least_recent == nullptr || known.last_use < least_recent->last_use) {
            least_recent = &known;
        }
    }
    Origin fresh{std::string(*origin), TokenBucket(burst_, per_second_, now), uses_};
    if (origins_.size() < max_origins_) {
        origins_.push_back(std::move(fresh));
        return origins_.back().bucket;
    }
    *least_recent = std::move(fresh);
    return least_recent->bucket;
}

std::optional<std::chrono::nanoseconds> ChannelRateLimit::take(
    std::optional<std::string_view> origin) {
    const std::lock_guard lock(mutex_);
    const auto now = clock_();
    TokenBucket& own = bucket_of(origin, now);
    const auto own_wait = own.wait(now);
    const auto shared_wait = in_all_.wait(now);
    if (!own_wait && !shared_wait) {
        own.take();
        in_all_.take();
        return std::nullopt;
    }
    return std::max(own_wait.value_or(std::chrono::nanoseconds(0)),
                    shared_wait.value_or(std::chrono::nanoseconds(0)));
}

std::chrono::seconds retry_after(std::chrono::nanoseconds wait) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
    return std::max(seconds, std::chrono::seconds(1));
}

// The notice's line has the same length whenever it is written (the time
// stamp has a fixed width), so its room is counted once.
ChannelLog::ChannelLog(std::size_t budget)
    : budget_(budget),
      notice_("Further channel requests are not logged: they have used this run's log budget of " +
              std::to_string(budget) + " bytes"),
      reserved_(line_bytes(logging::Level::warn, notice_)) {}

void ChannelLog::write(const std::vector<LogLine>& lines) {
    // Once the budget is used up nothing is logged again; a flood that goes
    // on past it costs no formatting of lines that would only be measured.
    if (closed_.load(std::memory_order_relaxed)) {
        return;
    }
    std::size_t bytes = 0;
    for (const auto& line : lines) {
        bytes += line_bytes(line.level, line.message);
    }
    // The lines of one request stay together in the log, so the budget is
    // checked and the lines written under one lock.
    const std::lock_guard lock(mutex_);
    if (closed_.load(std::memory_order_relaxed)) {
        return;
    }
    if (used_ + bytes + reserved_ > budget_) {
        closed_.store(true, std::memory_order_relaxed);
        if (used_ + reserved_ <= budget_) {
            used_ += reserved_;
            logging::warn(logging::kServerTarget, notice_);
        }
        return;
    }
    used_ += bytes;
    for (const auto& line : lines) {
        logging::write(line.level, logging::kServerTarget, line.message);
    }
}

std::string logged_value(std::string_view label, std::string_view value, std::size_t cap) {
    if (value.size() <= cap) {
        return std::string(label) + escape_for_log(value) + "**";
    }
    // Back off to the start of a character; the value is valid UTF-8.
    std::size_t cut = cap;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xc0) == 0x80) {
        --cut;
    }
    return std::string(label) + escape_for_log(value.substr(0, cut)) + "**… (" +
           std::to_string(value.size()) + " bytes in all)";
}

ChannelGuard::ChannelGuard(const ServerLimits& limits, boost::asio::any_io_executor executor)
    : rate_(limits),
      log_(limits.channel_log_budget),
      value_cap_(limits.logged_value_bytes),
      refusing_("Refusing channel requests over the rate limit of " +
                std::to_string(limits.channel_burst) + " at once and " +
                numbers(limits.channels_per_second) + " a second per origin, " +
                std::to_string(limits.channel_burst_in_all) + " at once and " +
                numbers(limits.channels_per_second_in_all) + " a second in all"),
      summary_interval_(limits.refusal_summary_interval),
      executor_(std::move(executor)) {}

std::optional<std::chrono::seconds> ChannelGuard::admit(std::optional<std::string_view> origin) {
    const auto wait = rate_.take(origin);
    if (!wait) {
        return std::nullopt;
    }
    bool first = false;
    {
        const std::lock_guard lock(mutex_);
        ++refused_;
        first = !counting_;
        counting_ = true;
    }
    if (first) {
        // Said at once, so a run that ends within the minute still shows
        // that a page was refused; the count follows when the minute is up.
        log_.write({{logging::Level::warn, refusing_}});
        schedule_summary();
    }
    return retry_after(*wait);
}

void ChannelGuard::summarise() {
    std::size_t refused = 0;
    {
        const std::lock_guard lock(mutex_);
        refused = std::exchange(refused_, 0);
        counting_ = refused > 0;
    }
    if (refused == 0) {
        return;
    }
    log_.write(
        {{logging::Level::warn, "Refused " + std::to_string(refused) +
                                    (refused == 1 ? " channel request" : " channel requests") +
                                    " over the rate limit in the last minute"}});
    // Counting goes on while refusals go on; one quiet interval ends it.
    schedule_summary();
}

void ChannelGuard::schedule_summary() {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor_, summary_interval_);
    timer->async_wait([self = shared_from_this(), timer](boost::system::error_code ec) {
        if (!ec) {
            self->summarise();
        }
    });
}

}  // namespace korvel::server
