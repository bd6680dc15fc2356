/*
 * Builds the application and runs it. Builder gathers plugins, handlers and options, and build
 * puts them with the context into one ShellState that the application, its windows and the event
 * sinks share. run enters wx, whose OnInit calls ShellApp::start to open the windows and then run
 * the setup step. Events may be emitted on any thread, but the pages are reached on the main
 * thread only. build records its calling thread as that main thread, so run has to be called on
 * the same one.
 */
#include "shell_app.hpp"

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <thread>

#include "lib/home.hpp"
#include "lib/logging.hpp"
#include "main_thread.hpp"
#include "wx_dialogs.hpp"

namespace korvel::shell {
namespace {

// Broadcasts through the shared state; both the application handle and the
// window handles are this, since every event of the program goes to every
// target.
class StateSink final : public EventSink {
  public:
    explicit StateSink(std::shared_ptr<ShellState> state) : state_(std::move(state)) {}
    Result<void> emit(std::string_view event, std::string_view payload_json) override {
        return emit_event(state_, event, payload_json);
    }

  private:
    std::shared_ptr<ShellState> state_;
};

class WindowHandle final : public Window {
  public:
    WindowHandle(std::shared_ptr<ShellState> state, std::string label)
        : state_(std::move(state)), label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    EventSinkPtr sink() override { return make_sink(state_); }
    void on_window_event(std::function<void(const WindowEvent&)> listener) override {
        // Once the window has closed its label is no longer in the map, and the listener is
        // dropped silently.
        if (auto it = state_->frames.find(label_); it != state_->frames.end()) {
            it->second->add_window_listener(std::move(listener));
        }
    }

  private:
    std::shared_ptr<ShellState> state_;
    std::string label_;
};

class ShellWxApp final : public wxApp {
  public:
    explicit ShellWxApp(ShellApp* app) : app_(app) {}

    // wxEntry calls this once wx is initialised. The handler is set before start so that the setup
    // step, and threads it launches, can already queue work; that work runs when the event loop
    // does. If start returns false, wxEntry returns without entering the loop.
    bool OnInit() override {
        // No wxApp::OnInit: the installer takes no command line.
        set_main_handler(this);
        // Must come before start: on GTK the MainFrame constructor decodes its PNG icon. wxImage
        // takes ownership of the handler.
        wxImage::AddHandler(new wxPNGHandler);
        // wx would show its warnings as message boxes; they are diagnostics.
        delete wxLog::SetActiveTarget(new wxLogStderr);
        return app_->start();
    }

    int OnExit() override {
        // From here on post_to_main returns false instead of queueing on an application that is
        // about to be destroyed.
        set_main_handler(nullptr);
        return wxApp::OnExit();
    }

  private:
    ShellApp* app_;
};

void deliver(const std::shared_ptr<ShellState>& state, const std::string& event,
             const std::string& payload) {
    for (const auto& [label, frame] : state->frames) {
        frame->router().deliver_event(event, payload);
    }
}

}  // namespace

const std::string& Plugin::name() const {
    return impl_->name;
}

Result<fs::path> app_log_dir(const Identity& identity) {
    const auto home = home_dir();
    if (!home) {
        return fail("could not determine the home directory");
    }
    return logging::log_dir_for(*home, identity.identifier);
}

EventSinkPtr make_sink(const std::shared_ptr<ShellState>& state) {
    return std::make_shared<StateSink>(state);
}

Result<void> emit_event(const std::shared_ptr<ShellState>& state, std::string_view event,
                        std::string_view payload_json) {
    // The name and the payload are checked on the calling thread, because once the event is queued
    // no error can get back to the emitter.
    if (!valid_event_name(event)) {
        return fail("Invalid event name: " + std::string(event));
    }
    if (!nlohmann::json::accept(payload_json)) {
        return fail("Event payload of " + std::string(event) + " is not valid JSON");
    }
    // On the main thread the script goes to the web view at once. That
    // matters for "app-closing": the close handler blocks the main thread
    // right after emitting, and the web view runs the script in its own
    // process meanwhile.
    if (on_main_thread()) {
        deliver(state, std::string(event), std::string(payload_json));
        return {};
    }
    // The views may point to text that is gone when the work runs, so both are copied into
    // strings. Success on this path means queued, not yet delivered.
    if (!post_to_main([state, e = std::string(event), p = std::string(payload_json)] {
            deliver(state, e, p);
        })) {
        return fail("The application is not running");
    }
    return {};
}

ShellApp::ShellApp(std::shared_ptr<ShellState> state) : state_(std::move(state)) {
    // A plain pointer, because the application already owns the state through a shared_ptr; an
    // owning pointer back would keep both alive for good.
    state_->app = this;
}

EventSinkPtr ShellApp::handle() {
    return make_sink(state_);
}

// Handles are added in start and not removed when a window closes, so the result is null before
// run and for labels that were not created, but a closed window still yields its handle.
WindowPtr ShellApp::window(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
}

DialogServicePtr ShellApp::dialogs() {
    return std::make_shared<WxDialogService>();
}

bool ShellApp::start() {
    for (const auto& config : state_->context.config.windows) {
        if (!config.create) {
            continue;
        }
        // wx deletes the frame after it closes. The map holds a plain pointer, which the frame's
        // destructor erases.
        auto* frame = new MainFrame(state_, config);
        state_->frames[config.label] = frame;
        windows_[config.label] = std::make_shared<WindowHandle>(state_, config.label);
    }
    // Runs after the windows are created, so the setup step can already find them through
    // window().
    if (state_->setup) {
        auto done = state_->setup(*this);
        if (!done) {
            std::fprintf(stderr, "%s: the setup step failed: %s\n",
                         state_->context.config.identity.product_name.c_str(),
                         done.error().c_str());
            return false;
        }
    }
    return true;
}

int ShellApp::run() {
    // wxEntry uses this instance and deletes it during its own cleanup.
    wxApp::SetInstance(new ShellWxApp(this));
    // The installer takes no command line; GTK gets only the program name.
    static char program[] = "KorvelInstaller";
    char* argv[] = {program, nullptr};
    // Counts the program name but not the closing null. It is a variable because wxEntry takes it
    // by reference.
    int argc = 1;
    return wxEntry(argc, argv);
}

struct Builder::State {
    SetupFn setup;
    std::vector<Plugin> plugins;
    InvokeHandler invoke;
    ShellOptions options;
};

Builder::Builder() : state_(std::make_unique<State>()) {}
Builder::~Builder() = default;

Builder& Builder::setup(SetupFn setup) {
    state_->setup = std::move(setup);
    return *this;
}

Builder& Builder::plugin(Plugin plugin) {
    state_->plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    state_->invoke = std::move(handler);
    return *this;
}

Builder& Builder::options(ShellOptions options) {
    state_->options = options;
    return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context context) {
    mark_main_thread();
    // Has to read the grants before the next line moves the context away.
    PermissionCheck permissions(context.config.grants);
    auto state = std::make_shared<ShellState>(std::move(context), std::move(permissions));
    state->options = state_->options;
    state->plugins = state_->plugins;
    state->invoke = state_->invoke;
    state->setup = state_->setup;
    // Created before the plugins are initialised, since each init receives a handle from it.
    auto app = std::make_unique<ShellApp>(state);
    for (const auto& plugin : state->plugins) {
        if (!plugin.impl()->init) {
            continue;
        }
        PluginInit init{state->context.config, app->handle()};
        auto started = plugin.impl()->init(init);
        if (!started) {
            return fail("plugin " + plugin.name() + " failed to initialise: " + started.error());
        }
    }
    return std::unique_ptr<App>(std::move(app));
}

}  // namespace korvel::shell
