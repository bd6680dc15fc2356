// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/user_agent.hpp is internal to src/engine"
#endif

#include <chrono>
#include <string>
#include <string_view>

#include "lib/settings.hpp"

namespace korvel::engine {

// The request identification value every request of a run carries as its
// User-Agent; the package server accepts it only within the hour it names.
// "Downloader/(" + 64 upper-case hex digits of SHA-256(key + "%Y%m%d%H" UTC) + ")"
std::string build_user_agent(std::string_view key, std::chrono::system_clock::time_point now);
std::string build_user_agent(const Settings& settings);

}  // namespace korvel::engine
