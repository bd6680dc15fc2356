#include "archive_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lib/process.hpp"

namespace korvel::engine {

namespace {

// libcurl hands the body over in pieces of at most 16 KiB whatever it
// received; they are gathered and written this much at a time. Measured on
// loopback, 64 to 256 KiB halved the system time of writing every piece, and
// 1 MiB lost much of that again (the buffer no longer stays in the cache).
constexpr std::size_t kWriteBlock = 256 * 1024;
// Gathered bytes wait no longer than this for the rest of their block: a
// stalled or slow server still finds everything it sent in the file, ready
// to resume. libcurl's progress callback, which writes them out, runs at
// least about once a second even when nothing arrives.
constexpr std::chrono::milliseconds kWriteDelay{250};

}  // namespace

ArchiveFile::~ArchiveFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

Result<void> ArchiveFile::open(const fs::path& path, bool append) {
    fd_ = append ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0)
        return fail(os_error(errno));
    return {};
}

Result<void> ArchiveFile::write(const char* data, std::size_t size) {
    if (pending_.size() + size > kWriteBlock) {
        if (auto flushed = flush(); !flushed)
            return flushed;
    }
    if (size >= kWriteBlock)
        return write_all(data, size);
    if (pending_.empty()) {
        if (pending_.capacity() == 0)
            pending_.reserve(kWriteBlock);
        pending_since_ = std::chrono::steady_clock::now();
    }
    pending_.insert(pending_.end(), data, data + size);
    return {};
}

Result<void> ArchiveFile::write_if_due() {
    if (pending_.empty() || std::chrono::steady_clock::now() - pending_since_ < kWriteDelay) {
        return {};
    }
    return flush();
}

Result<void> ArchiveFile::flush() {
    auto written = write_all(pending_.data(), pending_.size());
    pending_.clear();
    return written;
}

Result<void> ArchiveFile::close() {
    if (fd_ < 0)
        return {};
    auto flushed = flush();
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && flushed)
        return fail(os_error(errno));
    return flushed;
}

Result<void> ArchiveFile::write_all(const char* data, std::size_t size) {
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::write(fd_, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace korvel::engine
