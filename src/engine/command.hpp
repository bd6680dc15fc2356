#pragma once

#include "lib/event_sink.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"
#include "limits.hpp"
#include "writable.hpp"

namespace korvel::engine {

struct CommandEnv {
    Settings settings;
    TransferLimits limits;
    // Whether this user may write a folder; tests, which run as root in CI
    // (for whom the system says yes to every folder), answer for themselves.
    WritableCheck writable = folder_is_writable;
};

// The whole run. Fails with the text the page's call is answered with, after
// the log and the page have been shown the failure. Succeeds once the
// "Complete" record is sent and logged; ending the process is the caller's.
Result<void> download_app_and_install(const CommandEnv& env, EventSinkPtr window);

}  // namespace korvel::engine
