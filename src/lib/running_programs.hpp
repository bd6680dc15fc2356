#pragma once

// Which running programs were started from a given folder: before an
// application bundle is moved aside and replaced, whoever replaces it asks
// whether a program still runs from inside it. Asking changes nothing: no
// process is signalled or touched.

#include <sys/types.h>

#include <string>
#include <vector>

#include "fs.hpp"
#include "result.hpp"

namespace korvel {

// One process and the executable it runs, enough for a log line.
struct RunningProcess {
    pid_t pid = 0;
    // The executable's path as the system reports it: where the file is now,
    // with every symbolic link resolved.
    std::string executable;
};

// The processes whose executable lies inside `folder`, ordered by pid.
//
// - `folder` is resolved first (realpath: symbolic links, "..", a relative
//   path), because the system reports executables by their real paths. A
//   folder that does not exist has nothing running from it: an empty list.
// - Inside means below it, compared name by name, byte for byte:
//   "/A/Korvel Suite.app" holds "/A/Korvel Suite.app/Contents/MacOS/x", but
//   neither "/A/Korvel Suite.app2/…" nor "/A/Korvel Suite.application". Name
//   the folder as it is spelled on disk; a name that differs only in case
//   from the one on disk may not match.
// - The path is where the executable is now. A program whose bundle was
//   moved or renamed away is reported at its new place, so it no longer
//   shows under the old folder. On Linux a program whose file was deleted
//   is reported with " (deleted)" after its last name, and still shows
//   inside its folder.
// - This process itself is never in the list.
// - The list is a snapshot: a program may start or end right after it.
//
// What it sees of other accounts:
// - macOS: every process. proc_listpids lists all processes, and
//   proc_pidpath (PROC_PIDPATHINFO) is one of the kinds of process
//   information the kernel gives without the same-user check it makes for
//   most others (xnu, bsd/kern/proc_info.c: proc_pidinfo() passes
//   NO_CHECK_SAME_USER for it to proc_security_policy()). Only a sandbox or
//   another access policy hook in the kernel could refuse it; the installer
//   runs unsandboxed. So a copy of the program that another account left
//   open under fast user switching is found too.
// - Linux: only what this process may inspect. Reading /proc/<pid>/exe takes
//   a ptrace "read" access check (proc_pid_exe(5)): processes of the same
//   user that have not dropped that access (e.g. by a set-user-ID start),
//   or every process for root. Anything else, and anything /proc hides
//   (hidepid), is silently missing from the list.
//
// Fails only when the process list itself cannot be read, or the folder
// cannot be resolved for a reason other than its absence; the text is the
// system's description (e.g. "Permission denied"), for the caller to prefix.
Result<std::vector<RunningProcess>> processes_running_from(const fs::path& folder);

}  // namespace korvel
