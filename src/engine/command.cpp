#include "command.hpp"
#include "log.hpp"

#include "cache.hpp"
#include "download.hpp"
#include "install.hpp"
#include "instance_lock.hpp"
#include "lib/language.hpp"
#include "progress.hpp"
#include "stage.hpp"
#include "system_proxy.hpp"
#include "version_info.hpp"

namespace korvel::engine {

Result<void> download_app_and_install(const CommandEnv& env, EventSinkPtr window_handle) {
    EventSink& window = *window_handle;
    const Progress progress = progress_to(window);
    log_info("Starting Korvel Suite download and installation");
    // The system's proxy settings as this run reads them on its first request.
    SystemProxyRun proxy_settings;
    // First of all: a run that fails early (offline, a bad document) must
    // still give back an application an interrupted run left set aside.
    recover_interrupted_swap(install_folder(env.settings.applications_dir, env.writable));

    auto list = fetch_version_info(env.settings, env.limits, progress);
    if (!list) {
        return fail(settle(window, stage_failed(ProgressStep::Downloading,
                                                "Failed to fetch version info: " + list.error())
                                       .error()));
    }

    auto key = settle(window, package_key_for_machine(env.limits.children.probe_limits()));
    if (!key)
        return fail(std::move(key.error()));
    auto package = settle(window, select_package(*list, *key));
    if (!package)
        return fail(std::move(package.error()));

    auto cache = settle(window, ensure_cache_folder());
    if (!cache)
        return fail(std::move(cache.error()));
    // Held until this function returns; the process may end while it is
    // still held, and the system lets go of it then.
    auto lock = settle(window, lock_installer(*cache));
    if (!lock)
        return fail(std::move(lock.error()));
    remove_leftover_temp_folders(*cache);

    auto archive = settle(window, download_package(env.settings, package->exUrl, package->exVer,
                                                   *cache, progress, env.limits));
    if (!archive) {
        return fail(settle(window, stage_failed(ProgressStep::Downloading,
                                                "Failed to download file: " + archive.error())
                                       .error()));
    }

    if (auto installed = settle(window, extract_and_install(env.settings, *archive, progress,
                                                            env.writable, env.limits));
        !installed) {
        return fail(
            settle(window, stage_failed(ProgressStep::Extracting,
                                        "Failed to extract and install: " + installed.error())
                               .error()));
    }
    log_info("Installation completed, keeping ZIP and ETag files for version management");

    const ProgressRecord complete{ProgressStep::Complete, 100.0f,
                                  localized("Installation completed", "安装完成"), std::nullopt};
    if (auto sent = progress(complete); !sent) {
        const std::string text = "Failed to emit progress: " + sent.error();
        log_error(text);
        return fail(text);
    }
    log_info("Installation completed successfully");
    return {};
}

}  // namespace korvel::engine
