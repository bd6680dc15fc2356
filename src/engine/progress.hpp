// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/progress.hpp is internal to src/engine"
#endif

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/event_sink.hpp"
#include "lib/result.hpp"

namespace korvel::engine {

inline constexpr std::string_view kProgressEvent = "progress";

enum class ProgressStep { Downloading, Extracting, Copying, Complete };

std::string_view step_name(ProgressStep step);

struct ProgressRecord {
    ProgressStep step = ProgressStep::Downloading;
    float progress = 0.0f;
    std::string message;
    std::optional<std::string> error;
};

// {"step":"Downloading","progress":37.0,"message":"...","error":null}
std::string to_json(const ProgressRecord& record);

Result<void> emit_progress(EventSink& window, const ProgressRecord& record);

// Where a stage sends its records; the error is the channel's description.
using Progress = std::function<Result<void>(const ProgressRecord&)>;

// Records sent to the window with emit_progress.
Progress progress_to(EventSink& window);

// Sends {step, 0.0, text, text}; fails with "Failed to emit error: " + cause.
Result<void> emit_error(EventSink& window, ProgressStep step, const std::string& text);

}  // namespace korvel::engine
