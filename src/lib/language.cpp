#include "language.hpp"

#include "process.hpp"
#include "utf8.hpp"

namespace korvel {

bool is_chinese_system() {
    // Asked afresh every time so that a language change during a run shows in
    // the next message.
    const auto output = run_process("defaults", {"read", "-g", "AppleLanguages"});
    if (!output || !is_valid_utf8(output->out)) {
        return false;
    }
    return output->out.find("zh") != std::string::npos;
}

std::string localized(std::string_view english, std::string_view chinese) {
    return std::string(is_chinese_system() ? chinese : english);
}

}  // namespace korvel
