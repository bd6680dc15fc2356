#include "instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "lib/language.hpp"
#include "lib/process.hpp"
#include "log.hpp"
#include "progress.hpp"

namespace korvel::engine {

InstallerLock::InstallerLock(InstallerLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallerLock& InstallerLock::operator=(InstallerLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstallerLock::~InstallerLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

StageResult<InstallerLock> lock_installer(const fs::path& cache) {
    const fs::path path = cache / std::string(kInstallerLockName);
    // Close-on-exec: the launched application, like every other child, must
    // not take the descriptor along, or it would hold the lock long after
    // this run has ended.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return stage_failed(ProgressStep::Downloading,
                            "Failed to lock cache directory: " + os_error(errno));
    }
    InstallerLock lock(fd);
    // flock rather than fcntl: its lock belongs to the open file, not to the
    // process, so a second run inside this process is kept out as well; and
    // the system lets go of it when the process ends, however it ends.
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return lock;
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err == EWOULDBLOCK) {
            // The log stays English; the page shows the user's language.
            const std::string english = "Another installer is already running";
            return std::unexpected(StageFailure{ProgressStep::Downloading,
                                                localized(english, "另一个安装程序正在运行"), true,
                                                english, std::nullopt});
        }
        // A file system without locks (some network home folders) is no
        // reason to refuse installing: go on as installers always did.
        if (err == ENOTSUP || err == EOPNOTSUPP || err == ENOLCK) {
            log_error("Failed to lock cache directory, going on without the lock: " +
                      os_error(err));
            return lock;
        }
        return stage_failed(ProgressStep::Downloading,
                            "Failed to lock cache directory: " + os_error(err));
    }
}

SwapLock lock_applications_folder(const fs::path& applications, std::chrono::milliseconds wait) {
    // The folder itself, not a file in it: every account may open a folder
    // it can list, while /Applications is writable only for administrators,
    // and no lock file is left among the user's applications.
    const int fd = ::open(applications.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            log_info("Failed to lock the applications folder " + applications.string() +
                     ", relying on this user's installer lock: " + os_error(errno));
        }
        return {};
    }
    InstallerLock lock(fd);
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return {SwapLock::State::held, std::move(lock)};
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err != EWOULDBLOCK) {
            log_info("Failed to lock the applications folder " + applications.string() +
                     ", relying on this user's installer lock: " + os_error(err));
            return {};
        }
        if (std::chrono::steady_clock::now() >= until)
            return {SwapLock::State::busy, {}};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace korvel::engine
