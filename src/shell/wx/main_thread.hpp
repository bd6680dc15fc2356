// Internal to src/shell/wx: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_SHELL_WX
#error "shell/wx/main_thread.hpp is internal to src/shell/wx"
#endif

#include <functional>

class wxEvtHandler;

namespace korvel::shell {

// Remembers the calling thread as the one that runs the event loop (the
// thread that builds the application). wxIsMainThread() cannot be used for
// this: before wx is initialised it answers yes on every thread.
void mark_main_thread();
bool on_main_thread();

// The handler that owns the main thread's event queue (the wx application),
// or nullptr before the application exists and after it has gone.
void set_main_handler(wxEvtHandler* handler);

// Queues `work` for the main thread; false when there is no event loop to
// run it. Safe from any thread.
bool post_to_main(std::function<void()> work);

}  // namespace korvel::shell
