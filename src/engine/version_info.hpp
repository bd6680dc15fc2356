// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/version_info.hpp is internal to src/engine"
#endif

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"
#include "lib/settings.hpp"
#include "limits.hpp"
#include "progress.hpp"
#include "stage.hpp"

namespace korvel::engine {

struct VersionInfo {
    std::string OS;
    std::string stVer;
    std::string stUrl;
    std::string exVer;
    std::string exUrl;
    std::uint32_t exPercent = 0;
};

// The strict document rules; fails with the reader's description.
Result<std::vector<VersionInfo>> parse_version_document(std::string_view body);

// Fails with "Failed to fetch version info: ..." or "Failed to parse version info: ...".
// The request keeps to the connect and stall limits, and a document past
// 1 MiB is refused. While the network fails it is sent again, up to the
// limits' start_patience, with the waiting record sent to `progress` (when
// set) before each wait; an answer with an error status fails at once.
Result<std::vector<VersionInfo>> fetch_version_info(const Settings& settings,
                                                    const TransferLimits& limits = {},
                                                    const Progress& progress = {});

// Its failures are to be reported (step "Downloading"); a `uname` that does
// not answer within its limits is one.
StageResult<std::string> package_key_for_machine(
    const ProcessLimits& limits = ChildLimits{}.probe_limits());

// Its failure is to be reported; logs "Download URL: " and "Version: ".
StageResult<VersionInfo> select_package(const std::vector<VersionInfo>& list, std::string_view key);

}  // namespace korvel::engine
