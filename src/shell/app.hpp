#pragma once

// The desktop application shell as the program sees it. Nothing here
// mentions wxWidgets: the program's own code (src/lib) talks to the shell
// through these types and the small interfaces of src/lib.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/dialog.hpp"
#include "lib/event_sink.hpp"
#include "lib/fs.hpp"
#include "lib/result.hpp"
#include "shell/core/bridge_protocol.hpp"
#include "shell/core/context.hpp"
#include "shell/core/window_event.hpp"

namespace korvel::shell {

class App;

// A window created from the configuration. Handles are cheap and may be
// used from any thread; the window itself lives on the main thread.
class Window {
  public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    // A new handle of this window: emitting through it reaches every target.
    virtual EventSinkPtr sink() = 0;
    // Called on the main thread for every event of this window.
    virtual void on_window_event(std::function<void(const WindowEvent&)> listener) = 0;
};

using WindowPtr = std::shared_ptr<Window>;

class App {
  public:
    virtual ~App() = default;
    // Runs the event loop; returns its exit status once the last window is gone.
    virtual int run() = 0;
    // The application handle: emits to every web view.
    virtual EventSinkPtr handle() = 0;
    // The window with this label, or nothing.
    virtual WindowPtr window(std::string_view label) = 0;
    // Native dialogs; usable from worker threads (they block until answered).
    virtual DialogServicePtr dialogs() = 0;
    virtual const Context& context() const = 0;
};

// ~/Library/Logs/<identifier>, the folder the application logs to.
Result<fs::path> app_log_dir(const Identity& identity);

// A plugin adds start-up work, a page script and built-in commands.
class Plugin {
  public:
    struct Impl;
    explicit Plugin(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    const std::string& name() const;
    const std::shared_ptr<Impl>& impl() const { return impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

// Native message, ask, confirm and save dialogs; routes window.alert and
// window.confirm of the page to them.
Plugin dialog_plugin();

// The page's log command. `start` runs while the application is built, with
// the configuration and the application handle, and prepares the logging
// facility; its failure stops the build.
using LogStart = std::function<Result<void>(const AppConfig& config, EventSinkPtr app_handle)>;
Plugin log_plugin(LogStart start);

// Opens URLs admitted by the window's grant with the system's handler; its
// page script hands clicks on external links to it.
Plugin opener_plugin();

using SetupFn = std::function<Result<void>(App&)>;
// Returns true when the name is one of the program's commands (the call is
// then answered by the handler); false lets the shell reject it.
using InvokeHandler = std::function<bool(App&, Invocation&)>;

struct ShellOptions {
    // Diagnostics: the web view prints the page's console to standard output.
    bool page_console_to_stdout = false;
};

class Builder {
  public:
    Builder();
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    Builder& setup(SetupFn setup);
    Builder& plugin(Plugin plugin);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& options(ShellOptions options);

    // Initialises the plugins in the order they were added. Fails with the
    // failing plugin's text; nothing is shown then.
    Result<std::unique_ptr<App>> build(Context context);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvel::shell
