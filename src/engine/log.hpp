// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/log.hpp is internal to src/engine"
#endif

#include <string>

#include "lib/logging.hpp"

namespace korvel::engine {

// Every engine line goes to the main module's target.
inline void log_info(const std::string& message) {
    logging::info(logging::kLibTarget, message);
}
inline void log_error(const std::string& message) {
    logging::error(logging::kLibTarget, message);
}

}  // namespace korvel::engine
