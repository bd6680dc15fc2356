// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/download.hpp is internal to src/engine"
#endif

#include <cstdint>
#include <optional>
#include <string>

#include "lib/fs.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"
#include "limits.hpp"
#include "stage.hpp"

namespace korvel::engine {

// Free bytes on the file system of `folder`: the limits' `free_space` when
// set, else the system's answer.
Result<std::uint64_t> free_space_of(const fs::path& folder, const TransferLimits& limits);

// Fails with "Not enough disk space: <n> MB needed, <m> MB available" when
// fewer than `needed` bytes are free; a free space that cannot be learnt is
// logged and lets it pass.
Result<void> check_room(const fs::path& folder, std::uint64_t needed, const TransferLimits& limits);

// HEAD, naming, clean-up, tag save, decision, then reuse, or a check for disk
// space and a streamed (possibly resumed) transfer that is resumed again when
// the connection drops or stalls. The archive is named, and kept for a later
// run, under the HEAD's tag; bytes a GET brought under another tag (weakness
// set aside) keep no tag file. Returns the archive path. Its failures are to
// be reported with the step "Downloading" where they say so.
StageResult<fs::path> download_package(const Settings& settings, const std::string& url,
                                       const std::string& version, const fs::path& cache,
                                       const Progress& progress, const TransferLimits& limits = {});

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
