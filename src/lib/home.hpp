#pragma once

#include <filesystem>
#include <optional>

namespace korvel {

// HOME when set and not empty, otherwise the account database's entry for the
// current user; nothing when neither knows.
std::optional<std::filesystem::path> home_dir();

}  // namespace korvel
