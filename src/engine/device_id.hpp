#pragma once

#include <string>

#include "lib/result.hpp"

namespace korvel {

// The machine's IOPlatformUUID as `ioreg -rd1 -c IOPlatformExpertDevice` prints it.
Result<std::string> get_device_id();

}  // namespace korvel
