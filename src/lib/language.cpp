#include "language.hpp"

#include "process.hpp"
#include "utf8.hpp"

namespace korvel {

bool is_chinese_system(std::chrono::milliseconds deadline) {
    // Asked afresh every time so that a language change during a run shows in
    // the next message. A hung `defaults` costs one record its language, not
    // the run.
    ProcessLimits limits;
    limits.deadline = deadline;
    const auto output = run_process("defaults", {"read", "-g", "AppleLanguages"}, limits);
    if (!output || output->timed_out || !is_valid_utf8(output->out)) {
        return false;
    }
    return output->out.find("zh") != std::string::npos;
}

std::string localized(std::string_view english, std::string_view chinese) {
    return std::string(is_chinese_system() ? chinese : english);
}

}  // namespace korvel
