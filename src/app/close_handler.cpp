/*
 * Announces the shutdown to the page, waits, then ends the process; the sleep and the exit are
 * passed in through CloseHandlerEnv, with real ones as the default.
 */
#include "app/close_handler.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>

namespace korvel::app {

void exit_now(int status) {
    // _exit does not flush the stdio buffers, so without these calls buffered output would be
    // lost.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

CloseHandlerEnv default_close_env() {
    return CloseHandlerEnv{
        [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
        [](int status) { exit_now(status); }};
}

std::function<void(const shell::WindowEvent&)> make_close_handler(EventSinkPtr window,
                                                                  CloseHandlerEnv env) {
    return [window = std::move(window), env = std::move(env)](const shell::WindowEvent& event) {
        if (event.kind != shell::WindowEventKind::close_requested) {
            return;
        }
        // The page may be gone already; closing goes on regardless.
        (void)window->emit(kAppClosingEvent, kAppClosingPayload);
        // Must follow the emit: this pause is all the time the page has to show the message.
        env.sleep(kClosingPause);
        env.exit_process(0);
    };
}

}  // namespace korvel::app
