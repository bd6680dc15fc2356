/*
 * Wires the application together and runs it. The builder receives the callbacks for setup,
 * logging and commands, the context is built on a thread with a deep stack, and both are joined in
 * build() before the event loop starts. Start-up failures end the process: with status 101 when
 * the context cannot be built, otherwise with 1 through fatal().
 */
#include "app/run.hpp"

#include <cstdio>
#include <optional>
#include <thread>

#include "app/close_handler.hpp"
#include "app/dispatcher.hpp"
#include "app/record_forwarder.hpp"
#include "app/setup.hpp"
#include "app/stack_thread.hpp"
#include "engine/command.hpp"
#include "engine/export_logs.hpp"
#include "lib/logging.hpp"
#include "lib/runtime.hpp"
#include "lib/settings.hpp"
#include "shell/app.hpp"

namespace korvel {
namespace {

// The logging facility as the installer uses it: stdout and the log file in
// ~/Library/Logs/<identifier>, and every record forwarded to the page off the
// writer's thread so that a writer never waits for the event loop.
Result<void> start_logging(const shell::AppConfig& config, EventSinkPtr app_handle) {
    auto dir = shell::app_log_dir(config.identity);
    if (!dir) {
        return fail("Failed to determine the log folder: " + dir.error());
    }
    if (auto ready = logging::init(logging::Config{*dir, true}); !ready) {
        return ready;
    }
    // RecordForwarder calls shared_from_this(), so it has to be owned by a shared_ptr; the
    // listener's copy keeps it alive after this function returns.
    auto forwarder = std::make_shared<app::RecordForwarder>(
        std::move(app_handle),
        [](std::function<void()> task) { shared_runtime().spawn(std::move(task)); });
    logging::add_listener(
        [forwarder](const logging::Record& record) { forwarder->forward(record); });
    return {};
}

// Called anew for each invocation. The initialisers follow the field order of DispatchEnv, and
// several fields share a type, so a swapped pair could still compile.
app::DispatchEnv dispatch_env(shell::App& app) {
    // Copied so that the log folder lambda, which runs later on another thread, does not depend on
    // a reference to the app.
    const shell::Identity identity = app.context().config.identity;
    return app::DispatchEnv{
        [](std::function<void()> task) { shared_runtime().spawn(std::move(task)); },
        app::spawn_thread,
        [identity] { return shell::app_log_dir(identity); },
        app.dialogs(),
        [](EventSinkPtr window) {
            engine::CommandEnv env;
            env.settings = compiled_settings();
            return engine::download_app_and_install(env, std::move(window));
        },
        std::chrono::milliseconds(2000),
        [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
        [](int status) { app::exit_now(status); },
    };
}

}  // namespace

int run() {
    return run(RunOptions{});
}

int run(const RunOptions& options) {
    shell::Builder builder;
    builder
        .setup([](shell::App& app) {
            // Without its window the installer has nothing to show: start-up
            // ends here, before the event loop runs any further.
            auto ready = app::setup(app);
            // fatal() does not return, so the return below is reached only on success.
            if (!ready)
                app::fatal(ready.error());
            return ready;
        })
        .plugin(shell::dialog_plugin())
        .plugin(shell::log_plugin(start_logging))
        .plugin(shell::opener_plugin())
        .invoke_handler([](shell::App& app, shell::Invocation& invocation) {
            return app::dispatch(dispatch_env(app), invocation);
        })
        .options(shell::ShellOptions{options.page_console_to_stdout});

    // Two layers: the optional stays empty until the thread has run, and the Result inside tells
    // whether the context was built. The thread is joined before run_on_thread_with_stack returns,
    // so reading it afterwards needs no lock.
    std::optional<Result<shell::Context>> context;
    if (!app::run_on_thread_with_stack(app::kContextStackSize, [&context] {
            context = app::catching<shell::Context>([] { return shell::build_context(); });
        })) {
        app::fatal("unable to create thread with 8MiB stack");
    }
    if (!*context) {
        std::fprintf(
            stderr,
            "KorvelInstaller: the generated application context failed during creation: %s\n",
            (*context).error().c_str());
        app::exit_now(101);
    }

    auto app = builder.build(std::move(**context));
    if (!app) {
        app::fatal("error while running the application: " + app.error());
    }
    return (*app)->run();
}

}  // namespace korvel
