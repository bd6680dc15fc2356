/*
 * Resolves the folder to its real path, takes the whole list from process_executables() and keeps
 * the entries whose executable lies below that folder. The comparison looks at path names alone,
 * so both sides have to be resolved beforehand.
 */
#include "running_programs.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "process.hpp"
#include "process_table.hpp"

namespace korvel {
namespace {

// Whether `file` lies below `folder`, name by name: a common prefix of the
// strings is not enough ("Suite.app" is no folder of "Suite.app2/x").
bool lies_inside(const fs::path& folder, const fs::path& file) {
    auto inner = file.begin();
    for (const auto& name : folder) {
        if (inner == file.end() || inner->native() != name.native())
            return false;
        ++inner;
    }
    // Something must be left of `file` once the whole folder has matched: a path equal to the
    // folder is not inside it.
    return inner != file.end();
}

}  // namespace

Result<std::vector<RunningProcess>> processes_running_from(const fs::path& folder) {
    // Given no buffer, realpath allocates the result with malloc, hence free as the deleter.
    const std::unique_ptr<char, decltype(&free)> real(realpath(folder.c_str(), nullptr), free);
    if (!real) {
        // Saved at once, before another call can overwrite errno.
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR)
            return std::vector<RunningProcess>{};
        return fail(os_error(code));
    }
    const fs::path resolved(real.get());

    auto all = process_executables();
    if (!all)
        return fail(all.error());
    const pid_t self = getpid();
    std::vector<RunningProcess> inside;
    for (auto& process : *all) {
        if (process.pid != self && lies_inside(resolved, fs::path(process.executable)))
            inside.push_back(std::move(process));
    }
    std::sort(inside.begin(), inside.end(),
              [](const RunningProcess& a, const RunningProcess& b) { return a.pid < b.pid; });
    return inside;
}

}  // namespace korvel
