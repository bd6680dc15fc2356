#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace korvel {

// Limits for one child program. A zero duration means no such limit.
struct ProcessLimits {
    // From the start to the end of the child and of its output.
    std::chrono::milliseconds deadline{0};
    // Longest time without a byte on standard output or standard error; it
    // starts over with every write, so a slow but busy program goes on.
    std::chrono::milliseconds silence{0};
    // Between the polite SIGTERM and the SIGKILL that follows it.
    std::chrono::milliseconds grace{2000};
};

// Which limit ended a child, and how long that limit was.
struct ProcessTimeout {
    enum class Kind { deadline, silence };
    Kind kind = Kind::deadline;
    std::chrono::milliseconds limit{0};
};

struct ProcessOutput {
    int exit_code = -1;  // -1 when the child was killed by a signal
    std::string out;
    std::string err;
    // Set when the child passed one of its limits and was killed for it.
    std::optional<ProcessTimeout> timed_out;
    bool success() const { return exit_code == 0 && !timed_out; }
};

// Runs `program` found through PATH with `args`, empty standard input, and
// collects both output streams until it ends. Fails only when the program
// cannot be started; the failure text is the system's description
// (e.g. "No such file or directory").
//
// The child leads a process group of its own. When it passes a limit, the
// whole group gets SIGTERM, then SIGKILL after the grace, so a script's own
// children go with it; the child is reaped, and the output says which limit
// it passed (`timed_out`) along with what it wrote until then.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessLimits& limits = {});

// The system's description of an errno value, e.g. "No such file or directory".
std::string os_error(int code);

// "<program> did not finish within 10 s" or "<program> wrote nothing for 0.5 s".
std::string timeout_message(const std::string& program, const ProcessTimeout& timeout);

// What a program said when it failed, for a failure text: the limit it
// passed, else its standard error (or, failing that, its standard output),
// trimmed; its exit status when it said nothing.
std::string failure_message(const std::string& program, const ProcessOutput& output);

}  // namespace korvel
