#include "app/dispatcher.hpp"

#include <thread>

#include "engine/device_id.hpp"
#include "engine/export_logs.hpp"

namespace korvel::app {

bool dispatch(const DispatchEnv& env, shell::Invocation& invocation) {
    const std::string& command = invocation.command;
    if (command == kExportLogs) {
        // The save dialog waits on the user, for minutes or for ever: not on
        // a runtime worker, or a few open dialogs starve the channel server.
        env.spawn_waiting(
            [log_dir = env.log_dir, dialogs = env.dialogs, respond = invocation.respond] {
                auto exported = export_logs(log_dir(), *dialogs);
                respond(exported ? Result<nlohmann::json>(nlohmann::json(*exported))
                                 : Result<nlohmann::json>(fail(exported.error())));
            });
        return true;
    }
    if (command == kGetDeviceId) {
        // Not on the calling thread, which is the window's: ioreg may take
        // its time, and the window must go on answering meanwhile.
        env.spawn([respond = invocation.respond] {
            auto id = get_device_id();
            respond(id ? Result<nlohmann::json>(nlohmann::json(*id))
                       : Result<nlohmann::json>(fail(id.error())));
        });
        return true;
    }
    if (command == kDownloadAppAndInstall) {
        env.spawn([env, window = invocation.window, respond = invocation.respond] {
            auto done = env.install(window);
            if (!done) {
                respond(Result<nlohmann::json>(fail(done.error())));
                return;
            }
            // Success is never answered: the page shows "Complete" until the
            // process ends, on this worker, without static destructors (other
            // workers may still be busy).
            env.sleep(env.pause_before_exit);
            env.exit_process(0);
        });
        return true;
    }
    return false;
}

void spawn_thread(std::function<void()> task) {
    std::thread(std::move(task)).detach();
}

}  // namespace korvel::app
