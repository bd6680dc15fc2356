#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_config.hpp"

namespace korvel::shell {

// Built-in commands carry this prefix; every other name belongs to the
// program's own command dispatcher.
inline constexpr std::string_view kBuiltinPrefix = "plugin:";

inline bool is_builtin_command(std::string_view command) {
    return command.starts_with(kBuiltinPrefix);
}

// Decides what a window's page may do over the bridge. Built once from the
// compiled-in grants; answers from any thread.
class PermissionCheck {
  public:
    explicit PermissionCheck(std::vector<Grant> grants) : grants_(std::move(grants)) {}

    // The program's own commands are never restricted (the dispatcher decides
    // whether the name exists); a built-in command only when the window's
    // grant lists it by its exact name.
    bool command_allowed(std::string_view window, std::string_view command) const;

    // The opener admits a URL only when it matches one of the window's
    // patterns, glob-style over the whole URL ("*" crosses "/").
    bool url_allowed(std::string_view window, std::string_view url) const;

  private:
    const Grant* grant_for(std::string_view window) const;

    std::vector<Grant> grants_;
};

}  // namespace korvel::shell
