// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/verify.hpp is internal to src/engine"
#endif

#include <string>

#include "lib/fs.hpp"
#include "lib/process.hpp"
#include "lib/result.hpp"

namespace korvel::engine {

// Checks on an extracted bundle, made before it replaces anything: downloaded
// code is neither installed nor launched unless both pass. The failure texts
// are complete ("Failed to verify app: ...").

// Whether a listing of unzip's (`unzip -Z…`) can be trusted to be whole: it
// exited 0, or 1, a warning (bytes in front of the archive, say) after which
// unzip lists, and extracts, everything all the same. Every check that reads
// a listing takes both, so that none lets through what another refuses.
bool listing_is_whole(const ProcessOutput& listed);

// Refuses an archive holding an entry whose name is absolute or climbs out of
// its folder with "..". `unzip -q` extracts such entries under a rewritten
// name, and for ".." without a warning or a failing exit status, so the
// names are read from the archive's own listing (`unzip -Z -1`), which may
// take at most `limits`.
Result<void> check_archive_names(const fs::path& archive, const ProcessLimits& limits = {});

// Refuses a bundle that is itself a symbolic link, or that holds a symbolic
// link leading outside it: an absolute link (it would mean something else once
// the bundle is moved), or a relative one that climbs out, also by way of
// other links inside the bundle.
Result<void> check_bundle_links(const fs::path& bundle);

// `codesign --verify --deep --strict` against the designated requirement (its
// text, e.g. `anchor apple generic and certificate leaf[subject.OU] = "TEAMID"`).
// An empty requirement skips the check with one info line.
// It reads the whole bundle, so its `limits` grow with the bundle's size.
Result<void> check_code_signature(const std::string& requirement, const fs::path& bundle,
                                  const ProcessLimits& limits = {});

}  // namespace korvel::engine
