// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/archive_file.hpp is internal to src/engine"
#endif

#include <chrono>
#include <cstddef>
#include <vector>

#include "lib/fs.hpp"
#include "lib/result.hpp"

namespace korvel::engine {

// The archive file as one GET writes it: pieces are gathered into large
// writes, and nothing waits longer than a quarter of a second (see
// write_if_due). Whatever was accepted is on disk once flush() or close()
// succeeded; after a failed write the rest is dropped, so the file always
// holds an unbroken beginning of the body.
class ArchiveFile {
  public:
    ArchiveFile() = default;
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    ~ArchiveFile();

    // Appends to the file, or creates (or empties) it. Fails with the
    // system's description, as every write does.
    Result<void> open(const fs::path& path, bool append);

    Result<void> write(const char* data, std::size_t size);

    // Writes out gathered bytes that have waited long enough.
    Result<void> write_if_due();

    Result<void> flush();

    // Flushes and closes; the file is closed whatever happens.
    Result<void> close();

  private:
    Result<void> write_all(const char* data, std::size_t size);

    int fd_ = -1;
    std::vector<char> pending_;
    std::chrono::steady_clock::time_point pending_since_;
};

}  // namespace korvel::engine
