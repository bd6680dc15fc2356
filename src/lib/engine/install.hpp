// Internal to src/lib/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_LIB_ENGINE
#error "lib/engine/install.hpp is internal to src/lib/engine"
#endif

#include "lib/engine/stage.hpp"
#include "lib/engine/writable.hpp"
#include "lib/fs.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"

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
