#pragma once

#include <chrono>

namespace korvel::engine {

// How long a request may go without progress before we give up on it. A
// person on a slow or flaky link would rather see an error and retry than
// stare at a frozen bar forever, but a slow link must still get through: the
// stall limit only fires when (next to) nothing arrives for a whole minute.
// The version request and the download share these limits.
struct TransferLimits {
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds stall_timeout{60};
    // Below this many bytes per second for stall_timeout counts as stalled.
    long stall_bytes_per_second = 1;
};

}  // namespace korvel::engine
