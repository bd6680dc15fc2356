#pragma once

namespace korvel {

struct RunOptions {
    // Diagnostics for the end-to-end tests: the page's console goes to
    // standard output.
    bool page_console_to_stdout = false;
};

// Builds and runs the application; returns only through a failed start-up
// or when the event loop ends by the shell's own quit path.
int run();
int run(const RunOptions& options);

}  // namespace korvel
