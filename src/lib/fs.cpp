#include "fs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace korvel {

fs_error make_directories(const fs::path& folder) {
    fs::path prefix;
    int last = 0;
    for (const fs::path& part : folder) {
        prefix /= part;
        last = ::mkdir(prefix.c_str(), 0777) == 0 ? 0 : errno;
        // Whatever already stands there, the next mkdir below it tells
        // whether it is a folder.
        if (last != 0 && last != EEXIST)
            return fs_error(last, boost::system::system_category());
    }
    fs_error ec;
    if (last == EEXIST && !fs::is_directory(folder, ec))
        return fs_error(EEXIST, boost::system::system_category());
    return {};
}

}  // namespace korvel
