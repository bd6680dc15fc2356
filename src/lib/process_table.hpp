// Internal to src/lib: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_LIB
#error "lib/process_table.hpp is internal to src/lib"
#endif

// Which executable each running process runs. Linux reads /proc, macOS asks
// libproc (proc_listpids, proc_pidpath: C calls present since 10.5, in
// libSystem, so no framework); the difference stays in process_table.cpp.

#include <vector>

#include "result.hpp"
#include "running_programs.hpp"

namespace korvel {

// Every process whose executable path this process may read, in no
// particular order, this process included. One that may not be read (another
// account's on Linux, a kernel thread, one that ended meanwhile) is left out
// and is no failure. Fails only when the list of processes itself cannot be
// read; the text is the system's description.
Result<std::vector<RunningProcess>> process_executables();

}  // namespace korvel
