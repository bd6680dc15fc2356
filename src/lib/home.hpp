#pragma once

#include <optional>

#include "lib/fs.hpp"

namespace korvel {

// HOME when set and not empty, otherwise the account database's entry for the
// current user; nothing when neither knows.
std::optional<fs::path> home_dir();

}  // namespace korvel
