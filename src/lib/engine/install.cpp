#include "install.hpp"
#include "lib/engine/log.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <system_error>

#include "lib/engine/cache.hpp"
#include "lib/engine/progress.hpp"
#include "lib/engine/verify.hpp"
#include "lib/logging.hpp"
#include "lib/process.hpp"
#include "lib/utf8.hpp"

namespace korvel::engine {

namespace {

std::uint32_t random_u32() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<std::uint32_t>{}(engine);
}

// The extraction folder goes away however the stage ends; leftovers would
// pile up in the cache folder run after run.
class TempFolder {
  public:
    explicit TempFolder(fs::path path) : path_(std::move(path)) {}
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        if (!path_.empty())
            remove();
    }
    const fs::path& path() const { return path_; }
    void remove() {
        fs_error ec;
        fs::remove_all(path_, ec);
        if (ec)
            log_error("Failed to remove temp directory: " + ec.message());
        path_.clear();
    }

  private:
    fs::path path_;
};

// An installed copy is moved aside (within the applications folder, so it is
// a rename) rather than deleted, and only deleted once the new bundle is in
// place. Until then it is put back whenever the stage fails, so a failed
// update never leaves the user without the application.
class PreviousInstall {
  public:
    PreviousInstall() = default;
    PreviousInstall(const PreviousInstall&) = delete;
    PreviousInstall& operator=(const PreviousInstall&) = delete;
    ~PreviousInstall() { restore(); }

    Result<void> move_aside(const fs::path& target) {
        fs_error ec;
        if (!fs::exists(fs::symlink_status(target, ec)))
            return {};
        const fs::path aside =
            target.parent_path() /
            ("." + target.filename().string() + ".korvel-previous-" + std::to_string(random_u32()));
        fs::rename(target, aside, ec);
        if (ec)
            return fail(ec.message());
        target_ = target;
        aside_ = aside;
        return {};
    }

    void discard() {
        if (aside_.empty())
            return;
        fs_error ec;
        fs::remove_all(aside_, ec);
        if (ec)
            log_error("Failed to remove previous app: " + ec.message());
        aside_.clear();
    }

  private:
    void restore() {
        if (aside_.empty())
            return;
        fs_error ec;
        // A failed move may have left part of the new bundle at the target.
        fs::remove_all(target_, ec);
        fs::rename(aside_, target_, ec);
        if (ec) {
            log_error("Failed to restore previous app " + target_.string() + ": " + ec.message());
        } else {
            log_info("Restored previous app: " + target_.string());
        }
        aside_.clear();
    }

    fs::path target_;
    fs::path aside_;
};

// An archive that unzip cannot read would otherwise be found complete and
// up to date by every later run and fail the same way forever; dropping it
// (with its tag) lets the next run download it anew.
void discard_damaged_archive(const fs::path& archive) {
    fs_error ec;
    fs::remove(archive, ec);
    fs::remove(etag_path(archive), ec);
    log_info("Removed the damaged archive so the next run downloads it anew: " + archive.string());
}

}  // namespace

Result<void> extract_and_install(const Settings& settings, const fs::path& archive,
                                 EventSink& window) {
    constexpr auto kExtracting = ProgressStep::Extracting;
    constexpr auto kCopying = ProgressStep::Copying;

    if (auto sent = emit_progress(
            window,
            {kExtracting, 0.0f, localized("Extracting ZIP...", "正在解压..."), std::nullopt});
        !sent) {
        log_error("Failed to emit progress: " + sent.error());
        return fail("Failed to emit progress: " + sent.error());
    }

    const fs::path parent = archive.parent_path();
    if (parent.empty())
        return fail("Failed to get parent directory");

    const fs::path temp_path = parent / ("korvel_temp_" + std::to_string(random_u32()));
    fs_error ec;
    ec = make_directories(temp_path);
    if (ec)
        return report(window, kExtracting, "Failed to create temp directory: " + ec.message());
    TempFolder temp(temp_path);

    const auto unzip = run_process("unzip", {"-q", archive.string(), "-d", temp.path().string()});
    if (!unzip)
        return report(window, kExtracting, "Failed to extract ZIP: " + unzip.error());
    if (!unzip->success()) {
        if (const auto bad = utf8_error(unzip->err)) {
            return report(window, kExtracting, "Failed to parse stderr: " + *bad);
        }
        log_error("Extract failed: " + unzip->err);
        discard_damaged_archive(archive);
        return fail("解压失败: " + unzip->err);
    }
    if (auto names = check_archive_names(archive); !names)
        return report(window, kExtracting, names.error());

    fs::directory_iterator entries(temp.path(), ec);
    if (ec)
        return report(window, kExtracting, "Failed to read temp dir: " + ec.message());
    std::optional<fs::path> bundle;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec)
            break;
        // Exactly "app": a bundle is named Name.app, and Name.APP is not one.
        if (entries->path().extension() == ".app") {
            bundle = entries->path();
            break;
        }
    }
    if (!bundle) {
        return report(window, kExtracting,
                      "Failed to find .app file: Cannot find .app file in extracted content");
    }
    const std::string name = bundle->filename().string();
    if (!is_valid_utf8(name))
        return report(window, kExtracting, "Failed to get app name: Invalid app name");

    // Downloaded code is checked before it replaces anything: a refused
    // bundle leaves the installed copy as it was and is never launched.
    if (auto links = check_bundle_links(*bundle); !links)
        return report(window, kExtracting, links.error());
    if (auto signature = check_code_signature(settings.codesign_requirement, *bundle); !signature)
        return report(window, kExtracting, signature.error());

    const fs::path target = settings.applications_dir / name;
    PreviousInstall previous;
    if (auto aside = previous.move_aside(target); !aside) {
        return report(window, kExtracting, "Failed to remove existing app: " + aside.error());
    }

    if (auto sent = emit_progress(
            window, {kCopying, 50.0f, localized("Installing application...", "正在安装应用..."),
                     std::nullopt});
        !sent) {
        log_error("Failed to emit progress: " + sent.error());
        return fail("Failed to emit progress: " + sent.error());
    }

    // `mv <bundle> <folder>/` with no folder there renames the bundle to the
    // folder's name instead of moving it in; a per-user applications folder
    // (~/Applications) may well not exist yet.
    if (!fs::exists(fs::symlink_status(settings.applications_dir, ec))) {
        ec = make_directories(settings.applications_dir);
        if (ec)
            return report(window, kCopying, "Failed to move app: " + ec.message());
        log_info("Created applications folder: " + settings.applications_dir.string());
    }
    const auto moved =
        run_process("mv", {bundle->string(), settings.applications_dir.string() + "/"});
    if (!moved)
        return report(window, kCopying, "Failed to move app: " + moved.error());
    if (!moved->success())
        return report(window, kCopying, "Failed to move app: " + failure_message("mv", *moved));
    previous.discard();

    temp.remove();

    const auto opened = run_process("open", {target.string()});
    if (!opened)
        return report(window, kCopying, "Failed to open app: " + opened.error());
    if (!opened->success())
        return report(window, kCopying, "Failed to open app: " + failure_message("open", *opened));
    return {};
}

}  // namespace korvel::engine
