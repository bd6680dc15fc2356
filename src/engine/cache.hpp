// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/cache.hpp is internal to src/engine"
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http.hpp"
#include "lib/fs.hpp"
#include "lib/result.hpp"
#include "stage.hpp"

namespace korvel::engine {

struct DownloadDecision {
    enum class Kind { Reuse, Download };
    Kind kind = Kind::Download;
    std::uint64_t start = 0;  // Download only; 0 = anew
    bool operator==(const DownloadDecision&) const = default;
};

// <home>/Library/Caches/Korvel-Downloader
fs::path cache_folder_for(const fs::path& home);

// Its failures are to be reported (step "Downloading").
StageResult<fs::path> ensure_cache_folder();

// The version and the tag prefix become part of the file name with "/" and
// control characters replaced by "_", so the path always stays inside `cache`.
// Does not fail today; the result type leaves room for refusing names.
Result<fs::path> archive_path(const fs::path& cache, std::string_view version, std::string_view url,
                              const std::optional<std::string>& etag);

// The archive path with ".zip" replaced by ".etag".
fs::path etag_path(const fs::path& archive);

// Writes (creates or replaces) the entity-tag file of `archive` with `etag`
// exactly, no line break. Fails with the system's description.
Result<void> write_etag_file(const fs::path& archive, std::string_view etag);

Result<void> clean_old_versions(const fs::path& cache, std::string_view version,
                                const std::optional<std::string>& etag);

void save_etag_at_start(const fs::path& archive, const std::optional<std::string>& etag);

// The entity-tag file's content as an earlier run left it; read before
// save_etag_at_start replaces it. Fails with the system's description.
Result<std::string> read_stored_etag(const fs::path& archive);

// Decides with `stored_tag`, what the entity-tag file held before this run.
Result<DownloadDecision> decide_download(const fs::path& archive, const ServerFileInfo& info,
                                         const Result<std::string>& stored_tag);

// Fails with "Failed to emit progress: " and the channel's description.
Result<void> announce_cached(const Progress& progress);

// Removes an archive that unzip found damaged, and its tag, and says so in
// the log.
void discard_damaged_archive(const fs::path& archive);

}  // namespace korvel::engine
