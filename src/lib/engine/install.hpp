#pragma once

#include <functional>

#include "lib/event_sink.hpp"
#include "lib/fs.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"

namespace korvel::engine {

// Whether this user may create entries in `folder`; for a folder that does
// not exist yet, whether the nearest folder above it that exists may be
// written. Asks the system (access with W_OK), which says yes to root for
// every folder.
bool folder_is_writable(const fs::path& folder);

using WritableCheck = std::function<bool(const fs::path&)>;

// Unzips beside the archive, moves the bundle into the applications folder and launches it.
// When this user cannot write the applications folder (a standard account on
// macOS), ~/Applications takes its place.
Result<void> extract_and_install(const Settings& settings, const fs::path& archive,
                                 EventSink& window,
                                 const WritableCheck& writable = folder_is_writable);

}  // namespace korvel::engine
