// Internal to src/app: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_APP
#error "app/dispatcher.hpp is internal to src/app"
#endif

#include <chrono>
#include <functional>

#include "lib/dialog.hpp"
#include "lib/event_sink.hpp"
#include "lib/fs.hpp"
#include "lib/result.hpp"
#include "shell/core/bridge_protocol.hpp"

namespace korvel::app {

inline constexpr std::string_view kDownloadAppAndInstall = "download_app_and_install";
inline constexpr std::string_view kExportLogs = "export_logs";
inline constexpr std::string_view kGetDeviceId = "get_device_id";

// What the program's commands need from around them. The real program takes
// the shared runtime, a thread per task that waits on the user, the shell's
// dialogs, the engine's run with the compiled settings, a real pause and the
// process's end; tests hand in their own.
struct DispatchEnv {
    std::function<void(std::function<void()>)> spawn;
    // For a task that may wait on the user for as long as the user likes (a
    // save dialog left open): the runtime's few workers serve the channel
    // server and the download, and must not sit in such a wait.
    std::function<void(std::function<void()>)> spawn_waiting;
    std::function<Result<fs::path>()> log_dir;
    DialogServicePtr dialogs;
    // The download-and-install run for the calling window.
    std::function<Result<void>(EventSinkPtr)> install;
    // After a successful run the page keeps "Complete" on screen this long,
    // then the process ends with 0 and the call is never answered.
    std::chrono::milliseconds pause_before_exit{2000};
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void(int)> exit_process;
};

// The command dispatcher: true when the name is one of the program's three
// commands (exact, case-sensitive), which are then answered through the
// invocation's responder, at once or when their task ends. False for any
// other name, with nothing done: the shell rejects the call itself.
bool dispatch(const DispatchEnv& env, shell::Invocation& invocation);

// Runs the task on a new detached thread of its own; nobody joins it, and the
// process may end while it still waits. Throws std::system_error when no
// thread can be created.
void spawn_thread(std::function<void()> task);

}  // namespace korvel::app
