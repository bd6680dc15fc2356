// The installation stage with the real `unzip` and `mv` on real folders; only
// `open`, `codesign` (and, for its failure, `mv`) are stand-ins.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "engine/cache.hpp"
#include "engine/install.hpp"
#include "engine/stage.hpp"
#include "package_fixture.hpp"

namespace korvel::engine {
namespace {

using namespace korvel::engine::testing;
using Files = std::vector<std::pair<std::string, std::string>>;

const Files kBundle = {
    {"Korvel Suite.app/Contents/Info.plist", "<plist>new</plist>"},
    {"Korvel Suite.app/Contents/MacOS/Korvel Suite", "#!/bin/sh\necho new\n"},
};

Files with(Files files, const Files& more) {
    files.insert(files.end(), more.begin(), more.end());
    return files;
}

// Every file and link under `folder` by its path inside it: a file's
// content, or "-> " and a link's target. Two bundles are the same app when
// their trees are equal.
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    fs_error ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().lexically_relative(folder).string();
        if (fs::is_symlink(it->symlink_status()))
            out[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (fs::is_regular_file(it->symlink_status()))
            out[name] = test::read_file(it->path());
    }
    return out;
}

// A folder on /dev/shm, a tmpfs, for an applications folder on another file
// system than the cache (which is under the system's temp folder); empty
// where there is no such second file system.
class OtherFileSystemDir {
  public:
    explicit OtherFileSystemDir(const fs::path& than) {
        std::string pattern = "/dev/shm/korvel-test-XXXXXX";
        struct stat shm {
        }, other{};
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        path_ = pattern;
        if (::stat(path_.c_str(), &shm) != 0 || ::stat(than.c_str(), &other) != 0 ||
            shm.st_dev == other.st_dev)
            clear();
    }
    ~OtherFileSystemDir() { clear(); }
    OtherFileSystemDir(const OtherFileSystemDir&) = delete;
    OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    void clear() {
        fs_error ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
        path_.clear();
    }
    fs::path path_;
};

class InstallTest : public ::testing::Test {
  protected:
    InstallTest() {
        fs::create_directories(cache);
        fs::create_directories(applications);
        settings.applications_dir = applications;
        record_opens();
    }

    Result<void> install(const Files& files, const TransferLimits& limits = {}) {
        make_zip(archive, files);
        return settle(sink(), extract_and_install(settings, archive, progress_to(sink()),
                                                  folder_is_writable, limits));
    }
    // An `open` that only writes down what it was asked to open.
    void record_opens() {
        stand_ins.add("open", "printf '%s\\n' \"$@\" >> '" + opened_log.string() + "'");
    }
    std::vector<std::string> opened() const {
        return test::split_lines(test::read_file(opened_log));
    }
    // An `unzip` that runs `on_extract` (with $REAL naming the system's unzip)
    // for the extraction call, `on_list` (unless empty) for the listing of
    // the unpacked total, and hands every other call to the real one.
    void unzip_stand_in(const std::string& on_extract, const std::string& on_list = "") {
        const std::string real = stand_ins.system_program("unzip").string();
        std::string script =
            "REAL='" + real + "'\nif [ \"$1\" = -q ]; then\n" + on_extract + "\nfi\n";
        if (!on_list.empty())
            script += "if [ \"$1\" = -Zt ]; then\n" + on_list + "\nfi\n";
        stand_ins.add("unzip", script + "exec \"$REAL\" \"$@\"");
    }
    std::vector<std::string> temp_folders() const { return entries_named(cache, "korvel_temp_"); }
    std::vector<std::string> installed() const {
        auto names = entries_named(applications, "");
        std::sort(names.begin(), names.end());
        return names;
    }
    void put_old_bundle() { put_old_bundle_in(applications); }
    static void put_old_bundle_in(const fs::path& folder) {
        for (const auto& [name, content] :
             Files{{"Korvel Suite.app/Contents/Info.plist", "<plist>old</plist>"},
                   {"Korvel Suite.app/Contents/Resources/old-only.txt", "old"}}) {
            fs::create_directories((folder / name).parent_path());
            test::write_file(folder / name, content);
        }
    }
    // The bundle of kBundle as it is once installed.
    static std::map<std::string, std::string> new_bundle() {
        std::map<std::string, std::string> out;
        for (const auto& [name, content] : kBundle)
            out[name.substr(std::string("Korvel Suite.app/").size())] = content;
        return out;
    }

    test::TempDir root;
    fs::path cache = root / "cache";
    fs::path applications = root / "Applications";
    fs::path archive = cache / "Korvel-Suite-2.4.1-x64-0a1b2c3d.zip";
    fs::path opened_log = root / "opened.txt";
    Settings settings;
    test::PathStandIns stand_ins;
    std::unique_ptr<test::RecordingSink> sink_ = std::make_unique<test::RecordingSink>();
    test::RecordingSink& sink() { return *sink_; }
    void fresh_sink() { sink_ = std::make_unique<test::RecordingSink>(); }
    test::LogCapture logs;
};

TEST_F(InstallTest, InstallsAndLaunchesTheBundle) {
    const auto result = install(with(kBundle, {{"README.txt", "read me"}}));
    ASSERT_TRUE(result) << result.error();

    const fs::path target = applications / "Korvel Suite.app";
    EXPECT_EQ(test::read_file(target / "Contents/Info.plist"), "<plist>new</plist>");
    EXPECT_EQ(installed(), std::vector<std::string>{"Korvel Suite.app"});
    EXPECT_EQ(opened(), std::vector<std::string>{target.string()});
    EXPECT_EQ(progress_records(sink()),
              (std::vector<Record>{{"Extracting", 0.0, "Extracting ZIP...", {}},
                                   {"Copying", 50.0, "Installing application...", {}}}));
    EXPECT_TRUE(temp_folders().empty());
    EXPECT_TRUE(fs::exists(archive));
}

TEST_F(InstallTest, ChineseSystemGetsChineseRecords) {
    stand_ins.add("defaults", "printf '(\\n    \"zh-Hans-CN\",\\n    en\\n)\\n'");
    ASSERT_TRUE(install(kBundle));
    EXPECT_EQ(progress_records(sink()),
              (std::vector<Record>{{"Extracting", 0.0, "正在解压...", {}},
                                   {"Copying", 50.0, "正在安装应用...", {}}}));
}

TEST_F(InstallTest, OnlyATopLevelEntryEndingExactlyInAppIsABundle) {
    struct Case {
        const char* name;
        Files files;
    };
    const Case cases[] = {
        {"one folder deeper", {{"Korvel Suite/Korvel Suite.app/Contents/Info.plist", "x"}}},
        {"capital extension", {{"Korvel Suite.APP/Contents/Info.plist", "x"}}},
        {"app only inside the name",
         {{"Korvel.app.bak/Contents/Info.plist", "x"}, {"notes.txt", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_sink();
        const auto result = install(c.files);
        ASSERT_FALSE(result);
        const std::string text =
            "Failed to find .app file: Cannot find .app file in extracted content";
        EXPECT_EQ(result.error(), text);
        EXPECT_EQ(error_records(sink()), (std::vector<Record>{{"Extracting", 0.0, text, text}}));
        EXPECT_TRUE(installed().empty());
        EXPECT_TRUE(temp_folders().empty());
        EXPECT_TRUE(opened().empty());
        fs::remove(archive);
    }
}

TEST_F(InstallTest, OfTwoBundlesOnlyOneIsInstalled) {
    ASSERT_TRUE(
        install({{"Alpha.app/Contents/Info.plist", "a"}, {"Beta.app/Contents/Info.plist", "b"}}));
    const auto names = installed();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0] == "Alpha.app" || names[0] == "Beta.app");
    EXPECT_EQ(opened(), std::vector<std::string>{(applications / names[0]).string()});
}

TEST_F(InstallTest, DamagedArchiveFailsWithUnzipsMessage) {
    const std::string zipped = [&] {
        make_zip(archive, kBundle);
        return test::read_file(archive);
    }();
    test::write_file(archive, zipped.substr(0, zipped.size() / 2));
    test::write_file(etag_path(archive), "0a1b2c3d4e5f6a7b");

    const auto result = settle(sink(), extract_and_install(settings, archive, progress_to(sink())));
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().starts_with("解压失败: ")) << result.error();
    const std::string message = result.error().substr(std::string("解压失败: ").size());
    EXPECT_NE(message.find("End-of-central-directory"), std::string::npos) << message;
    const auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR Extract failed: " + message),
              lines.end());
    // The command reports this one; the stage only logs it.
    EXPECT_TRUE(error_records(sink()).empty());
    EXPECT_TRUE(temp_folders().empty());
    // A damaged archive must not be reused by the next run.
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(etag_path(archive)));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO Removed the damaged archive so the next run downloads it anew: " +
                            archive.string()),
              lines.end());
}

// Only an archive that is itself damaged goes; one that a full disk, a
// killed unzip or a mere warning stopped is kept for the next run. unzip
// says 50 both for a full disk and for an entry it cannot create: only a
// disk that is in fact full is called full.
TEST_F(InstallTest, UnzipOutcomeDecidesWhetherTheArchiveIsKept) {
    constexpr std::uint64_t kPlenty = std::uint64_t{80} << 30;
    struct Case {
        const char* name;
        std::function<void()> arrange;       // after the archive is made
        std::optional<std::string> failure;  // nullopt: installs; a prefix when it ends in ": "
        std::string failure_part;            // also in the failure text
        bool archive_kept;
        std::uint64_t free_once_extracting = kPlenty;  // bytes free after unzip started
    };
    const Case cases[] = {
        // Real unzip: "8 extra bytes at beginning or within zipfile", status 1,
        // everything extracted.
        {"bytes in front",
         [&] { test::write_file(archive, "JUNKJUNK" + test::read_file(archive)); }, std::nullopt,
         "", true},
        // Real unzip: "invalid compressed data to inflate", status 2.
        {"damaged content",
         [&] {
             // The first byte of Info.plist's data, behind its local header
             // (30 bytes, the name, then an extra field of the length stored
             // at offset 28).
             std::string bytes = test::read_file(archive);
             const std::string name = "Korvel Suite.app/Contents/Info.plist";
             const auto at = bytes.find(name);
             ASSERT_TRUE(at != std::string::npos && at >= 30);
             const auto extra = static_cast<unsigned char>(bytes[at - 2]) |
                                static_cast<unsigned char>(bytes[at - 1]) << 8;
             bytes[at + name.size() + extra] ^= 0x55;
             test::write_file(archive, bytes);
         },
         "解压失败: ", "invalid compressed data to inflate", false},
        {"disk full", [&] { unzip_stand_in("echo 'write error (disk full?).' >&2; exit 50"); },
         "解压失败: Not enough disk space to extract; the downloaded archive is kept: write error "
         "(disk full?).",
         "", true, 4096},
        // Real unzip: "checkdir error:  cannot create …  File name too long",
        // status 50, with the disk far from full.
        {"entry name too long for the file system",
         [&] {
             const auto added = run_process(
                 "python3", {"-c",
                             "import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], 'a') as z:\n"
                             "    z.writestr(sys.argv[2], 'x')",
                             archive.string(),
                             "Korvel Suite.app/Contents/Resources/" + std::string(300, 'n')});
             ASSERT_TRUE(added && added->success()) << (added ? added->err : added.error());
         },
         "解压失败: ", "File name too long", true},
        {"unzip killed", [&] { unzip_stand_in("kill -9 $$"); },
         "解压失败: unzip was killed by a signal", "", true},
        {"warning with an entry left out",
         [&] {
             unzip_stand_in(
                 "\"$REAL\" \"$@\" >/dev/null 2>&1\n"
                 "rm \"$4/Korvel Suite.app/Contents/Info.plist\"\n"
                 "echo 'warning:  cannot set modif./access times' >&2; exit 1");
         },
         "解压失败: Incomplete extraction, Korvel Suite.app/Contents/Info.plist is missing: "
         "warning:  cannot set modif./access times",
         "", true},
        // `unzip -t` finds nothing wrong with the archive.
        {"other failure of a sound archive",
         [&] { unzip_stand_in("echo 'unzip: out of memory' >&2; exit 5"); },
         "解压失败: unzip: out of memory\n", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_sink();
        logs.clear();
        fs::remove_all(applications);
        fs::remove(opened_log);
        fs::remove(stand_ins.dir() / "unzip");
        put_old_bundle();
        fs::remove(archive);
        make_zip(archive, kBundle);
        test::write_file(etag_path(archive), "0a1b2c3d4e5f6a7b");
        c.arrange();
        TransferLimits limits;
        limits.free_space = [&](const fs::path&) -> Result<std::uint64_t> {
            return temp_folders().empty() ? kPlenty : c.free_once_extracting;
        };

        const auto result =
            settle(sink(), extract_and_install(settings, archive, progress_to(sink()),
                                               folder_is_writable, limits));
        const auto lines = logs.lines();
        const fs::path target = applications / "Korvel Suite.app";
        if (!c.failure) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(test::read_file(target / "Contents/Info.plist"), "<plist>new</plist>");
            EXPECT_EQ(opened(), std::vector<std::string>{target.string()});
            EXPECT_TRUE(error_records(sink()).empty());
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.starts_with("INFO Extracted with warnings: ");
            }));
        } else {
            ASSERT_FALSE(result);
            if (c.failure->ends_with(": ")) {
                EXPECT_TRUE(result.error().starts_with(*c.failure)) << result.error();
            } else {
                EXPECT_EQ(result.error(), *c.failure);
            }
            EXPECT_NE(result.error().find(c.failure_part), std::string::npos) << result.error();
            if (c.free_once_extracting == kPlenty) {
                EXPECT_EQ(result.error().find("disk space"), std::string::npos) << result.error();
            }
            const std::string cause = result.error().substr(std::string("解压失败: ").size());
            EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR Extract failed: " + cause),
                      lines.end());
            // The command reports this one; the stage only logs it.
            EXPECT_TRUE(error_records(sink()).empty());
            EXPECT_EQ(test::read_file(target / "Contents/Info.plist"), "<plist>old</plist>");
            EXPECT_TRUE(opened().empty());
        }
        EXPECT_TRUE(temp_folders().empty());
        EXPECT_EQ(fs::exists(archive), c.archive_kept);
        EXPECT_EQ(fs::exists(etag_path(archive)), c.archive_kept);
        const std::string removed =
            "INFO Removed the damaged archive so the next run downloads it anew: " +
            archive.string();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), removed), c.archive_kept ? 0 : 1);
    }
}

// unzip's error output that is not UTF-8 cannot be shown as it is: the page
// is told why, before the damaged archive goes.
TEST_F(InstallTest, UnzipErrorOutputThatIsNotUtf8) {
    make_zip(archive, kBundle);  // whose listing gives its total
    unzip_stand_in("printf 'bad \\377 byte' >&2; exit 3");

    const auto result = settle(sink(), extract_and_install(settings, archive, progress_to(sink())));

    const std::string text =
        "Failed to parse stderr: invalid utf-8 sequence of 1 bytes from index 4";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), text);
    const auto errors = error_records(sink());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error, text);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "ERROR " + text,
                  "INFO Removed the damaged archive so the next run downloads it anew: " +
                      archive.string()}));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(temp_folders().empty());
}

// The old bundle goes whole, and nothing of the swap is left beside the new
// one, whether `mv` renames (the cache's own file system) or copies
// (another one).
TEST_F(InstallTest, OldBundleIsReplacedWhole) {
    const OtherFileSystemDir other(cache);
    struct Case {
        const char* name;
        fs::path folder;
    };
    std::vector<Case> cases = {{"same file system", applications}};
    if (!other.path().empty()) {
        cases.push_back({"another file system", other.path() / "Applications"});
    } else {
        std::cerr << "No second file system at /dev/shm: the bundle is not moved across\n";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_sink();
        fs::remove(archive);
        settings.applications_dir = c.folder;
        put_old_bundle_in(c.folder);
        ASSERT_TRUE(install(kBundle));
        EXPECT_EQ(tree(c.folder / "Korvel Suite.app"), new_bundle());
        EXPECT_EQ(entries_named(c.folder, ""), std::vector<std::string>{"Korvel Suite.app"});
        EXPECT_TRUE(temp_folders().empty());
    }
}

// The installer and its `mv` killed while the bundle is copied across
// volumes: GNU mv copies entry by entry, so Info.plist may be there and
// Contents/MacOS not yet. The next run's recovery, offline or not, must
// leave the user a whole application: here the one installed before.
TEST_F(InstallTest, InstallerKilledDuringACrossVolumeCopyLeavesAWholeApp) {
    put_old_bundle();
    const auto before = tree(applications / "Korvel Suite.app");
    make_zip(archive, kBundle);
    // The copy as far as Info.plist, into the folder named last or to that
    // name, as mv would; then the installer and mv die.
    stand_ins.add("mv",
                  "if [ -d \"$2\" ]; then to=\"$2/${1##*/}\"; else to=\"$2\"; fi\n"
                  "mkdir -p \"$to/Contents\" && cp \"$1/Contents/Info.plist\" \"$to/Contents/\"\n"
                  "kill -9 $PPID $$");
    EXPECT_EXIT((void)extract_and_install(settings, archive, progress_to(sink())),
                ::testing::KilledBySignal(SIGKILL), "");

    // What the next run does before anything else, offline or not.
    recover_interrupted_swap(applications);
    remove_leftover_temp_folders(cache);
    EXPECT_EQ(installed(), std::vector<std::string>{"Korvel Suite.app"});
    EXPECT_EQ(tree(applications / "Korvel Suite.app"), before);

    // The archive was kept; with mv working again the update goes through.
    fs::remove(stand_ins.dir() / "mv");
    const auto again = settle(sink(), extract_and_install(settings, archive, progress_to(sink())));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(tree(applications / "Korvel Suite.app"), new_bundle());
    EXPECT_EQ(installed(), std::vector<std::string>{"Korvel Suite.app"});
}

// A run killed in the middle of the swap leaves hidden copies in the
// applications folder: the installed one set aside, or a new one that `mv`
// had not finished. The next installation puts the set-aside copy back, or
// drops it once a whole bundle is in place again, and drops every
// unfinished one. The archive here holds no bundle, so the stage fails right
// after and shows what the recovery alone did.
TEST_F(InstallTest, CopySetAsideByAnInterruptedSwapIsRecovered) {
    const std::string hidden_a = ".Korvel Suite.app.korvel-previous-123";
    const std::string hidden_b = ".Korvel Suite.app.korvel-previous-4567";
    const std::string incoming = ".Korvel Suite.app.korvel-incoming-89";
    const std::string restored = "INFO Restored the app set aside by an interrupted installation: ";
    const std::string removed = "INFO Removed the copy set aside by an interrupted installation: ";
    const std::string unfinished =
        "INFO Removed the unfinished copy of an interrupted installation: ";
    struct Case {
        const char* name;
        // folder → Info.plist content; "" for a bundle without one
        std::vector<std::pair<std::string, std::string>> bundles;
        std::set<std::string> remaining;
        std::set<std::string> possible_content;  // of the bundle afterwards; empty: no bundle
        int restored_lines;
        int removed_lines;
        int unfinished_lines = 0;
    };
    const std::vector<std::string> foreign = {".Korvel Suite.app.korvel-previous-12x",
                                              ".Korvel Suite.app.korvel-previous-",
                                              ".korvel-previous-5",
                                              "Korvel Suite.app.korvel-previous-5",
                                              ".notes.txt.korvel-previous-7",
                                              ".Korvel Suite.app.korvel-incoming-",
                                              "Korvel Suite.app.korvel-incoming-5",
                                              ".notes.txt.korvel-incoming-7"};
    const Case cases[] = {
        {"bundle missing: the copy is put back",
         {{hidden_a, "old"}},
         {"Korvel Suite.app"},
         {"old"},
         1,
         0},
        {"bundle in place: the copy goes",
         {{"Korvel Suite.app", "current"}, {hidden_a, "old"}},
         {"Korvel Suite.app"},
         {"current"},
         0,
         1},
        // Left by an earlier installer, whose cross-volume `mv` went
        // straight to the bundle's name.
        {"bundle incomplete: the copy replaces it",
         {{"Korvel Suite.app", ""}, {hidden_a, "old"}},
         {"Korvel Suite.app"},
         {"old"},
         1,
         0},
        {"two copies, bundle missing: one is put back, the other goes",
         {{hidden_a, "old a"}, {hidden_b, "old b"}},
         {"Korvel Suite.app"},
         {"old a", "old b"},
         1,
         1},
        // A cut-short copy has Info.plist and may lack the rest: whatever
        // it holds, it is never taken for the app.
        {"cut-short copy beside the installed bundle: the copy goes",
         {{"Korvel Suite.app", "current"}, {incoming, "new"}},
         {"Korvel Suite.app"},
         {"current"},
         0,
         0,
         1},
        {"cut-short copy, installed one set aside: that is put back, the copy goes",
         {{hidden_a, "old"}, {incoming, "new"}},
         {"Korvel Suite.app"},
         {"old"},
         1,
         0,
         1},
        {"cut-short copy of a first installation: it goes", {{incoming, "new"}}, {}, {}, 0, 0, 1},
        {"names of other things are left alone",
         {{foreign[0], "x"},
          {foreign[1], "x"},
          {foreign[2], "x"},
          {foreign[3], "x"},
          {foreign[4], "x"},
          {foreign[5], "x"},
          {foreign[6], "x"},
          {foreign[7], "x"}},
         {foreign.begin(), foreign.end()},
         {},
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_sink();
        logs.clear();
        fs::remove_all(applications);
        for (const auto& [folder, content] : c.bundles) {
            fs::create_directories(applications / folder / "Contents/MacOS");
            if (!content.empty())
                test::write_file(applications / folder / "Contents/Info.plist", content);
        }
        fs::remove(archive);

        const auto result = install({{"notes.txt", "no bundle here"}});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  "Failed to find .app file: Cannot find .app file in extracted content");
        const auto names = installed();
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.remaining);
        const fs::path target = applications / "Korvel Suite.app";
        if (c.possible_content.empty()) {
            EXPECT_FALSE(fs::exists(target));
        } else {
            EXPECT_TRUE(
                c.possible_content.contains(test::read_file(target / "Contents/Info.plist")));
        }
        const auto lines = logs.lines();
        const auto count = [&](const std::string& prefix) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& line) { return line.starts_with(prefix); });
        };
        EXPECT_EQ(count(restored), c.restored_lines);
        EXPECT_EQ(count(removed), c.removed_lines);
        EXPECT_EQ(count(unfinished), c.unfinished_lines);
        if (c.restored_lines > 0) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), restored + target.string()),
                      lines.end());
        }
        if (c.name == std::string("bundle in place: the copy goes")) {
            EXPECT_NE(
                std::find(lines.begin(), lines.end(), removed + (applications / hidden_a).string()),
                lines.end());
        }
        if (c.unfinished_lines > 0) {
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                unfinished + (applications / incoming).string()),
                      lines.end());
        }
    }
}

// Another account's installer replacing the bundle holds the applications
// folder; this one waits for it and, past the wait, gives up before touching
// the installed copy or the other's set-aside one.
TEST_F(InstallTest, SwapWaitsForAnotherAccountsInstaller) {
    put_old_bundle();
    const std::string theirs = ".Korvel Suite.app.korvel-previous-77";
    fs::create_directories(applications / theirs / "Contents");
    test::write_file(applications / theirs / "Contents/Info.plist", "<plist>theirs</plist>");
    const int held = ::open(applications.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    TransferLimits limits;
    limits.swap_lock_wait = std::chrono::milliseconds(300);
    const auto refused = install(kBundle, limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Another installer is already running");
    EXPECT_EQ(test::read_file(applications / "Korvel Suite.app/Contents/Info.plist"),
              "<plist>old</plist>");
    EXPECT_EQ(installed(), (std::vector<std::string>{theirs, "Korvel Suite.app"}));
    EXPECT_TRUE(opened().empty());

    // Once it lets go, the swap goes ahead.
    ::close(held);
    fresh_sink();
    const auto done = settle(sink(), extract_and_install(settings, archive, progress_to(sink()),
                                                         folder_is_writable, limits));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(test::read_file(applications / "Korvel Suite.app/Contents/Info.plist"),
              "<plist>new</plist>");
}

// A program that hangs is killed past its limit, and the failure names it;
// whatever was installed before stays.
TEST_F(InstallTest, HungProgramIsKilledAndNamed) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string answer;
        const char* plist_after;  // the installed bundle's, afterwards
    };
    const Case cases[] = {
        {"unzip", [&] { unzip_stand_in("exec sleep 60"); },
         "解压失败: unzip did not finish within 0.5 s", "<plist>old</plist>"},
        {"mv", [&] { stand_ins.add("mv", "exec sleep 60"); },
         "Failed to move app: mv did not finish within 0.5 s", "<plist>old</plist>"},
        {"open", [&] { stand_ins.add("open", "exec sleep 60"); },
         "Failed to open app: open did not finish within 0.5 s", "<plist>new</plist>"},
    };
    TransferLimits limits;
    limits.children.bulk_base = std::chrono::milliseconds(500);
    limits.children.bulk_bytes_per_second = std::uint64_t{1} << 40;  // the size adds nothing
    limits.children.launch = std::chrono::milliseconds(500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_sink();
        fs::remove_all(applications);
        fs::create_directories(applications);
        put_old_bundle();
        c.arrange();
        const auto result = install(kBundle, limits);
        for (const char* program : {"unzip", "mv", "open"}) fs::remove(stand_ins.dir() / program);
        record_opens();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.answer);
        const std::string plist =
            test::read_file(applications / "Korvel Suite.app/Contents/Info.plist");
        EXPECT_EQ(plist, c.plist_after);
        EXPECT_TRUE(temp_folders().empty());
    }
}

// The archive's directory is read before a byte is unpacked: an archive
// that would fill the disk, that unpacks to more than any release of ours,
// or whose directory gives no total is refused with nothing written and the
// installed copy kept. Bytes in front of an archive make unzip warn (status
// 1) and extract all the same, so they change none of this.
TEST_F(InstallTest, UnpackedSizeIsCheckedBeforeUnpacking) {
    // 3,000,037 bytes unpacked from a few kilobytes.
    const Files bomb = with(kBundle, {{"zeros.bin", std::string(3'000'000, '\0')}});
    struct Case {
        const char* name;
        Result<std::uint64_t> free;
        std::uint64_t max_unpacked;
        std::string failure;        // empty = installed
        std::string in_front = "";  // bytes put before the archive
        std::string listing = "";   // a stand-in for unzip's listing of the total
    };
    const std::string short_of_room = "Not enough disk space: 4 MB needed, 3 MB available";
    const std::string too_large =
        "The archive unpacks to 3 MB, more than the 2 MB an installation may take";
    const std::string no_total = "Failed to verify archive: its listing gives no unpacked size";
    const Case cases[] = {
        {"room for it and the margin", 3'000'037 + 1'000, 8'000'000, ""},
        {"one byte short", 3'000'037 + 999, 8'000'000, short_of_room},
        {"larger than any release", 100'000'000, 2'000'000, too_large},
        {"free space unknown", fail("no such device"), 8'000'000, ""},
        {"byte in front, room for it", 3'000'037 + 1'000, 8'000'000, "", "J"},
        {"byte in front, one byte short", 3'000'037 + 999, 8'000'000, short_of_room, "J"},
        {"byte in front, larger than any release", 100'000'000, 2'000'000, too_large, "J"},
        {"listing without its totals line", 100'000'000, 8'000'000, no_total, "",
         "\"$REAL\" \"$@\" | grep -v 'bytes uncompressed'; exit 0"},
        {"warning and nothing else", 100'000'000, 8'000'000, no_total, "",
         "echo 'Empty zipfile.'; exit 1"},
    };
    // What each extraction wrote, in bytes of file content.
    const fs::path written = root / "written";
    const auto bytes_written = [&] {
        std::uint64_t sum = 0;
        for (const auto& line :
             test::split_lines(fs::exists(written) ? test::read_file(written) : ""))
            sum += std::stoull(line);
        return sum;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_sink();
        fs::remove(written);
        put_old_bundle();
        unzip_stand_in(
            "\"$REAL\" \"$@\"; status=$?\n"
            "find \"$4\" -type f -exec cat {} + | wc -c >> '" +
                written.string() + "'\nexit $status",
            c.listing);
        fs::remove(archive);
        make_zip(archive, bomb);
        if (!c.in_front.empty())
            test::write_file(archive, c.in_front + test::read_file(archive));
        TransferLimits limits;
        limits.unpack_margin_bytes = 1'000;
        limits.max_unpacked_bytes = c.max_unpacked;
        std::vector<fs::path> asked;
        limits.free_space = [&](const fs::path& folder) {
            asked.push_back(folder);
            return c.free;
        };
        const auto result =
            settle(sink(), extract_and_install(settings, archive, progress_to(sink()),
                                               folder_is_writable, limits));
        if (c.failure.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(asked, std::vector<fs::path>{cache});
            EXPECT_GE(bytes_written(), 3'000'037u);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.failure);
        EXPECT_EQ(error_records(sink()),
                  (std::vector<Record>{{"Extracting", 0.0, c.failure, c.failure}}));
        EXPECT_EQ(bytes_written(), 0u);
        EXPECT_TRUE(temp_folders().empty());
        EXPECT_TRUE(fs::exists(archive));
        EXPECT_EQ(test::read_file(applications / "Korvel Suite.app/Contents/Info.plist"),
                  "<plist>old</plist>");
    }
}

TEST_F(InstallTest, FailedMoveKeepsTheInstalledBundle) {
    struct Case {
        const char* name;
        bool old_bundle;
        std::function<void()> arrange;
        std::string failure;
        bool exact;  // otherwise a prefix
    };
    const Case cases[] = {
        {"mv refuses", true,
         [&] { stand_ins.add("mv", "echo 'mv: cannot move: Permission denied' >&2; exit 1"); },
         "Failed to move app: mv: cannot move: Permission denied", true},
        {"mv dies silently", true, [&] { stand_ins.add("mv", "exit 3"); },
         "Failed to move app: mv exited with status 3", true},
        // The real mv, into an "applications folder" that is a file.
        {"applications folder is a file", false,
         [&] {
             fs::remove_all(applications);
             test::write_file(applications, "not a folder");
         },
         "Failed to move app: mv: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_sink();
        fs::remove_all(applications);
        fs::create_directories(applications);
        if (c.old_bundle)
            put_old_bundle();
        c.arrange();

        const auto result = install(kBundle);
        ASSERT_FALSE(result);
        if (c.exact) {
            EXPECT_EQ(result.error(), c.failure);
        } else {
            EXPECT_TRUE(result.error().starts_with(c.failure)) << result.error();
        }
        EXPECT_EQ(error_records(sink()),
                  (std::vector<Record>{{"Copying", 0.0, result.error(), result.error()}}));
        if (c.old_bundle) {
            EXPECT_EQ(installed(), std::vector<std::string>{"Korvel Suite.app"});
            EXPECT_EQ(test::read_file(applications / "Korvel Suite.app/Contents/Info.plist"),
                      "<plist>old</plist>");
            EXPECT_TRUE(
                fs::exists(applications / "Korvel Suite.app/Contents/Resources/old-only.txt"));
        }
        EXPECT_TRUE(opened().empty());
        EXPECT_TRUE(temp_folders().empty());
        fs::remove(stand_ins.dir() / "mv");
    }
}

TEST_F(InstallTest, MissingApplicationsFolderIsCreated) {
    // ~/Applications of a standard account may not exist yet.
    fs::remove_all(applications);
    ASSERT_TRUE(install(kBundle));
    EXPECT_EQ(installed(), std::vector<std::string>{"Korvel Suite.app"});
    EXPECT_EQ(test::read_file(applications / "Korvel Suite.app/Contents/Info.plist"),
              "<plist>new</plist>");
}

// Whether this user may write a folder, judged by its permission bits alone:
// the tests run as root in CI, for whom access(W_OK) says yes to everything.
bool owner_may_write(const fs::path& folder) {
    fs::path at = folder;
    while (!fs::exists(at) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
    return (fs::status(at).permissions() & fs::perms::owner_write) != fs::perms::no_perms;
}

// A standard account cannot write the applications folder (on macOS
// /Applications belongs to the administrators): the bundle goes to
// ~/Applications instead and is launched from there, and a copy in the
// applications folder stays as it is.
TEST_F(InstallTest, StandardAccountInstallsIntoTheHomeApplicationsFolder) {
    const fs::path home = root / "home";
    const fs::path own = home / "Applications";
    struct Case {
        const char* name;
        fs::path configured;
        bool copy_in_configured;
        bool own_exists_with_old_copy;
    };
    const Case cases[] = {
        {"read-only applications folder with a copy", root / "System Applications", true, false},
        {"missing applications folder below a read-only one", root / "ro" / "Applications", false,
         false},
        {"~/Applications already holds an older copy", root / "System Applications", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_sink();
        logs.clear();
        fs::remove(opened_log);
        fs::remove(archive);
        for (const fs::path& folder : {root / "System Applications", root / "ro"}) {
            fs_error ec;
            fs::permissions(folder, fs::perms::add_perms | fs::perms::owner_all, ec);
            fs::remove_all(folder);
        }
        fs::remove_all(home);
        fs::create_directories(home);
        settings.applications_dir = c.configured;
        if (c.copy_in_configured) {
            fs::create_directories(c.configured / "Korvel Suite.app/Contents");
            test::write_file(c.configured / "Korvel Suite.app/Contents/Info.plist",
                             "<plist>admin's</plist>");
        }
        if (c.own_exists_with_old_copy) {
            fs::create_directories(own / "Korvel Suite.app/Contents/Resources");
            test::write_file(own / "Korvel Suite.app/Contents/Resources/old-only.txt", "old");
        }
        fs::create_directories(c.configured.parent_path());
        const fs::path read_only = c.copy_in_configured ? c.configured : c.configured.parent_path();
        fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exe |
                                       fs::perms::group_read | fs::perms::group_exe |
                                       fs::perms::others_read | fs::perms::others_exe);
        test::ScopedEnv home_env("HOME", home.string());

        make_zip(archive, kBundle);
        const auto result = settle(
            sink(), extract_and_install(settings, archive, progress_to(sink()), owner_may_write));
        ASSERT_TRUE(result) << result.error();

        const fs::path target = own / "Korvel Suite.app";
        EXPECT_EQ(test::read_file(target / "Contents/Info.plist"), "<plist>new</plist>");
        EXPECT_FALSE(fs::exists(target / "Contents/Resources/old-only.txt"));
        EXPECT_EQ(entries_named(own, ""), std::vector<std::string>{"Korvel Suite.app"});
        EXPECT_EQ(opened(), std::vector<std::string>{target.string()});
        if (c.copy_in_configured) {
            EXPECT_EQ(entries_named(c.configured, ""),
                      std::vector<std::string>{"Korvel Suite.app"});
            EXPECT_EQ(test::read_file(c.configured / "Korvel Suite.app/Contents/Info.plist"),
                      "<plist>admin's</plist>");
        } else {
            EXPECT_FALSE(fs::exists(c.configured));
        }

        const auto lines = logs.lines();
        const std::string chosen = "INFO The applications folder " + c.configured.string() +
                                   " is not writable for this user, installing into " +
                                   own.string();
        const std::string untouched =
            "INFO Leaving the copy in the applications folder as it is: " +
            (c.configured / "Korvel Suite.app").string();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), chosen), 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), untouched), c.copy_in_configured ? 1 : 0);
    }
}

TEST_F(InstallTest, LaunchIsJudgedByItsExitStatus) {
    stand_ins.add("open", "echo 'LSOpenURLsWithRole() failed with error -10810' >&2; exit 1");
    const auto result = install(kBundle);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to open app: LSOpenURLsWithRole() failed with error -10810");
    EXPECT_EQ(error_records(sink()),
              (std::vector<Record>{{"Copying", 0.0, result.error(), result.error()}}));
    EXPECT_TRUE(fs::exists(applications / "Korvel Suite.app/Contents/Info.plist"));
    EXPECT_TRUE(temp_folders().empty());
}

TEST_F(InstallTest, MissingToolsAreReported) {
    struct Case {
        const char* name;
        std::vector<const char*> tools;  // the only programs on PATH
        std::string failure;
        const char* step;
    };
    const Case cases[] = {
        {"no unzip",
         {"sh", "zip"},
         "Failed to extract ZIP: No such file or directory",
         "Extracting"},
        {"no open",
         {"sh", "zip", "unzip", "mv"},
         "Failed to open app: No such file or directory",
         "Copying"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_sink();
        fs::remove_all(applications);
        fs::create_directories(applications);
        test::PathStandIns only(false);
        for (const char* tool : c.tools) only.link(tool);

        const auto result = install(kBundle);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.failure);
        EXPECT_EQ(error_records(sink()),
                  (std::vector<Record>{{c.step, 0.0, c.failure, c.failure}}));
        EXPECT_TRUE(temp_folders().empty());
    }
}

TEST_F(InstallTest, RecordThatCannotBeSentStopsBeforeAnythingIsCreated) {
    make_zip(archive, kBundle);
    sink().fail_with("the window is gone");
    const auto result = settle(sink(), extract_and_install(settings, archive, progress_to(sink())));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to emit progress: the window is gone");
    const auto lines = logs.lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "ERROR Failed to emit progress: the window is gone"),
        lines.end());
    EXPECT_TRUE(temp_folders().empty());
    EXPECT_TRUE(installed().empty());
}

// --- checks before the bundle replaces anything -----------------------------

constexpr const char* kRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"K0RVE1TEAM\"";

class CheckedInstallTest : public InstallTest {
  protected:
    CheckedInstallTest() {
        settings.codesign_requirement = kRequirement;
        codesign("exit 0");
    }
    // A codesign that writes its arguments, one a line, then does as told.
    void codesign(const std::string& then) { add_codesign_stand_in(stand_ins, codesign_log, then); }
    std::vector<std::string> codesign_calls() const { return codesign_arguments(codesign_log); }
    // The archive as `zip` wrote it, with every `from` in its bytes (entry
    // names in the local and the central headers) replaced by `to`, same length.
    void rename_entries(const std::string& from, const std::string& to) {
        ASSERT_EQ(from.size(), to.size());
        std::string bytes = test::read_file(archive);
        for (auto at = bytes.find(from); at != std::string::npos;
             at = bytes.find(from, at + to.size()))
            bytes.replace(at, from.size(), to);
        test::write_file(archive, bytes);
    }

    fs::path codesign_log = root / "codesign.txt";
};

TEST_F(CheckedInstallTest, RefusedBundleIsNeitherInstalledNorLaunched) {
    struct Case {
        const char* name;
        Files links;  // path in the archive → link target
        std::optional<std::pair<std::string, std::string>> rename;  // entry name bytes from → to
        std::string codesign_then;
        std::string in_front;  // bytes before the archive: unzip warns (status 1) and goes on
        std::string failure;
        bool signature_checked;
    };
    const Case cases[] = {
        {"link to /etc",
         {{"Korvel Suite.app/Contents/Resources/conf", "/etc"}},
         std::nullopt,
         "exit 0",
         "",
         "Failed to verify app: symbolic link Contents/Resources/conf -> /etc points outside the "
         "bundle",
         false},
        {"link climbing out",
         {{"Korvel Suite.app/Contents/Resources/readme", "../../../README.txt"}},
         std::nullopt,
         "exit 0",
         "",
         "Failed to verify app: symbolic link Contents/Resources/readme -> ../../../README.txt "
         "points outside the bundle",
         false},
        // unzip -q drops the "../" silently and succeeds.
        {"entry name climbing out",
         {},
         std::pair<std::string, std::string>{"zz/evil.txt", "../evil.txt"},
         "exit 0",
         "",
         "Failed to verify archive: unsafe entry name ../evil.txt",
         false},
        // unzip strips the leading "/" with a warning and status 1.
        {"absolute entry name",
         {},
         std::pair<std::string, std::string>{"zz/evil.txt", "/z/evil.txt"},
         "exit 0",
         "",
         "Failed to verify archive: unsafe entry name /z/evil.txt",
         false},
        {"link to /etc in an archive with bytes in front",
         {{"Korvel Suite.app/Contents/Resources/conf", "/etc"}},
         std::nullopt,
         "exit 0",
         "JUNKJUNK",
         "Failed to verify app: symbolic link Contents/Resources/conf -> /etc points outside the "
         "bundle",
         false},
        {"signature rejected",
         {},
         std::nullopt,
         "echo \"$5: a sealed resource is missing or invalid\" >&2; exit 1",
         "",
         "", /* filled in below: names the extracted bundle */
         true},
        {"signature rejected in an archive with bytes in front",
         {},
         std::nullopt,
         "echo \"$5: a sealed resource is missing or invalid\" >&2; exit 1",
         "JUNKJUNK",
         "", /* filled in below: names the extracted bundle */
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_sink();
        logs.clear();
        fs::remove_all(applications);
        fs::remove(codesign_log);
        put_old_bundle();
        codesign(c.codesign_then);
        fs::remove(archive);  // zip would add to it
        make_zip(archive, with(kBundle, {{"README.txt", "read me"}, {"zz/evil.txt", "evil"}}),
                 c.links);
        if (c.rename)
            rename_entries(c.rename->first, c.rename->second);
        if (!c.in_front.empty())
            test::write_file(archive, c.in_front + test::read_file(archive));

        const auto result =
            settle(sink(), extract_and_install(settings, archive, progress_to(sink())));
        ASSERT_FALSE(result);
        std::string failure = c.failure;
        if (c.signature_checked) {
            const auto calls = codesign_calls();
            ASSERT_EQ(calls.size(), 5u);
            const fs::path checked = calls[4];
            EXPECT_EQ(checked.filename(), "Korvel Suite.app");
            EXPECT_TRUE(checked.parent_path().filename().string().starts_with("korvel_temp_"));
            EXPECT_EQ(checked.parent_path().parent_path(), cache);
            failure = "Failed to verify code signature: " + checked.string() +
                      ": a sealed resource is missing or invalid";
        } else {
            EXPECT_TRUE(codesign_calls().empty());
        }
        EXPECT_EQ(result.error(), failure);
        EXPECT_EQ(error_records(sink()),
                  (std::vector<Record>{{"Extracting", 0.0, failure, failure}}));
        const auto lines = logs.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR " + failure), lines.end());

        // The installed copy is as it was, nothing was launched, nothing is left over.
        EXPECT_EQ(installed(), std::vector<std::string>{"Korvel Suite.app"});
        EXPECT_EQ(test::read_file(applications / "Korvel Suite.app/Contents/Info.plist"),
                  "<plist>old</plist>");
        EXPECT_TRUE(fs::exists(applications / "Korvel Suite.app/Contents/Resources/old-only.txt"));
        EXPECT_TRUE(opened().empty());
        EXPECT_TRUE(temp_folders().empty());
        EXPECT_TRUE(fs::exists(archive));
    }
}

TEST_F(CheckedInstallTest, SignedBundleWithInnerLinksIsInstalledAsItCame) {
    make_zip(
        archive,
        with(kBundle, {{"Korvel Suite.app/Contents/Frameworks/K.framework/Versions/A/K", "lib"}}),
        {{"Korvel Suite.app/Contents/Frameworks/K.framework/Versions/Current", "A"},
         {"Korvel Suite.app/Contents/Frameworks/K.framework/K", "Versions/Current/K"}});
    const auto result = settle(sink(), extract_and_install(settings, archive, progress_to(sink())));
    ASSERT_TRUE(result) << result.error();

    const fs::path target = applications / "Korvel Suite.app";
    const fs::path framework = target / "Contents/Frameworks/K.framework";
    EXPECT_EQ(fs::read_symlink(framework / "K"), "Versions/Current/K");
    EXPECT_EQ(test::read_file(framework / "K"), "lib");
    EXPECT_EQ(opened(), std::vector<std::string>{target.string()});
    const auto calls = codesign_calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
              (std::vector<std::string>{"--verify", "--deep", "--strict",
                                        std::string("-R=") + kRequirement}));
    const auto lines = logs.lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "INFO Code signature verified: Korvel Suite.app"),
        lines.end());
}

TEST_F(CheckedInstallTest, WithoutARequirementTheSignatureIsNotChecked) {
    settings.codesign_requirement.clear();
    codesign("exit 1");
    ASSERT_TRUE(install(kBundle));
    EXPECT_TRUE(codesign_calls().empty());
    EXPECT_EQ(opened(), std::vector<std::string>{(applications / "Korvel Suite.app").string()});
    const auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "INFO Code signature check skipped: this build names no signing "
                         "requirement"),
              1);
}

TEST_F(InstallTest, ArchiveWithoutAFolderIsRefused) {
    EXPECT_EQ(
        settle(sink(), extract_and_install(settings, "archive.zip", progress_to(sink()))).error(),
        "Failed to get parent directory");
}

// Waits for `done`, for at most a minute: a guard against a hung test, not
// a measure of speed.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// An installation with a copy of the app running, on a thread of its own:
// the stage may wait for the user, so the test goes on meanwhile.
class RunningAppInstallTest : public InstallTest {
  protected:
    RunningAppInstallTest() {
        limits.running_app_check = std::chrono::milliseconds(50);
        // `open` writes down the bundle it was given and the version in it.
        stand_ins.add("open", "printf '%s\\n' \"$1\" >> '" + opened_log.string() +
                                  "'\ncat \"$1/Contents/Info.plist\" >> '" + opened_log.string() +
                                  "'\necho >> '" + opened_log.string() + "'");
        put_old_bundle();
    }
    ~RunningAppInstallTest() override {
        if (run.valid() && run.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
            std::abort();  // a stage that never returns would hang the whole binary
    }
    void start() {
        make_zip(archive, kBundle);
        run = std::async(std::launch::async, [this] {
            return settle(sink(), extract_and_install(settings, archive, progress_to(sink()),
                                                      folder_is_writable, limits));
        });
    }
    // The stage's result, or a failure if it is still waiting after a minute.
    Result<void> finish() {
        if (run.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
            return fail("the installation is still waiting");
        return run.get();
    }
    // Whether the record came (`count` times), waiting for it unless the
    // stage has ended without it.
    bool record_came(const std::string& message, std::size_t count = 1) const {
        eventually([&] {
            return has_record(message, count) ||
                   run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        return has_record(message, count);
    }
    bool has_record(const std::string& message, std::size_t count = 1) const {
        const auto records = progress_records(*sink_);
        return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](auto& r) {
                   return r.message == message;
               })) >= count;
    }
    std::size_t log_lines_with(const std::string& text) const {
        const auto messages = logs.messages();
        return static_cast<std::size_t>(
            std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& m) { return m.find(text) != std::string::npos; }));
    }
    bool folder_lock_is_free() const {
        const int fd = ::open(applications.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            ::close(fd);
        return free;
    }

    fs::path bundle = applications / "Korvel Suite.app";
    fs::path app_program = bundle / "Contents/MacOS/Korvel Suite";
    TransferLimits limits;
    std::future<Result<void>> run;
};

// A copy of the app running from the installed bundle holds the swap: the
// bundle stays as it is, nothing new is brought beside it, and the status
// asks the user to quit it. Once the user does, the new bundle goes in and
// `open` starts it, not the old copy.
TEST_F(RunningAppInstallTest, RunningCopyHoldsTheSwapUntilItIsQuit) {
    struct Case {
        const char* language;
        std::string defaults;  // the stand-in's answer, empty for none
        std::string quit;
        std::string installing;
    };
    const Case cases[] = {
        {"English", "", "Please quit Korvel Suite to continue", "Installing application..."},
        {"Chinese", "printf '(\\n    \"zh-Hans-CN\",\\n    en\\n)\\n'",
         "请退出 Korvel Suite 以继续安装", "正在安装应用..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        fresh_sink();
        logs.clear();
        fs::remove(opened_log);
        fs::remove_all(bundle);
        put_old_bundle();
        test::copy_sleep_to(app_program);
        const auto before = tree(bundle);
        if (!c.defaults.empty())
            stand_ins.add("defaults", c.defaults);

        test::Sleeper app(app_program);
        start();
        ASSERT_TRUE(record_came(c.quit));
        // Looked at again after a few checks of the stage's: still waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        EXPECT_EQ(tree(bundle), before);
        EXPECT_EQ(installed(), std::vector<std::string>{"Korvel Suite.app"});
        EXPECT_FALSE(fs::exists(opened_log));
        EXPECT_EQ(log_lines_with("Waiting for Korvel Suite to quit before replacing it: pid " +
                                 std::to_string(app.pid()) + " (" + app_program.string() + ")"),
                  1u);

        app.end();
        const auto result = finish();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(tree(bundle), new_bundle());
        EXPECT_EQ(installed(), std::vector<std::string>{"Korvel Suite.app"});
        EXPECT_EQ(test::split_lines(test::read_file(opened_log)),
                  (std::vector<std::string>{bundle.string(), "<plist>new</plist>"}));
        EXPECT_EQ(
            progress_records(sink()),
            (std::vector<Record>{
                {"Extracting", 0.0, c.defaults.empty() ? "Extracting ZIP..." : "正在解压...", {}},
                {"Copying", 50.0, c.quit, {}},
                {"Copying", 50.0, c.installing, {}}}));
        // One line when the wait begins and one when it ends, however many
        // times the stage looked.
        EXPECT_EQ(log_lines_with("to quit before replacing it"), 1u);
        EXPECT_EQ(log_lines_with("Korvel Suite has quit"), 1u);
        fs::remove(stand_ins.dir() / "defaults");
    }
}

// Only a program whose executable lies inside the bundle being replaced
// holds the swap; a program of another bundle, of a longer name, or none at
// all lets it go ahead with no wait and no extra record.
TEST_F(RunningAppInstallTest, OnlyAProgramFromInsideTheBundleHoldsTheSwap) {
    struct Case {
        const char* name;
        std::optional<fs::path> program;
        fs::path made;  // what the case adds, removed after it
    };
    const Case cases[] = {
        {"nothing running", std::nullopt, {}},
        {"another bundle", applications / "Korvel Notes.app/Contents/MacOS/Korvel Suite",
         applications / "Korvel Notes.app"},
        {"a longer name", applications / "Korvel Suite.app2/Contents/MacOS/Korvel Suite",
         applications / "Korvel Suite.app2"},
        {"the cache", cache / "Korvel Suite", cache / "Korvel Suite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_sink();
        logs.clear();
        fs::remove_all(bundle);
        put_old_bundle();
        std::optional<test::Sleeper> app;
        if (c.program)
            app.emplace(test::copy_sleep_to(*c.program));
        start();
        const auto result = finish();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(tree(bundle), new_bundle());
        EXPECT_EQ(progress_records(sink()),
                  (std::vector<Record>{{"Extracting", 0.0, "Extracting ZIP...", {}},
                                       {"Copying", 50.0, "Installing application...", {}}}));
        EXPECT_EQ(log_lines_with("to quit"), 0u);
        app.reset();
        if (!c.made.empty())
            fs::remove_all(c.made);
    }
}

// The wait is made without the applications folder's lock, so another
// account's installer is never held up by this user's open app. A copy
// started while the lock was being taken sends the run back to waiting, and
// the lock is let go meanwhile.
TEST_F(RunningAppInstallTest, CopyStartedWhileTheLockIsTakenSendsTheRunBackToWaiting) {
    test::copy_sleep_to(app_program);
    const auto before = tree(bundle);
    std::optional<test::Sleeper> first(std::in_place, app_program);
    start();
    ASSERT_TRUE(record_came("Please quit Korvel Suite to continue"));
    EXPECT_TRUE(folder_lock_is_free());

    // Another installer holds the folder when the user quits; the stage goes
    // on to the lock and waits for it, and the user starts the app again.
    const int held = ::open(applications.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    first.reset();
    ASSERT_TRUE(eventually([&] { return log_lines_with("Korvel Suite has quit") == 1; }));
    test::Sleeper second(app_program);
    ::close(held);

    ASSERT_TRUE(eventually([&] { return log_lines_with("to quit before replacing it") == 2; }));
    EXPECT_TRUE(record_came("Please quit Korvel Suite to continue", 2));
    EXPECT_TRUE(folder_lock_is_free());
    EXPECT_EQ(tree(bundle), before);
    EXPECT_EQ(installed(), std::vector<std::string>{"Korvel Suite.app"});

    second.end();
    const auto result = finish();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(tree(bundle), new_bundle());
    EXPECT_EQ(test::split_lines(test::read_file(opened_log)),
              (std::vector<std::string>{bundle.string(), "<plist>new</plist>"}));
}

// A copy started while `mv` brought the new bundle in is found before the
// old one is set aside; the new one waits beside it until the user quits.
TEST_F(RunningAppInstallTest, CopyStartedDuringTheMoveIsWaitedFor) {
    test::copy_sleep_to(app_program);
    const auto before = tree(bundle);
    const fs::path pid_file = root / "app.pid";
    // The real mv, then the user opens the old copy (in the background, with
    // nothing of mv's output, so that mv itself ends).
    stand_ins.add("mv", "'" + stand_ins.system_program("mv").string() + "' \"$@\" || exit\n'" +
                            app_program.string() +
                            "' 600 </dev/null >/dev/null 2>&1 &\necho $! > '" + pid_file.string() +
                            "'\n"
                            // Until the system reports the app, not the shell, as running.
                            "while [ \"$(readlink /proc/$!/exe)\" != '" +
                            app_program.string() + "' ]; do sleep 0.01; done");
    struct Quit {
        fs::path pid_file;
        ~Quit() {
            if (fs::exists(pid_file))
                ::kill(std::stoi(test::read_file(pid_file)), SIGTERM);
        }
    } quit_at_the_latest{pid_file};
    start();
    ASSERT_TRUE(record_came("Please quit Korvel Suite to continue"));
    const pid_t pid = std::stoi(test::read_file(pid_file));
    EXPECT_EQ(tree(bundle), before);
    EXPECT_EQ(entries_named(applications, ".Korvel Suite.app.korvel-incoming-").size(), 1u);
    EXPECT_FALSE(fs::exists(opened_log));

    ::kill(pid, SIGTERM);
    fs::remove(pid_file);
    const auto result = finish();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(tree(bundle), new_bundle());
    EXPECT_EQ(installed(), std::vector<std::string>{"Korvel Suite.app"});
    EXPECT_EQ(test::split_lines(test::read_file(opened_log)),
              (std::vector<std::string>{bundle.string(), "<plist>new</plist>"}));
    EXPECT_EQ(progress_records(sink()),
              (std::vector<Record>{{"Extracting", 0.0, "Extracting ZIP...", {}},
                                   {"Copying", 50.0, "Installing application...", {}},
                                   {"Copying", 50.0, "Please quit Korvel Suite to continue", {}},
                                   {"Copying", 50.0, "Installing application...", {}}}));
}

}  // namespace
}  // namespace korvel::engine
