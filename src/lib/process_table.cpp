#include "process_table.hpp"

#include <cerrno>
#include <cstddef>

#include "process.hpp"

#if defined(__APPLE__)
#include <libproc.h>
#elif defined(__linux__)
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <string_view>
#else
#error "lib/process_table.cpp knows macOS and Linux only"
#endif

namespace korvel {

#if defined(__APPLE__)

Result<std::vector<RunningProcess>> process_executables() {
    // Without a buffer the call says how many bytes the list needs now, with
    // some room; a list that filled the buffer may have grown meanwhile, so
    // it is read again into a larger one.
    int needed = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
    if (needed <= 0)
        return fail(os_error(errno));
    std::vector<pid_t> pids;
    for (;;) {
        pids.resize(static_cast<std::size_t>(needed) / sizeof(pid_t) + 16);
        const int capacity = static_cast<int>(pids.size() * sizeof(pid_t));
        const int filled = proc_listpids(PROC_ALL_PIDS, 0, pids.data(), capacity);
        if (filled <= 0)
            return fail(os_error(errno));
        if (filled < capacity) {
            pids.resize(static_cast<std::size_t>(filled) / sizeof(pid_t));
            break;
        }
        needed = capacity * 2;
    }

    std::vector<RunningProcess> found;
    // The largest buffer proc_pidpath accepts; it fails for a smaller one
    // than MAXPATHLEN.
    std::vector<char> path(PROC_PIDPATHINFO_MAXSIZE);
    for (const pid_t pid : pids) {
        if (pid <= 0)
            continue;  // the kernel's own task, or unused room in the list
        const int length = proc_pidpath(pid, path.data(), static_cast<uint32_t>(path.size()));
        if (length > 0)
            found.push_back({pid, std::string(path.data(), static_cast<std::size_t>(length))});
    }
    return found;
}

#else

Result<std::vector<RunningProcess>> process_executables() {
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc)
        return fail(os_error(errno));
    std::vector<RunningProcess> found;
    char target[PATH_MAX];
    // /proc lists each process once (its threads live under task/); entries
    // that are not numbers are the kernel's other files.
    while (const dirent* entry = readdir(proc.get())) {
        const std::string_view name(entry->d_name);
        pid_t pid = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc{} || end != name.data() + name.size() || pid <= 0)
            continue;
        const std::string link = "/proc/" + std::string(name) + "/exe";
        // Fails for another account's process (EACCES), a kernel thread and
        // a process that ended meanwhile (ENOENT): none of them is ours to see.
        const ssize_t length = readlink(link.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
            continue;
        found.push_back({pid, std::string(target, static_cast<std::size_t>(length))});
    }
    return found;
}

#endif

}  // namespace korvel
