#pragma once

#include <string>
#include <vector>

#include "result.hpp"

namespace korvel {

struct ProcessOutput {
    int exit_code = -1;  // -1 when the child was killed by a signal
    std::string out;
    std::string err;
    bool success() const { return exit_code == 0; }
};

// Runs `program` found through PATH with `args`, empty standard input, and
// collects both output streams until it ends. Fails only when the program
// cannot be started; the failure text is the system's description
// (e.g. "No such file or directory").
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args);

// What a program said when it failed, for a failure text: its standard error
// (or, failing that, its standard output), trimmed; its exit status when it
// said nothing.
// The system's description of an errno value, e.g. "No such file or directory".
std::string os_error(int code);

std::string failure_message(const std::string& program, const ProcessOutput& output);

}  // namespace korvel
