// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/install.hpp is internal to src/engine"
#endif

#include "lib/fs.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"
#include "limits.hpp"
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
                                      const WritableCheck& writable = folder_is_writable,
                                      const TransferLimits& limits = {});

// The folder the bundle goes into: the configured one, or ~/Applications for
// a user who may not write it.
fs::path install_folder(const fs::path& configured, const WritableCheck& writable);

// Whether `bundle` holds its Contents/Info.plist. The installer gives a
// bundle its name only once it is whole; one without Info.plist is what an
// earlier installer's cut-short `mv` left.
bool is_complete_bundle(const fs::path& bundle);

// Undoes what a run killed in the middle of replacing the bundle left in
// `applications`: an unfinished copy of the new bundle (which never had the
// bundle's name) is removed; the set-aside copy is put back where the bundle
// is missing or incomplete, and removed where a complete bundle is in place.
// Leaves it all to another account's installer that is replacing the bundle
// right now.
void recover_interrupted_swap(const fs::path& applications);

// Removes the extraction folders ("korvel_temp_<number>") an earlier run
// left in `cache` when it was killed; to be called under the installer lock.
void remove_leftover_temp_folders(const fs::path& cache);

}  // namespace korvel::engine
