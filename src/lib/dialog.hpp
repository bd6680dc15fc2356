#pragma once

#include <memory>
#include <optional>
#include <string>

#include "result.hpp"

namespace korvel {

struct SaveDialogRequest {
    std::string starting_folder;
    std::string proposed_name;
    std::string filter_name;
    std::string filter_extension;  // without the dot
};

// Native dialogs as the program's commands need them. The shell implements it
// with wxFileDialog on the main thread; tests answer with a path or a cancel.
// May be called from a worker thread; blocks until the user has chosen.
class DialogService {
  public:
    virtual ~DialogService() = default;
    // nullopt = cancelled; otherwise the chosen location as the dialog gives it
    // (a file path or a URL), or a failure text when the dialog failed.
    virtual Result<std::optional<std::string>> save_file(const SaveDialogRequest& request) = 0;
};

using DialogServicePtr = std::shared_ptr<DialogService>;

}  // namespace korvel
