// Internal to src/lib: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_LIB
#error "lib/child_fds.hpp is internal to src/lib"
#endif

// Descriptors that a child process started by run_process must not inherit.
// Linux and macOS differ here (macOS has no pipe2, Linux no
// POSIX_SPAWN_CLOEXEC_DEFAULT); the difference stays in child_fds.cpp.

#include <spawn.h>

#include <array>

#include "result.hpp"

namespace korvel {

// A pipe whose both ends are closed in any child process.
Result<std::array<int, 2>> cloexec_pipe();

// Makes a spawn close every descriptor not named in its file actions, where
// the system offers that. Keeps the spawn flags already set.
Result<void> close_other_fds_on_spawn(posix_spawnattr_t& attributes);

}  // namespace korvel
