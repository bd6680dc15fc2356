/*
 * Climbs parent by parent until a path exists, then asks about that one.
 */
#include "writable.hpp"

#include <unistd.h>

namespace korvel::engine {

bool folder_is_writable(const fs::path& folder) {
    fs::path at = folder;
    for (;;) {
        fs_error ec;
        if (fs::exists(fs::status(at, ec)))
            return ::access(at.c_str(), W_OK) == 0;
        // The root is its own parent, so the climb must end here.
        if (!at.has_parent_path() || at.parent_path() == at)
            return false;
        at = at.parent_path();
    }
}

}  // namespace korvel::engine
