/*
 * Turns a stage's failure into log lines, an error record and archive removal, handing its text
 * back to the caller.
 */
#include "stage.hpp"
#include "log.hpp"

#include "cache.hpp"

namespace korvel::engine {

std::string settle(EventSink& window, StageFailure failure) {
    if (failure.reported) {
        log_error(failure.log_text ? *failure.log_text : failure.text);
        if (auto sent = emit_error(window, failure.step, failure.text); !sent)
            log_error("Failed to emit error: " + sent.error());
    } else if (failure.log_text) {
        log_error(*failure.log_text);
    }
    if (failure.damaged_archive)
        discard_damaged_archive(*failure.damaged_archive);
    // Moved only now, since the log line and the record above read it.
    return std::move(failure.text);
}

}  // namespace korvel::engine
