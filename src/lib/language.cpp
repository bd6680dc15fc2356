#include "language.hpp"

#include <atomic>

#include "process.hpp"
#include "utf8.hpp"

namespace korvel {
namespace {

// Set once `defaults` has not answered in time. A probe that hung once hangs
// again, and a run sends about a hundred records: asking each time would
// make every one of them wait out the deadline.
std::atomic<bool> probe_hung{false};

}  // namespace

bool is_chinese_system(std::chrono::milliseconds deadline) {
    // Asked afresh every time so that a language change during a run shows in
    // the next message. A hung `defaults` costs the run its Chinese texts,
    // nothing more.
    if (probe_hung.load(std::memory_order_relaxed))
        return false;
    ProcessLimits limits;
    limits.deadline = deadline;
    const auto output = run_process("defaults", {"read", "-g", "AppleLanguages"}, limits);
    if (output && output->timed_out)
        probe_hung.store(true, std::memory_order_relaxed);
    if (!output || output->timed_out || !is_valid_utf8(output->out)) {
        return false;
    }
    return output->out.find("zh") != std::string::npos;
}

std::string localized(std::string_view english, std::string_view chinese) {
    return std::string(is_chinese_system() ? chinese : english);
}

}  // namespace korvel
