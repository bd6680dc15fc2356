/*
 * Fails at once without using either argument, so no event is sent.
 */
#include "command.hpp"

namespace korvel::engine {

Result<void> download_app_and_install(const CommandEnv&, EventSinkPtr) {
    return fail("download_app_and_install: not implemented yet");
}

}  // namespace korvel::engine
