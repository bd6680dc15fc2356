#pragma once

#include <chrono>
#include <string>

#include "lib/result.hpp"

namespace korvel {

// The machine's IOPlatformUUID as `ioreg -rd1 -c IOPlatformExpertDevice` prints it.
// Past `deadline` ioreg is killed and the failure says it hung.
Result<std::string> get_device_id(std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace korvel
