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
#include "lib/result.hpp"
#include "progress.hpp"

namespace korvel::engine {

// How a stage of the run ended when it did not succeed. With `reported` the
// command logs the text at error level and sends it as the error record of
// `step` before it goes on with the failure; without it the text is passed on
// as it is, because the stage already showed it or nothing is to be shown.
struct StageFailure {
    ProgressStep step = ProgressStep::Downloading;
    std::string text;
    bool reported = true;
    // The log line instead of `text` where the page shows the user's language
    // but the log stays English.
    std::optional<std::string> log_text;
    bool operator==(const StageFailure&) const = default;
};

template <class T>
using StageResult = std::expected<T, StageFailure>;

inline std::unexpected<StageFailure> stage_failed(ProgressStep step, std::string text,
                                                  bool reported = true) {
    return std::unexpected(StageFailure{step, std::move(text), reported, std::nullopt});
}

// What the command does with a stage's failure (defined with the command):
// logs it and sends its error record when the stage asks for that (a failed
// send adds one more log line), and returns its text.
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
