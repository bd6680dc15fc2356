// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/instance_lock.hpp is internal to src/engine"
#endif

#include <chrono>
#include <string_view>

#include "lib/fs.hpp"
#include "lib/result.hpp"
#include "stage.hpp"

namespace korvel::engine {

// The file in the cache folder whose lock marks a running installer. It is
// never deleted: removing a lock file while another process waits on it
// would let a third one lock a new file of the same name.
inline constexpr std::string_view kInstallerLockName = "korvel-installer.lock";

// Holds the cache folder's installer lock until destroyed (or until the
// process ends, which is how a successful run lets go of it).
class InstallerLock {
  public:
    InstallerLock() = default;
    explicit InstallerLock(int fd) : fd_(fd) {}
    InstallerLock(InstallerLock&& other) noexcept;
    InstallerLock& operator=(InstallerLock&& other) noexcept;
    InstallerLock(const InstallerLock&) = delete;
    InstallerLock& operator=(const InstallerLock&) = delete;
    ~InstallerLock();

  private:
    int fd_ = -1;
};

// Takes the lock or fails with why not, to be reported (step "Downloading"):
// another installer holding it, or a lock file that cannot be opened.
StageResult<InstallerLock> lock_installer(const fs::path& cache);

// The applications folder is shared by every account, while the installer
// lock is per user: replacing the bundle also takes a lock on the folder
// itself. An unset lock means the folder could not be locked (missing, or
// a file system without locks) and the installer lock has to do; a line in
// the log says so.
struct SwapLock {
    enum class State { held, busy, unavailable };
    State state = State::unavailable;
    InstallerLock lock;
};

// Tries for up to `wait` (once when zero) to lock `applications`.
SwapLock lock_applications_folder(const fs::path& applications, std::chrono::milliseconds wait);

}  // namespace korvel::engine
