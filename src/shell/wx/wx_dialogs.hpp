// Internal to src/shell/wx: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_SHELL_WX
#error "shell/wx/wx_dialogs.hpp is internal to src/shell/wx"
#endif

#include <optional>
#include <string>
#include <vector>

#include "lib/dialog.hpp"
#include "shell/core/plugin_commands.hpp"

class wxWindow;

namespace korvel::shell {

// Main thread only.
void show_message(wxWindow* parent, const std::string& title, const std::string& message);
bool show_ask(wxWindow* parent, const std::string& title, const std::string& message);
bool show_confirm(wxWindow* parent, const std::string& title, const std::string& message);
std::optional<std::string> show_save(wxWindow* parent, const std::string& folder,
                                     const std::string& name,
                                     const std::vector<FileFilter>& filters);

// The save dialog for the program's commands: shown on the main thread with
// no parent window; a worker thread waits for the user's choice.
class WxDialogService final : public DialogService {
  public:
    Result<std::optional<std::string>> save_file(const SaveDialogRequest& request) override;
};

}  // namespace korvel::shell
