#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/event_sink.hpp"
#include "lib/fs.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"

namespace korvel::engine {

// How long a request may go without progress before we give up on it. A
// person on a slow or flaky link would rather see an error and retry than
// stare at a frozen bar forever, but a slow link must still get through: the
// stall limit only fires when (next to) nothing arrives for a whole minute.
struct TransferLimits {
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds stall_timeout{60};
    // Below this many bytes per second for stall_timeout counts as stalled.
    long stall_bytes_per_second = 1;
};

// HEAD, naming, clean-up, tag save, decision, then reuse or a streamed
// (possibly resumed) transfer. Returns the archive path.
Result<fs::path> download_package(const Settings& settings, const std::string& url,
                                  const std::string& version, const fs::path& cache,
                                  EventSink& window, const TransferLimits& limits = {});

// Whole-percent progress of one transfer: a record is due each time
// floor(downloaded / total * 100), computed in single precision, changes.
// A new download starts below zero so that its first chunk always shows.
class PercentProgress {
  public:
    PercentProgress(std::uint64_t start, std::uint64_t total);
    // Counts a chunk; returns the new percentage when a record is due.
    std::optional<float> add(std::uint64_t bytes);
    std::uint64_t downloaded() const { return downloaded_; }
    float last() const { return last_; }

  private:
    std::uint64_t downloaded_;
    std::uint64_t total_;
    float last_;
};

}  // namespace korvel::engine
