// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/outage.hpp is internal to src/engine"
#endif

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "limits.hpp"
#include "progress.hpp"

namespace korvel::engine {

// A clock that keeps running while the process is frozen and while the Mac
// sleeps (std::chrono::steady_clock stops during sleep on macOS), so that a
// gap between two looks shows how long the process was away.
using AwakeTime = std::chrono::nanoseconds;
AwakeTime awake_now();

// The waits between attempts while the network is away: first_retry_delay,
// doubling up to max_retry_delay, each shortened by a random share of at most
// retry_jitter.
class Backoff {
  public:
    explicit Backoff(const TransferLimits& limits);
    std::chrono::milliseconds next();
    // Progress was made: the next wait is the first one again.
    void reset() { base_ = first_; }

  private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds cap_;
    double jitter_;
    std::chrono::milliseconds base_;
    std::minstd_rand random_;
};

// "Waiting for the network... 37%" in the user's language, at the
// percentage the bar shows (below zero shows as 0).
std::string waiting_message(float percent);
// "Connection lost, resuming in 8 s" in the user's language, the seconds
// rounded up.
std::string resuming_message(std::chrono::milliseconds delay);
// "1.5 s", "10 s": a wait as the log says it.
std::string describe_wait(std::chrono::milliseconds delay);

// Keeps the page from going stale while a request hears nothing: once
// quiet_notice has gone by without a byte and without the page being told
// the run waits, a waiting record is due. Each silence gets one log line,
// not one per record.
class QuietWatch {
  public:
    // `silence` opens the log line: "No data" gives "No data for 10 s,
    // waiting for the network".
    QuietWatch(const TransferLimits& limits, std::string silence);
    // Bytes came: the silence is over.
    void heard();
    // The page was just told the run waits (by this watch or by the record
    // before a wait), or shows again what moves.
    void told() { told_at_ = awake_now(); }
    void untold() { told_at_.reset(); }
    bool telling() const { return told_at_.has_value(); }
    AwakeTime last_heard() const { return heard_at_; }
    // At one of libcurl's looks: whether the page is due the waiting record
    // now. The first of a silence writes its log line.
    bool due();

  private:
    std::chrono::milliseconds quiet_;
    std::string silence_;
    AwakeTime heard_at_ = awake_now();  // the last byte (or the start)
    std::optional<AwakeTime> told_at_;  // the last waiting record the page got
    bool logged_ = false;               // the silence in hand has its log line
};

// The page's side of the requests at the start of a run, before there is a
// bar to keep: the waiting record at 0%, before each wait between attempts
// and while an attempt hears nothing. A channel that cannot take a record is
// no reason to stop waiting: it is logged.
class StartNotice {
  public:
    StartNotice(const TransferLimits& limits, const Progress& progress, std::string_view what);
    // One of libcurl's looks during an attempt; `heard`: some of a reply came
    // since the last.
    void look(bool heard);
    // Before a wait between attempts.
    void tell();

  private:
    const Progress& progress_;
    QuietWatch watch_;
};

// What one attempt of a request at the start of a run ended with when it got
// no usable answer: the failure text, and whether the network (rather than
// the server's answer or our own side) was the cause, so that trying again
// may help.
struct RequestFailure {
    std::string text;
    bool network = false;
};

template <class T>
using Attempted = std::expected<T, RequestFailure>;

// Runs `attempt` until it succeeds, fails for a reason other than the
// network, or the network has failed for start_patience: a request at the
// start of a run. Each attempt is given the notice to keep the page told
// while it hears nothing (see SilenceListener in http.hpp); each wait
// sends the waiting record and writes one log line naming `what`. The last
// failure is the result.
template <class T>
Attempted<T> ride_out_at_start(const TransferLimits& limits, const Progress& progress,
                               std::string_view what,
                               const std::function<Attempted<T>(StartNotice&)>& attempt);

// The non-template part of ride_out_at_start: after a network failure at
// `began`, waits and returns true, or returns false once patience is out.
bool wait_at_start(const TransferLimits& limits, StartNotice& notice, std::string_view what,
                   const std::string& failure, AwakeTime began, Backoff& backoff);

template <class T>
Attempted<T> ride_out_at_start(const TransferLimits& limits, const Progress& progress,
                               std::string_view what,
                               const std::function<Attempted<T>(StartNotice&)>& attempt) {
    const AwakeTime began = awake_now();
    Backoff backoff(limits);
    StartNotice notice(limits, progress, what);
    for (;;) {
        auto result = attempt(notice);
        if (result || !result.error().network)
            return result;
        if (!wait_at_start(limits, notice, what, result.error().text, began, backoff))
            return result;
    }
}

}  // namespace korvel::engine
