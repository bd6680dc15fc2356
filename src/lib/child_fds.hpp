// Internal to src/lib: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_LIB
#error "lib/child_fds.hpp is internal to src/lib"
#endif

// Descriptors that a child process started by run_process must not inherit.
// Linux and macOS differ here (macOS has no pipe2 and closes through a spawn
// flag, glibc through a file action); the difference stays in child_fds.cpp.

#include <spawn.h>

#include <array>

#include "result.hpp"

namespace korvel {

// A pipe whose both ends are closed in any child process.
Result<std::array<int, 2>> cloexec_pipe();

// Makes a spawn close every descriptor above standard error, whether or not
// it is close-on-exec: a library's, or one we inherited ourselves. Call it
// after the actions that set up 0, 1 and 2. Keeps the spawn flags already set.
Result<void> close_other_fds_on_spawn(posix_spawnattr_t& attributes,
                                      posix_spawn_file_actions_t& actions);

}  // namespace korvel
