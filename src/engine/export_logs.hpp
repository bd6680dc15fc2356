#pragma once

#include "lib/fs.hpp"

#include "lib/dialog.hpp"
#include "lib/result.hpp"

namespace korvel {

// Saves a copy of the log file where the user chooses. Succeeds with
// "export logs" (also when the dialog is cancelled).
Result<std::string> export_logs(const Result<fs::path>& log_dir, DialogService& dialogs);

}  // namespace korvel
