// The installer with the probe page (tests/e2e/probe_page) in place of the
// real one, and the page's console printed, for the end-to-end tests.
#include "app/run.hpp"

int main() {
    return korvel::run(korvel::RunOptions{.page_console_to_stdout = true});
}
