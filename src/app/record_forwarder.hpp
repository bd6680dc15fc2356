// Internal to src/app: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_APP
#error "app/record_forwarder.hpp is internal to src/app"
#endif

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/event_sink.hpp"
#include "lib/logging.hpp"

namespace korvel::app {

// Records waiting for the page at most; past that they are counted instead.
inline constexpr std::size_t kForwardQueue = 256;

// Hands every log record to the page as its record event, off the writer's
// thread. One task at a time drains a bounded queue, so a burst of records
// (a page flooding the channel server, say) costs neither a task each nor
// memory without end: when the queue is full the record is only counted, and
// the page gets one line saying how many it missed. The file has them all.
class RecordForwarder : public std::enable_shared_from_this<RecordForwarder> {
  public:
    // `spawn` runs a task on another thread (the shared runtime).
    using Spawn = std::function<void(std::function<void()>)>;
    RecordForwarder(EventSinkPtr page, Spawn spawn, std::size_t capacity = kForwardQueue);

    // The logging listener: never blocks beyond a short lock.
    void forward(const logging::Record& record);

  private:
    void drain();

    const EventSinkPtr page_;
    const Spawn spawn_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::deque<std::string> queue_;
    std::size_t missed_ = 0;
    bool draining_ = false;
};

// The line the page gets in place of `missed` records it was not sent.
std::string missed_records_payload(std::size_t missed);

}  // namespace korvel::app
