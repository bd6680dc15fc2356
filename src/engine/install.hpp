// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/install.hpp is internal to src/engine"
#endif

#include "lib/fs.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"
#include "stage.hpp"
#include "writable.hpp"

namespace korvel::engine {

// Unzips beside the archive, moves the bundle into the applications folder and launches it.
// When this user cannot write the applications folder (a standard account on
// macOS), ~/Applications takes its place. Failures carry the step
// "Extracting" or "Copying"; those not to be reported are the stage's summary
// texts, which the command wraps.
StageResult<void> extract_and_install(const Settings& settings, const fs::path& archive,
                                      const Progress& progress,
                                      const WritableCheck& writable = folder_is_writable);

}  // namespace korvel::engine
