// Internal to src/shell/wx: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_SHELL_WX
#error "shell/wx/shell_internal.hpp is internal to src/shell/wx"
#endif

// Pieces shared by the wx implementation of the shell; not for the program.

#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/core/permissions.hpp"

namespace korvel::shell {

class ShellApp;
class MainFrame;

// A built-in command call, on the main thread.
struct BuiltinCall {
    ShellApp& app;
    MainFrame& frame;
    Invocation& invocation;
};

// Handles "plugin:<name>|<command>"; returns false for a command it does not
// have (the shell then answers "not found").
using BuiltinHandler = std::function<bool(const std::string& command, BuiltinCall& call)>;

struct PluginInit {
    const AppConfig& config;
    EventSinkPtr app_handle;
};

}  // namespace korvel::shell

struct korvel::shell::Plugin::Impl {
    std::string name;
    std::function<Result<void>(PluginInit&)> init;
    BuiltinHandler commands;
};
