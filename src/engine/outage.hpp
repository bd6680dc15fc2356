// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/outage.hpp is internal to src/engine"
#endif

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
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
// start of a run, before there is a bar to keep. Each wait sends the waiting
// record at 0% and writes one log line naming `what`. The last failure is
// the result.
template <class T>
Attempted<T> ride_out_at_start(const TransferLimits& limits, const Progress& progress,
                               std::string_view what, const std::function<Attempted<T>()>& attempt);

// The non-template part of ride_out_at_start: after a network failure at
// `began`, waits and returns true, or returns false once patience is out.
bool wait_at_start(const TransferLimits& limits, const Progress& progress, std::string_view what,
                   const std::string& failure, AwakeTime began, Backoff& backoff);

template <class T>
Attempted<T> ride_out_at_start(const TransferLimits& limits, const Progress& progress,
                               std::string_view what,
                               const std::function<Attempted<T>()>& attempt) {
    const AwakeTime began = awake_now();
    Backoff backoff(limits);
    for (;;) {
        auto result = attempt();
        if (result || !result.error().network)
            return result;
        if (!wait_at_start(limits, progress, what, result.error().text, began, backoff))
            return result;
    }
}

}  // namespace korvel::engine
