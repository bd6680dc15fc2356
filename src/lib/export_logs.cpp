/*
 * Answers every call with a failure and shows no dialog.
 */
#include "export_logs.hpp"

namespace korvel {

Result<std::string> export_logs(const Result<std::filesystem::path>&, DialogService&) {
    return fail("export_logs: not implemented yet");
}

}  // namespace korvel
