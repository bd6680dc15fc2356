#pragma once

#include "lib/fs.hpp"

#include "lib/event_sink.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"

namespace korvel::engine {

// Unzips beside the archive, moves the bundle into the applications folder and launches it.
Result<void> extract_and_install(const Settings& settings, const fs::path& archive,
                                 EventSink& window);

}  // namespace korvel::engine
