#include "device_id.hpp"

#include <string_view>

#include "lib/logging.hpp"
#include "lib/process.hpp"
#include "lib/utf8.hpp"

namespace korvel {
namespace {

// The value as ioreg prints it, `"IOPlatformUUID" = "…"`, without the quotes
// and blanks around it; the two may alternate, so strip until neither is left.
std::string_view strip_quotes_and_space(std::string_view text) {
    for (;;) {
        const std::size_t before = text.size();
        text = trim_unicode_whitespace(text);
        while (text.starts_with('"')) text.remove_prefix(1);
        while (text.ends_with('"')) text.remove_suffix(1);
        if (text.size() == before)
            return text;
    }
}

Result<std::string> read_device_id(std::chrono::milliseconds deadline) {
    ProcessLimits limits;
    limits.deadline = deadline;
    const auto output = run_process("ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"}, limits);
    if (!output) {
        return fail(output.error());
    }
    if (output->timed_out)
        return fail(timeout_message("ioreg", *output->timed_out));
    // Only standard output counts; ioreg's exit status and complaints on
    // stderr are not looked at, a missing line says enough.
    const std::string text = utf8_lossy(output->out);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.find("IOPlatformUUID") == std::string_view::npos)
            continue;
        const std::size_t equals = line.rfind('=');
        const std::string_view value =
            equals == std::string_view::npos ? line : line.substr(equals + 1);
        return std::string(strip_quotes_and_space(value));
    }
    return fail("No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.");
}

}  // namespace

Result<std::string> get_device_id(std::chrono::milliseconds deadline) {
    auto id = read_device_id(deadline);
    if (!id) {
        const std::string text = "Failed to get device ID: " + id.error();
        logging::error(logging::kLibTarget, text);
        return fail(text);
    }
    return id;
}

}  // namespace korvel
