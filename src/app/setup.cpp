/*
 * Connects the main window to the channel server and the close handler, and provides the exit path
 * for fatal start-up errors.
 */
#include "app/setup.hpp"

#include <cstdio>

#include "app/close_handler.hpp"
#include "lib/runtime.hpp"
#include "server/server.hpp"

namespace korvel::app {

void fatal(std::string_view message) {
    // A string_view need not end in a null byte, so the length is passed as the precision.
    std::fprintf(stderr, "KorvelInstaller: %.*s\n", static_cast<int>(message.size()),
                 message.data());
    exit_now(1);
}

Result<void> setup(shell::App& app) {
    shell::WindowPtr main = app.window(kMainWindow);
    if (!main)
        return fail("there is no window labelled \"main\"; the application cannot start");
    // Fire and forget: the server logs its own failure.
    server::spawn_server(shared_runtime().executor(), main->sink());
    main->on_window_event(make_close_handler(main->sink()));
    return {};
}

}  // namespace korvel::app
