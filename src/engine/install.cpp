#include "install.hpp"
#include "log.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cache.hpp"
#include "download.hpp"
#include "instance_lock.hpp"
#include "lib/home.hpp"
#include "lib/language.hpp"
#include "lib/logging.hpp"
#include "lib/process.hpp"
#include "lib/running_programs.hpp"
#include "lib/utf8.hpp"
#include "progress.hpp"
#include "verify.hpp"

namespace korvel::engine {

namespace {

std::uint32_t random_u32() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<std::uint32_t>{}(engine);
}

// A folder of the stage's own that goes away however the stage ends, unless
// kept: the extraction folder, whose leftovers would pile up in the cache
// folder run after run, and the new bundle's copy on its way in.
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
    void keep() { path_.clear(); }

  private:
    fs::path path_;
};

// The hidden names beside the bundle in the applications folder are
// ".<bundle><marker><number>": for an installed copy set aside during the
// swap, and for the new bundle while `mv` brings it in.
constexpr std::string_view kSetAsideMarker = ".korvel-previous-";
constexpr std::string_view kIncomingMarker = ".korvel-incoming-";

// The extraction folder in the cache: "korvel_temp_<number>".
constexpr std::string_view kTempFolderPrefix = "korvel_temp_";

// A hidden name beside `target` that nothing has yet (`mv` would move into
// a folder of that name). A folder that cannot be looked into gives the first
// name, for the rename or `mv` to report.
fs::path unused_name_beside(const fs::path& target, std::string_view marker) {
    for (;;) {
        const fs::path candidate =
            target.parent_path() /
            ("." + target.filename().string() + std::string(marker) + std::to_string(random_u32()));
        fs_error ec;
        if (!fs::exists(fs::symlink_status(candidate, ec)) || ec)
            return candidate;
    }
}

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
        const fs::path aside = unused_name_beside(target, kSetAsideMarker);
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
        // The new bundle gets the name by a rename, whole or not at all, so
        // nothing is in the way here.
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

// The bundle name a hidden copy belongs to, for names unused_name_beside
// gives with `marker`; nothing for any other name.
std::optional<std::string> hidden_copy_of(std::string_view name, std::string_view marker) {
    const auto at = name.rfind(marker);
    if (!name.starts_with('.') || at == std::string_view::npos || at < 1)
        return std::nullopt;
    const std::string_view number = name.substr(at + marker.size());
    const std::string_view bundle = name.substr(1, at - 1);
    if (number.empty() ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (bundle.size() <= 4 || !bundle.ends_with(".app"))
        return std::nullopt;
    return std::string(bundle);
}

}  // namespace

bool is_complete_bundle(const fs::path& bundle) {
    fs_error ec;
    return fs::is_regular_file(bundle / "Contents" / "Info.plist", ec);
}

// A run killed in the middle of the swap leaves hidden copies beside the
// bundle. One on its way in may be cut short anywhere (a cross-volume `mv`
// copies entry by entry) and never carried the bundle's name: it goes. A
// set-aside one is put back unless a whole bundle is in place: deleting it
// is safe only then, as it may be the one good copy left. The bundle's own
// name is only ever given by a rename, so what has it is whole; an
// incomplete one there was left by an earlier installer that moved straight
// to that name.
void recover_interrupted_swap(const fs::path& applications) {
    // An installer of another account in the middle of its own swap holds
    // the folder; its hidden copies are its own to deal with.
    const auto swap = lock_applications_folder(applications, std::chrono::milliseconds(0));
    if (swap.state == SwapLock::State::busy)
        return;
    fs_error ec;
    std::vector<fs::path> incoming;  // first all, then remove or rename: not while listing
    std::vector<fs::path> set_aside;
    for (fs::directory_iterator it(applications, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (hidden_copy_of(name, kIncomingMarker))
            incoming.push_back(it->path());
        else if (hidden_copy_of(name, kSetAsideMarker))
            set_aside.push_back(it->path());
    }
    for (const fs::path& unfinished : incoming) {
        fs_error removed;
        fs::remove_all(unfinished, removed);
        if (removed) {
            log_error("Failed to remove the unfinished copy of an interrupted installation " +
                      unfinished.string() + ": " + removed.message());
        } else {
            log_info("Removed the unfinished copy of an interrupted installation: " +
                     unfinished.string());
        }
    }
    std::sort(set_aside.begin(), set_aside.end());
    for (const fs::path& aside : set_aside) {
        const fs::path target =
            applications / *hidden_copy_of(aside.filename().string(), kSetAsideMarker);
        if (!is_complete_bundle(target)) {
            fs_error cleared;
            fs::remove_all(target, cleared);
            fs_error renamed = cleared;
            if (!cleared)
                fs::rename(aside, target, renamed);
            if (renamed) {
                log_error("Failed to restore the app set aside by an interrupted installation " +
                          target.string() + ": " + renamed.message());
            } else {
                log_info("Restored the app set aside by an interrupted installation: " +
                         target.string());
            }
            continue;
        }
        fs_error removed;
        fs::remove_all(aside, removed);
        if (removed) {
            log_error("Failed to remove the copy set aside by an interrupted installation " +
                      aside.string() + ": " + removed.message());
        } else {
            log_info("Removed the copy set aside by an interrupted installation: " +
                     aside.string());
        }
    }
}

void remove_leftover_temp_folders(const fs::path& cache) {
    fs_error ec;
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(cache, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string_view number =
            std::string_view(name).substr(std::min(name.size(), kTempFolderPrefix.size()));
        if (name.starts_with(kTempFolderPrefix) && !number.empty() &&
            std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            leftovers.push_back(it->path());
    }
    for (const fs::path& leftover : leftovers) {
        fs_error removed;
        fs::remove_all(leftover, removed);
        if (removed) {
            log_error("Failed to remove temp directory left by an earlier run " +
                      leftover.string() + ": " + removed.message());
        } else {
            log_info("Removed temp directory left by an earlier run: " + leftover.string());
        }
    }
}

fs::path install_folder(const fs::path& configured, const WritableCheck& writable) {
    if (writable(configured))
        return configured;
    const auto home = home_dir();
    if (!home)
        return configured;
    return *home / "Applications";
}

namespace {

// A standard account on macOS may not write /Applications (only
// administrators may), and `mv` there would fail on every run. Such a user
// gets the application in ~/Applications, which the system offers to every
// account for exactly this.
fs::path applications_folder(const fs::path& configured, const WritableCheck& writable) {
    const fs::path own = install_folder(configured, writable);
    if (own == configured)
        return configured;
    log_info("The applications folder " + configured.string() +
             " is not writable for this user, installing into " + own.string());
    return own;
}

// unzip's exit statuses: 1 is a warning after which everything was processed;
// 2 and 3 are errors in the archive's format and 51 its unexpected end; 9 is
// "no zip archive" (the file is there, so it is not one); 50 is a full disk,
// or an entry that could not be created (a name too long for the file
// system, say).
constexpr int kUnzipWarning = 1;
constexpr int kUnzipNotAnArchive = 9;
constexpr int kUnzipDiskFull = 50;

bool is_damage_status(int status) {
    return status == 2 || status == 3 || status == 51;
}

// Asked only when the extraction's own status does not tell: unzip's test of
// the archive, which reads every entry and checks its CRC.
bool archive_fails_its_test(const fs::path& archive, const ProcessLimits& limits) {
    const auto tested = run_process("unzip", {"-tq", archive.string()}, limits);
    return tested && !tested->timed_out &&
           (is_damage_status(tested->exit_code) || tested->exit_code == kUnzipNotAnArchive);
}

// Only a damaged archive is thrown away. A full disk or a killed unzip says
// nothing against the archive, and downloading it again would not help.
bool unzip_found_damage(const fs::path& archive, const ProcessOutput& unzip,
                        const ProcessLimits& limits) {
    if (is_damage_status(unzip.exit_code))
        return true;
    if (unzip.exit_code == kUnzipDiskFull || unzip.exit_code < 0 || unzip.timed_out)
        return false;
    return archive_fails_its_test(archive, limits);
}

// Not to be reported: the command reports the wrapped text. The log keeps
// unzip's words without the Chinese prefix.
std::unexpected<StageFailure> extraction_failed(const fs::path& archive, const std::string& cause,
                                                bool damaged) {
    return std::unexpected(StageFailure{ProgressStep::Extracting, "解压失败: " + cause, false,
                                        "Extract failed: " + cause,
                                        damaged ? std::optional(archive) : std::nullopt});
}

// Whether the file system of `folder` is (nearly) full: less free than the
// margin kept beside an unpacked bundle. Not knowing is not full.
bool disk_is_full(const fs::path& folder, const TransferLimits& limits) {
    const auto available = free_space_of(folder, limits);
    return available && *available < limits.unpack_margin_bytes;
}

// `folder` is where unzip was writing: its free space tells a full disk from
// an entry unzip could not create, for which unzip's own words say why.
std::unexpected<StageFailure> unzip_failed(const fs::path& archive, const ProcessOutput& unzip,
                                           const fs::path& folder, const TransferLimits& limits,
                                           const ProcessLimits& child) {
    const bool damaged = unzip_found_damage(archive, unzip, child);
    if (unzip.exit_code == kUnzipDiskFull && !unzip.timed_out && disk_is_full(folder, limits)) {
        return extraction_failed(archive,
                                 "Not enough disk space to extract; the downloaded archive is "
                                 "kept: " +
                                     failure_message("unzip", unzip),
                                 false);
    }
    if (unzip.exit_code < 0 || unzip.timed_out)
        return extraction_failed(archive, failure_message("unzip", unzip), false);
    if (const auto bad = utf8_error(unzip.err)) {
        return std::unexpected(StageFailure{ProgressStep::Extracting,
                                            "Failed to parse stderr: " + *bad, true, std::nullopt,
                                            damaged ? std::optional(archive) : std::nullopt});
    }
    return extraction_failed(archive, unzip.err, damaged);
}

// The number `text` begins with, which is then skipped.
std::optional<std::uint64_t> take_number(std::string_view& text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc())
        return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// The total of unzip's listing, the line "<n> file(s), <bytes> bytes
// uncompressed, …" (warnings may come before it).
std::optional<std::uint64_t> unpacked_total(std::string_view listing) {
    std::istringstream lines{std::string(listing)};
    for (std::string line; std::getline(lines, line);) {
        std::string_view rest = line;
        if (!take_number(rest) || !(rest.starts_with(" file, ") || rest.starts_with(" files, ")))
            continue;
        rest.remove_prefix(rest.find(", ") + 2);
        if (const auto total = take_number(rest); total && rest.starts_with(" bytes uncompressed"))
            return total;
    }
    return std::nullopt;
}

// The archive's own directory says how much it unpacks to; a bomb of zeros
// that would fill the disk to the last byte is refused before a file is
// written. So is an archive whose directory gives no total: there is no
// telling what unzip would write. A warning (bytes in front of the archive)
// stops neither the listing nor the extraction, so it does not stop the
// check either.
StageResult<std::uint64_t> check_unpacked_size(const fs::path& archive, const fs::path& folder,
                                               const TransferLimits& limits) {
    constexpr auto kStep = ProgressStep::Extracting;
    const ProcessLimits child = limits.children.bulk(0);
    const auto listed = run_process("unzip", {"-Zt", archive.string()}, child);
    if (!listed)
        return stage_failed(kStep, "Failed to extract ZIP: " + listed.error());
    if (!listing_is_whole(*listed)) {
        // Listing, unzip says what is wrong on standard output.
        ProcessOutput said = *listed;
        if (said.err.empty())
            said.err = said.out;
        return unzip_failed(archive, said, folder, limits, child);
    }
    const auto total = unpacked_total(listed->out);
    if (!total)
        return stage_failed(kStep, "Failed to verify archive: its listing gives no unpacked size");
    constexpr std::uint64_t kBytesPerMB = 1000 * 1000;  // as Finder counts
    if (*total > limits.max_unpacked_bytes) {
        return stage_failed(kStep, "The archive unpacks to " +
                                       std::to_string(*total / kBytesPerMB) +
                                       " MB, more than the " +
                                       std::to_string(limits.max_unpacked_bytes / kBytesPerMB) +
                                       " MB an installation may take");
    }
    if (auto room = check_room(folder, *total + limits.unpack_margin_bytes, limits); !room)
        return stage_failed(kStep, room.error());
    return *total;
}

// After a warning, every entry the archive lists must have arrived. Runs
// after the entry-name check, so no name is absolute or climbs out.
Result<void> check_extraction_complete(const fs::path& archive, const fs::path& folder,
                                       const ProcessLimits& limits) {
    const auto listed = run_process("unzip", {"-Z", "-1", archive.string()}, limits);
    if (!listed || !listing_is_whole(*listed)) {
        return fail("Incomplete extraction, the archive cannot be listed: " +
                    (listed ? failure_message("unzip", *listed) : listed.error()));
    }
    std::istringstream names(listed->out);
    for (std::string name; std::getline(names, name);) {
        std::string_view entry = name;
        while (entry.ends_with('/')) entry.remove_suffix(1);
        if (entry.empty())
            continue;
        fs_error ec;
        if (!fs::exists(fs::symlink_status(folder / std::string(entry), ec)))
            return fail("Incomplete extraction, " + utf8_lossy(std::string(entry)) + " is missing");
    }
    return {};
}

// The programs running from inside the installed `bundle`. A process list
// that cannot be read tells nothing, and the swap goes on as it did before
// anyone asked.
std::vector<RunningProcess> programs_running_from(const fs::path& bundle) {
    auto running = processes_running_from(bundle);
    if (running)
        return std::move(*running);
    log_error("Failed to look for programs running from " + bundle.string() + ": " +
              running.error());
    return {};
}

std::string describe(const std::vector<RunningProcess>& running) {
    std::string text;
    for (const RunningProcess& process : running) {
        if (!text.empty())
            text += ", ";
        text += "pid " + std::to_string(process.pid) + " (" + process.executable + ")";
    }
    return text;
}

// A program whose bundle is swapped under it goes on loading resources,
// plug-ins and helpers from the other version, and `open` would only bring
// the old copy to the front. So while anything runs from inside the bundle,
// the status asks the user to quit it and the run looks again now and then,
// for as long as that takes. The program is never signalled: its unsaved
// documents are the user's. Closing the window ends the installer here,
// with nothing moved. Says whether it had to wait; fails only when its
// record cannot be sent.
Result<bool> wait_until_quit(const fs::path& bundle, std::vector<RunningProcess> running,
                             const Progress& progress, const TransferLimits& limits) {
    if (running.empty())
        return false;
    const std::string app = bundle.stem().string();
    log_info("Waiting for " + app + " to quit before replacing it: " + describe(running));
    // The copying step's record, at the percentage it starts with, so the
    // bar stands still when the wait ends.
    if (auto sent = progress(
            {ProgressStep::Copying, 50.0f,
             localized("Please quit " + app + " to continue", "请退出 " + app + " 以继续安装"),
             std::nullopt});
        !sent)
        return fail("Failed to emit progress: " + sent.error());
    while (!running.empty()) {
        std::this_thread::sleep_for(limits.running_app_check);
        running = programs_running_from(bundle);
    }
    log_info(app + " has quit, going on with the installation");
    return true;
}

}  // namespace

StageResult<void> extract_and_install(const Settings& settings, const fs::path& archive,
                                      const Progress& progress, const WritableCheck& writable,
                                      const TransferLimits& limits) {
    constexpr auto kExtracting = ProgressStep::Extracting;
    constexpr auto kCopying = ProgressStep::Copying;

    const fs::path applications = applications_folder(settings.applications_dir, writable);
    recover_interrupted_swap(applications);

    if (auto sent = progress(
            {kExtracting, 0.0f, localized("Extracting ZIP...", "正在解压..."), std::nullopt});
        !sent) {
        const std::string text = "Failed to emit progress: " + sent.error();
        return logged_failure(kExtracting, text, text);
    }

    const fs::path parent = archive.parent_path();
    if (parent.empty())
        return stage_failed(kExtracting, "Failed to get parent directory", false);

    const auto unpacked = check_unpacked_size(archive, parent, limits);
    if (!unpacked)
        return std::unexpected(unpacked.error());

    const fs::path temp_path =
        parent / (std::string(kTempFolderPrefix) + std::to_string(random_u32()));
    fs_error ec;
    ec = make_directories(temp_path);
    if (ec)
        return stage_failed(kExtracting, "Failed to create temp directory: " + ec.message());
    TempFolder temp(temp_path);

    // unzip, mv and codesign each go through the whole bundle once.
    fs_error size_error;
    const std::uint64_t archive_size = fs::file_size(archive, size_error);
    const ProcessLimits bulk =
        limits.children.bulk(std::max(size_error ? 0 : archive_size, *unpacked));
    const auto unzip =
        run_process("unzip", {"-q", archive.string(), "-d", temp.path().string()}, bulk);
    if (!unzip)
        return stage_failed(kExtracting, "Failed to extract ZIP: " + unzip.error());
    const bool warned = unzip->exit_code == kUnzipWarning;
    if (warned) {
        log_info("Extracted with warnings: " + failure_message("unzip", *unzip));
    } else if (!unzip->success()) {
        return unzip_failed(archive, *unzip, parent, limits, bulk);
    }
    if (auto names = check_archive_names(archive, bulk); !names)
        return stage_failed(kExtracting, names.error());
    if (warned) {
        if (auto complete = check_extraction_complete(archive, temp.path(), bulk); !complete) {
            return extraction_failed(archive,
                                     complete.error() + ": " + failure_message("unzip", *unzip),
                                     archive_fails_its_test(archive, bulk));
        }
    }

    fs::directory_iterator entries(temp.path(), ec);
    if (ec)
        return stage_failed(kExtracting, "Failed to read temp dir: " + ec.message());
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
        return stage_failed(kExtracting,
                            "Failed to find .app file: Cannot find .app file in extracted content");
    }
    const std::string name = bundle->filename().string();
    if (!is_valid_utf8(name))
        return stage_failed(kExtracting, "Failed to get app name: Invalid app name");

    // Downloaded code is checked before it replaces anything: a refused
    // bundle leaves the installed copy as it was and is never launched.
    if (auto links = check_bundle_links(*bundle); !links)
        return stage_failed(kExtracting, links.error());
    if (auto signature = check_code_signature(settings.codesign_requirement, *bundle, bulk);
        !signature)
        return stage_failed(kExtracting, signature.error());

    const fs::path target = applications / name;
    if (applications != settings.applications_dir) {
        // An administrator's copy stays: this user could not replace it anyway.
        const fs::path theirs = settings.applications_dir / name;
        if (fs::exists(fs::symlink_status(theirs, ec)))
            log_info("Leaving the copy in the applications folder as it is: " + theirs.string());
    }
    // Made before the swap, so that the folder can be locked and the bundle
    // moved into it: a per-user applications folder (~/Applications) may
    // well not exist yet.
    if (!fs::exists(fs::symlink_status(applications, ec))) {
        ec = make_directories(applications);
        if (ec)
            return stage_failed(kCopying, "Failed to move app: " + ec.message());
        log_info("Created applications folder: " + applications.string());
    }
    const auto installing = [&]() -> StageResult<void> {
        if (auto sent =
                progress({kCopying, 50.0f,
                          localized("Installing application...", "正在安装应用..."), std::nullopt});
            !sent) {
            const std::string text = "Failed to emit progress: " + sent.error();
            return logged_failure(kCopying, text, text);
        }
        return {};
    };
    // Nothing is replaced while it runs. The wait comes before the folder's
    // lock, so that this user's open program never holds up another
    // account's installer; one started while the lock was being taken sends
    // the run back to waiting, without the lock.
    // Declared before the hidden copies, so that they are dealt with before
    // another account's installer may look.
    SwapLock swap;
    for (;;) {
        if (auto waited = wait_until_quit(target, programs_running_from(target), progress, limits);
            !waited)
            return logged_failure(kCopying, waited.error(), waited.error());
        swap = lock_applications_folder(applications, limits.swap_lock_wait);
        if (swap.state == SwapLock::State::busy) {
            const std::string english = "Another installer is already running";
            return std::unexpected(StageFailure{kExtracting,
                                                localized(english, "另一个安装程序正在运行"), true,
                                                english, std::nullopt});
        }
        if (programs_running_from(target).empty())
            break;
        swap = SwapLock{};
    }

    if (auto sent = installing(); !sent)
        return sent;

    // Across volumes `mv` copies entry by entry, and a copy cut short (the
    // installer killed, the disk full) must never carry the bundle's name:
    // the next run would take it for the app. So it copies to a hidden name
    // beside the target, and the bundle gets its name by a rename on the
    // applications folder's own file system, whole or not at all. The
    // installed copy is only set aside once the new one is all there.
    TempFolder incoming(unused_name_beside(target, kIncomingMarker));
    const auto moved = run_process("mv", {bundle->string(), incoming.path().string()}, bulk);
    if (!moved)
        return stage_failed(kCopying, "Failed to move app: " + moved.error());
    if (!moved->success())
        return stage_failed(kCopying, "Failed to move app: " + failure_message("mv", *moved));
    // One started while `mv` copied: the new bundle now waits beside the old
    // one under a name only the lock keeps from another installer's clean-up,
    // so this wait, rarely needed, keeps the lock.
    auto waited = wait_until_quit(target, programs_running_from(target), progress, limits);
    if (!waited)
        return logged_failure(kCopying, waited.error(), waited.error());
    if (*waited) {
        if (auto sent = installing(); !sent)
            return sent;
    }
    PreviousInstall previous;
    if (auto aside = previous.move_aside(target); !aside) {
        return stage_failed(kExtracting, "Failed to remove existing app: " + aside.error());
    }
    fs::rename(incoming.path(), target, ec);
    if (ec)
        return stage_failed(kCopying, "Failed to move app: " + ec.message());
    incoming.keep();
    previous.discard();

    temp.remove();

    const auto opened = run_process("open", {target.string()}, limits.children.launch_limits());
    if (!opened)
        return stage_failed(kCopying, "Failed to open app: " + opened.error());
    if (!opened->success())
        return stage_failed(kCopying, "Failed to open app: " + failure_message("open", *opened));
    return {};
}

}  // namespace korvel::engine
