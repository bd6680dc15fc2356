// Internal to src/app: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_APP
#error "app/close_handler.hpp is internal to src/app"
#endif

#include <chrono>
#include <functional>

#include "lib/event_sink.hpp"
#include "shell/core/window_event.hpp"

namespace korvel::app {

inline constexpr std::string_view kAppClosingEvent = "app-closing";
inline constexpr std::string_view kAppClosingPayload = "\"Application is closing...\"";
inline constexpr std::chrono::milliseconds kClosingPause{800};

struct CloseHandlerEnv {
    std::function<void(std::chrono::milliseconds)> sleep;
    // Ends the process; tests record the status instead.
    std::function<void(int)> exit_process;
};

// Sleeps on the calling thread and ends the process at once (stdout and
// stderr flushed, no static destructors: the runtime's worker threads may
// still be running a download and must not be torn down under it).
CloseHandlerEnv default_close_env();
[[noreturn]] void exit_now(int status);

// The main window's listener: on a close request tell every target that the
// application is closing, give the page a moment, end the process with 0.
// Every other window event is ignored.
std::function<void(const shell::WindowEvent&)> make_close_handler(
    EventSinkPtr window, CloseHandlerEnv env = default_close_env());

}  // namespace korvel::app
