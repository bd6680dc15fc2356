// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/stage.hpp is internal to src/engine"
#endif

#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "lib/event_sink.hpp"
#include "lib/fs.hpp"
#include "lib/result.hpp"
#include "progress.hpp"

namespace korvel::engine {

// How a stage of the run ended when it did not succeed. A stage never shows
// its own failure: it returns it, and the command settles it (below), so the
// log and the page learn of every failure in one place and in one order.
struct StageFailure {
    ProgressStep step = ProgressStep::Downloading;
    // The text handed on, which the command's answer ends with.
    std::string text;
    // Logged at error level and sent as the error record of `step`. Without
    // it the text is only handed on: the command shows it with its prefix.
    bool reported = true;
    // The error line of the log where it is not `text`: the English line of
    // a failure the page shows in the user's language, or the one trace a
    // failure that is not reported leaves in the log ("HEAD request failed:
    // " while the text says "Failed to get file info: ").
    std::optional<std::string> log_text;
    // An archive the failure proved damaged. It goes (with its tag) once the
    // failure is shown, so the log tells the cause before the consequence
    // and the next run downloads the archive anew.
    std::optional<fs::path> damaged_archive;
    bool operator==(const StageFailure&) const = default;
};

template <class T>
using StageResult = std::expected<T, StageFailure>;

inline std::unexpected<StageFailure> stage_failed(ProgressStep step, std::string text,
                                                  bool reported = true) {
    return std::unexpected(StageFailure{step, std::move(text), reported, std::nullopt, {}});
}

// A failure that is handed on unreported but leaves `log_line` in the log.
inline std::unexpected<StageFailure> logged_failure(ProgressStep step, std::string text,
                                                    std::string log_line) {
    return std::unexpected(
        StageFailure{step, std::move(text), false, std::move(log_line), std::nullopt});
}

// Makes a failure visible as the stage asked: its error line, its error
// record (a failed send adds one more line), then the removal of a damaged
// archive. Returns the text. Only the command calls it.
std::string settle(EventSink& window, StageFailure failure);

template <class T>
Result<T> settle(EventSink& window, StageResult<T> result) {
    if (!result)
        return fail(settle(window, std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace korvel::engine
