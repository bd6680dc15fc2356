#pragma once

#include <memory>
#include <string_view>

#include "result.hpp"

namespace korvel {

// The "window handle" as the engine and the server see it: something that can
// broadcast a named event with a JSON payload to every web view and native
// listener. Safe to call from any thread. The payload is already-serialised
// JSON text so that key order is exactly what the caller wrote.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual Result<void> emit(std::string_view event, std::string_view payload_json) = 0;
};

using EventSinkPtr = std::shared_ptr<EventSink>;

}  // namespace korvel
