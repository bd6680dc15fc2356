#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "lib/fs.hpp"
#include "lib/process.hpp"
#include "lib/result.hpp"

namespace korvel::engine {

// How long each program the run starts may take before it is killed and the
// run says which one hung. Probes answer at once on any Mac, so a few
// seconds is plenty; unzip, mv and codesign's verify read or write the whole
// bundle, so theirs grows with its size, at a rate even a slow, busy disk
// keeps up with.
struct ChildLimits {
    std::chrono::milliseconds probe{std::chrono::seconds(5)};    // uname, ioreg
    std::chrono::milliseconds launch{std::chrono::seconds(30)};  // open
    std::chrono::milliseconds bulk_base{std::chrono::minutes(2)};
    std::uint64_t bulk_bytes_per_second = 2 * 1024 * 1024;

    ProcessLimits bulk(std::uint64_t bytes) const {
        ProcessLimits limits;
        limits.deadline =
            bulk_base + std::chrono::milliseconds(bytes / (bulk_bytes_per_second / 1000 + 1));
        return limits;
    }
    ProcessLimits probe_limits() const { return deadline_only(probe); }
    ProcessLimits launch_limits() const { return deadline_only(launch); }

  private:
    static ProcessLimits deadline_only(std::chrono::milliseconds deadline) {
        ProcessLimits limits;
        limits.deadline = deadline;
        return limits;
    }
};

// How long a request may go without progress before we give up on it. A
// person on a slow or flaky link would rather see an error and retry than
// stare at a frozen bar forever, but a slow link must still get through: the
// stall limit only fires when (next to) nothing arrives for a whole minute.
// The version request and the download share these limits.
struct TransferLimits {
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds stall_timeout{60};
    // The version document is small: a server that trickles it a byte at a
    // time stays above the stall rule, so its request also ends here.
    std::chrono::milliseconds document_deadline{std::chrono::seconds(60)};
    // Below this many bytes per second for stall_timeout counts as stalled.
    long stall_bytes_per_second = 1;
    // A download that drops or stalls is resumed after each of these waits
    // in turn, one retry each; growing waits give a failing link time to
    // come back without making a healthy one wait long.
    std::vector<std::chrono::milliseconds> retry_delays{
        std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
    // Free bytes on the file system of a folder; unset means asking the
    // system. Fails with the system's description.
    std::function<Result<std::uint64_t>(const fs::path& folder)> free_space;
    // Before the download the unpacked size is not known yet: applications
    // zip to between a half and a third of their size, so the archive's
    // size this many times over is what unpacking it will take.
    std::uint64_t unpacked_per_archive_byte = 3;
    // No release of ours comes near this; an archive that unpacks to more
    // is refused unopened, whatever the free space.
    std::uint64_t max_unpacked_bytes = std::uint64_t{8} << 30;
    // Kept free beside the unpacked bundle, for the system and for the
    // file system's own bookkeeping of many small files.
    std::uint64_t unpack_margin_bytes = std::uint64_t{256} << 20;
    // Another account's installer may be replacing the bundle; its swap is
    // a few renames and one `mv`, so waiting this long for it is enough.
    std::chrono::milliseconds swap_lock_wait{std::chrono::seconds(120)};

    // A copy of the application that is still running is never replaced
    // under it: the run waits for the user to quit it, and looks again this
    // often. The user decides how long that takes, so there is no limit.
    std::chrono::milliseconds running_app_check{std::chrono::seconds(1)};

    ChildLimits children;
};

}  // namespace korvel::engine
