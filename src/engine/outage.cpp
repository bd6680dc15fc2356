/*
 * Keeps a run patient while the network is away: it paces retries, words the waiting messages and
 * notices silence. A failed request at the start goes through wait_at_start, which takes its delay
 * from a Backoff, tells the page through StartNotice and sleeps. While a request is open,
 * StartNotice::look feeds a QuietWatch, which decides when the page needs another word. Silence
 * and patience are measured with awake_now, so time the machine spends asleep counts too.
 */
#include "outage.hpp"
#include "log.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "lib/language.hpp"

namespace korvel::engine {

AwakeTime awake_now() {
#if defined(__APPLE__)
    // Darwin's CLOCK_MONOTONIC goes on while the system sleeps; the uptime
    // clocks (and libc++'s steady_clock, built on one) do not.
    constexpr clockid_t kClock = CLOCK_MONOTONIC;
#elif defined(__linux__)
    // CLOCK_MONOTONIC stops in a suspend here; CLOCK_BOOTTIME does not.
    constexpr clockid_t kClock = CLOCK_BOOTTIME;
#else
#error "awake_now needs a clock that runs during sleep on this system"
#endif
    timespec now{};
    ::clock_gettime(kClock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// cap_ and base_ are computed from first_, so first_ must be declared before them. A cap below the
// first delay is raised to it.
Backoff::Backoff(const TransferLimits& limits)
    : first_(std::max(limits.first_retry_delay, std::chrono::milliseconds(0))),
      cap_(std::max(limits.max_retry_delay, first_)),
      jitter_(std::clamp(limits.retry_jitter, 0.0, 1.0)),
      base_(first_),
      random_(std::random_device{}()) {}

std::chrono::milliseconds Backoff::next() {
    const auto base = std::min(base_, cap_);
    // Doubles the uncut delay, so jitter never slows the growth: 1, 2, 4, 8, then 10 s with the
    // default limits. A first delay of zero stays zero.
    base_ = std::min(base_ * 2, cap_);
    if (jitter_ <= 0.0 || base.count() == 0)
        return base;
    std::uniform_real_distribution<double> share(0.0, jitter_);
    // With jitter 0.2, a base of 10000 ms loses less than 2000 ms.
    const auto cut = static_cast<std::chrono::milliseconds::rep>(
        std::floor(static_cast<double>(base.count()) * share(random_)));
    return base - std::chrono::milliseconds(cut);
}

std::string waiting_message(float percent) {
    const auto shown = static_cast<unsigned>(std::max(percent, 0.0f));
    return localized("Waiting for the network... ", "正在等待网络... ") + std::to_string(shown) +
           "%";
}

std::string resuming_message(std::chrono::milliseconds delay) {
    // Rounds up, so 8001 ms reads as 9 s and a wait under a second never as 0.
    const auto seconds = std::to_string((std::max<std::int64_t>(delay.count(), 0) + 999) / 1000);
    return localized("Connection lost, resuming in " + seconds + " s",
                     "连接中断, " + seconds + " 秒后继续");
}

std::string describe_wait(std::chrono::milliseconds delay) {
    if (delay.count() % 1000 == 0)
        return std::to_string(delay.count() / 1000) + " s";
    if (delay.count() >= 1000) {
        // Rounds to the nearest tenth: 8340 ms gives 83, shown as "8.3 s".
        const auto tenths = (delay.count() + 50) / 100;
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
    }
    return std::to_string(delay.count()) + " ms";
}

QuietWatch::QuietWatch(const TransferLimits& limits, std::string silence)
    : quiet_(limits.quiet_notice), silence_(std::move(silence)) {}

void QuietWatch::heard() {
    heard_at_ = awake_now();
    logged_ = false;
}

bool QuietWatch::due() {
    const AwakeTime now = awake_now();
    // From the later of the last byte and the last word to the page: a new
    // attempt after a wait's record does not let the page go longer without
    // one.
    if (now - std::max(heard_at_, told_at_.value_or(heard_at_)) < quiet_)
        return false;
    // One log line per silence; heard() rearms it, while the page is told repeatedly.
    if (!logged_) {
        logged_ = true;
        log_info(
            silence_ + " for " +
            describe_wait(std::chrono::duration_cast<std::chrono::milliseconds>(now - heard_at_)) +
            ", waiting for the network");
    }
    return true;
}

StartNotice::StartNotice(const TransferLimits& limits, const Progress& progress,
                         std::string_view what)
    : progress_(progress), watch_(limits, std::string(what) + " got no answer") {}

void StartNotice::look(bool heard) {
    if (heard)
        watch_.heard();
    if (watch_.due())
        tell();
}

void StartNotice::tell() {
    // Noted even without a page to tell, since due() does not move told_at_ itself.
    watch_.told();
    if (!progress_)
        return;
    if (auto sent =
            progress_({ProgressStep::Downloading, 0.0f, waiting_message(0.0f), std::nullopt});
        !sent) {
        log_error("Failed to emit progress: " + sent.error());
    }
}

bool wait_at_start(const TransferLimits& limits, StartNotice& notice, std::string_view what,
                   const std::string& failure, AwakeTime began, Backoff& backoff) {
    const auto waited = awake_now() - began;
    // Checked only before a wait, so the last one may end past start_patience. False leaves the
    // failure to the caller.
    if (waited >= limits.start_patience)
        return false;
    const auto delay = backoff.next();
    log_info(std::string(what) + " failed (" + failure +
             "), waiting for the network, trying again in " + describe_wait(delay));
    // The page learns why nothing moves.
    notice.tell();
    std::this_thread::sleep_for(delay);
    return true;
}

}  // namespace korvel::engine
