#pragma once

#include <filesystem>
#include <string>

#include "lib/event_sink.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"

namespace korvel::engine {

// HEAD, naming, clean-up, tag save, decision, then reuse or a streamed
// (possibly resumed) transfer. Returns the archive path.
Result<std::filesystem::path> download_package(const Settings& settings, const std::string& url,
                                               const std::string& version, const std::filesystem::path& cache,
                                               EventSink& window);

}  // namespace korvel::engine
