// Internal to src/app: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_APP
#error "app/setup.hpp is internal to src/app"
#endif

#include "lib/result.hpp"
#include "shell/app.hpp"

namespace korvel::app {

inline constexpr std::string_view kMainWindow = "main";

// Called once by the shell when the window "main" exists: starts the local
// channel server with one handle of the main window and gives the close
// handler another. Fails, having started nothing, when there is no window
// "main"; what follows is the caller's decision.
Result<void> setup(shell::App& app);

// Writes "KorvelInstaller: <message>" to stderr and ends the process with 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace korvel::app
