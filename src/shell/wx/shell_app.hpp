// Internal to src/shell/wx: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_SHELL_WX
#error "shell/wx/shell_app.hpp is internal to src/shell/wx"
#endif

#include <wx/frame.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/core/bridge_router.hpp"
#include "shell_internal.hpp"

class wxWebView;
class wxWebViewEvent;

namespace korvel::shell {

class MainFrame;

// State shared by the application, its windows and every handle given out.
// Handles keep it alive, so a task that emits late never reaches freed memory.
struct ShellState {
    Context context;
    PermissionCheck permissions;
    ShellOptions options;
    std::vector<Plugin> plugins;
    InvokeHandler invoke;
    SetupFn setup;

    // Main thread only.
    std::map<std::string, MainFrame*> frames;
    ShellApp* app = nullptr;

    ShellState(Context c, PermissionCheck p) : context(std::move(c)), permissions(std::move(p)) {}
};

class ShellApp final : public App, public std::enable_shared_from_this<ShellApp> {
  public:
    explicit ShellApp(std::shared_ptr<ShellState> state);

    int run() override;
    EventSinkPtr handle() override;
    WindowPtr window(std::string_view label) override;
    DialogServicePtr dialogs() override;
    const Context& context() const override { return state_->context; }

    const std::shared_ptr<ShellState>& state() const { return state_; }

    // Creates the configured windows and runs the setup step; main thread.
    bool start();

  private:
    std::shared_ptr<ShellState> state_;
    std::map<std::string, WindowPtr> windows_;
};

// Emits to every window's page. Any thread; delivery happens on the main
// thread.
Result<void> emit_event(const std::shared_ptr<ShellState>& state, std::string_view event,
                        std::string_view payload_json);

EventSinkPtr make_sink(const std::shared_ptr<ShellState>& state);

// Built-in command groups of the shell that need the window: "app" and
// "window" ("event" is the bridge router's own).
BuiltinHandler app_commands();
BuiltinHandler window_commands();

// The window "main" and its web view.
class MainFrame final : public wxFrame {
  public:
    MainFrame(std::shared_ptr<ShellState> state, const WindowConfig& config);
    ~MainFrame() override;

    const std::string& label() const { return label_; }
    void run_script(const std::string& script);
    void add_window_listener(std::function<void(const WindowEvent&)> listener);

    // Calls from the page and events to it; main thread.
    BridgeRouter& router();

    std::string title_utf8() const;

  private:
    void notify(WindowEventKind kind);
    void on_script_message(wxWebViewEvent& event);
    void on_navigating(wxWebViewEvent& event);

    std::shared_ptr<ShellState> state_;
    std::string label_;
    wxWebView* web_ = nullptr;
    std::unique_ptr<BridgeRouter> router_;
    std::vector<std::function<void(const WindowEvent&)>> window_listeners_;
};

}  // namespace korvel::shell
