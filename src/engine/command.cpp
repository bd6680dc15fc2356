#include "command.hpp"
#include "log.hpp"

#include <cstdlib>
#include <thread>

#include "cache.hpp"
#include "download.hpp"
#include "install.hpp"
#include "instance_lock.hpp"
#include "lib/language.hpp"
#include "lib/logging.hpp"
#include "progress.hpp"
#include "stage.hpp"
#include "version_info.hpp"

namespace korvel::engine {

std::string settle(EventSink& window, StageFailure failure) {
    if (failure.reported) {
        log_error(failure.log_text ? *failure.log_text : failure.text);
        if (auto sent = emit_error(window, failure.step, failure.text); !sent)
            log_error("Failed to emit error: " + sent.error());
    }
    return std::move(failure.text);
}

Result<void> download_app_and_install(const CommandEnv& env, EventSinkPtr window_handle) {
    EventSink& window = *window_handle;
    const Progress progress = progress_to(window);
    log_info("Starting Korvel Suite download and installation");

    auto list = fetch_version_info(env.settings, env.limits);
    if (!list)
        return report(window, ProgressStep::Downloading,
                      "Failed to fetch version info: " + list.error());

    auto key = package_key_for_machine();
    if (!key)
        return fail(settle(window, std::move(key.error())));
    auto package = select_package(*list, *key);
    if (!package)
        return fail(settle(window, std::move(package.error())));

    auto cache = ensure_cache_folder();
    if (!cache)
        return fail(settle(window, std::move(cache.error())));
    // Held until this function returns, or until the process ends after a
    // successful run.
    auto lock = lock_installer(*cache);
    if (!lock)
        return fail(settle(window, std::move(lock.error())));

    auto archive = download_package(env.settings, package->exUrl, package->exVer, *cache, progress,
                                    env.limits);
    if (!archive) {
        return report(window, ProgressStep::Downloading,
                      "Failed to download file: " + settle(window, std::move(archive.error())));
    }

    if (auto installed = extract_and_install(env.settings, *archive, progress, env.writable);
        !installed) {
        return report(
            window, ProgressStep::Extracting,
            "Failed to extract and install: " + settle(window, std::move(installed.error())));
    }
    log_info("Installation completed, keeping ZIP and ETag files for version management");

    const ProgressRecord complete{ProgressStep::Complete, 100.0f,
                                  localized("Installation completed", "安装完成"), std::nullopt};
    if (auto sent = progress(complete); !sent) {
        logging::error(logging::kLibTarget, "Failed to emit progress: " + sent.error());
        return fail("Failed to emit progress: " + sent.error());
    }
    log_info("Installation completed successfully");

    // Leaves the page a moment to show "Complete" before the window goes.
    std::this_thread::sleep_for(env.pause_before_exit);
    if (env.exit_process) {
        env.exit_process(0);
    } else {
        std::exit(0);
    }
    return {};
}

}  // namespace korvel::engine
