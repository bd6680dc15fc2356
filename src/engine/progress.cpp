#include "progress.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace korvel::engine {

std::string_view step_name(ProgressStep step) {
    switch (step) {
        case ProgressStep::Downloading:
            return "Downloading";
        case ProgressStep::Extracting:
            return "Extracting";
        case ProgressStep::Copying:
            return "Copying";
        case ProgressStep::Complete:
            return "Complete";
    }
    return "Downloading";
}

std::string to_json(const ProgressRecord& record) {
    nlohmann::ordered_json json;
    json["step"] = step_name(record.step);
    // Whole percentages come out as 37.0: the page and older tooling expect a
    // JSON float there. NaN or infinity have no JSON form.
    if (std::isfinite(record.progress)) {
        json["progress"] = static_cast<double>(record.progress);
    } else {
        json["progress"] = nullptr;
    }
    json["message"] = record.message;
    if (record.error) {
        json["error"] = *record.error;
    } else {
        json["error"] = nullptr;
    }
    // Texts of system errors are not guaranteed to be UTF-8; a record must
    // still reach the page rather than throw here.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> emit_progress(EventSink& window, const ProgressRecord& record) {
    return window.emit(kProgressEvent, to_json(record));
}

Progress progress_to(EventSink& window) {
    return [&window](const ProgressRecord& record) { return emit_progress(window, record); };
}

Result<void> emit_error(EventSink& window, ProgressStep step, const std::string& text) {
    const ProgressRecord record{step, 0.0f, text, text};
    if (auto sent = emit_progress(window, record); !sent) {
        return fail("Failed to emit error: " + sent.error());
    }
    return {};
}

}  // namespace korvel::engine
