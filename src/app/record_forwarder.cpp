/*
 * Passes log records from the threads that write them to the page through a queue guarded by one
 * mutex. forward() adds to the queue and starts a drain task if none is active; drain() sends
 * batches until nothing is left.
 */
#include "app/record_forwarder.hpp"

#include <chrono>
#include <utility>
#include <vector>

namespace korvel::app {

RecordForwarder::RecordForwarder(EventSinkPtr page, Spawn spawn, std::size_t capacity)
    : page_(std::move(page)), spawn_(std::move(spawn)), capacity_(capacity) {}

void RecordForwarder::forward(const logging::Record& record) {
    bool start = false;
    {
        const std::lock_guard lock(mutex_);
        if (queue_.size() < capacity_) {
            queue_.push_back(logging::record_event_payload(record));
        } else {
            ++missed_;
        }
        // True only for the call that turns draining_ from false to true, so two drains never
        // overlap and the batches stay in order.
        start = !std::exchange(draining_, true);
    }
    if (start) {
        spawn_([self = shared_from_this()] { self->drain(); });
    }
}

void RecordForwarder::drain() {
    for (;;) {
        std::deque<std::string> batch;
        std::size_t missed = 0;
        {
            const std::lock_guard lock(mutex_);
            // Testing and clearing under one lock means a record arriving now is either taken by
            // this drain or starts the next one.
            if (queue_.empty() && missed_ == 0) {
                draining_ = false;
                return;
            }
            // Emptying the queue here lets the emits run without the lock. With 300 records before
            // the first drain and a capacity of 256, the page gets 256 records and one line
            // counting 44.
            batch.swap(queue_);
            missed = std::exchange(missed_, 0);
        }
        for (const auto& payload : batch) {
            (void)page_->emit(logging::kRecordEvent, payload);
        }
        // Records are queued in the order they were written, so the missed
        // ones came after this batch.
        if (missed > 0) {
            (void)page_->emit(logging::kRecordEvent, missed_records_payload(missed));
        }
    }
}

std::string missed_records_payload(std::size_t missed) {
    const std::string message = std::to_string(missed) +
                                (missed == 1 ? " log record was" : " log records were") +
                                " not shown here; the log file has them";
    const logging::Record record{logging::Level::warn, std::string(logging::kLibTarget), message,
                                 logging::format_line(logging::Level::warn, logging::kLibTarget,
                                                      message, std::chrono::system_clock::now())};
    return logging::record_event_payload(record);
}

}  // namespace korvel::app
