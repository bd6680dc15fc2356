#pragma once

#include <functional>

#include "lib/fs.hpp"

namespace korvel::engine {

// Whether this user may create entries in `folder`; for a folder that does
// not exist yet, whether the nearest folder above it that exists may be
// written. Asks the system (access with W_OK), which says yes to root for
// every folder.
bool folder_is_writable(const fs::path& folder);

using WritableCheck = std::function<bool(const fs::path&)>;

}  // namespace korvel::engine
