// The whole download-and-install run as the page starts it: a version
// document and a real zip archive from the fixture server, HOME and the
// applications folder in a temporary folder, stand-ins for uname and open.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <map>
#include <thread>

#include "engine/cache.hpp"
#include "engine/command.hpp"
#include "engine/instance_lock.hpp"
#include "engine/stage.hpp"
#include "package_fixture.hpp"

namespace korvel::engine {
namespace {

using fixture::FixtureServer;
using fixture::Resource;
using namespace korvel::engine::testing;

constexpr const char* kArchiveTag = "\"5e1f00d2c0ffee77\"";
constexpr const char* kX64Target = "/pkg/Korvel-Suite-2.4.1-x64.zip";

// The page's window, except that it can no longer show the final record.
class SinkFailingOnComplete final : public EventSink {
  public:
    Result<void> emit(std::string_view event, std::string_view payload) override {
        if (payload.find("\"step\":\"Complete\"") != std::string_view::npos)
            return fail("window closed");
        return recorded.emit(event, payload);
    }
    test::RecordingSink recorded;
};

// Every file under `root` with its content ("name/" for a folder), to show
// that nothing was created, changed or removed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().lexically_relative(root).string();
        if (fs::is_directory(it->symlink_status())) {
            files[name + "/"] = "";
        } else {
            files[name] = test::read_file(it->path());
        }
    }
    return files;
}

// Whether some other open file holds the lock on `path` (taking it for a
// moment when nobody does).
bool locked_elsewhere(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return taken;
}

// The installer lock held the way a second installer holds it: by another
// open file in this process, or by another process (a shell that locks the
// file and then becomes `sleep`, so its pid is the holder's).
class LockHolder {
  public:
    LockHolder(const fs::path& path, bool other_process) {
        if (!other_process) {
            fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
            return;
        }
        const auto started =
            run_process("sh", {"-c",
                               "sh -c 'exec 9>>\"$1\" && flock -n 9 && exec sleep 60' sh \"$1\" "
                               ">/dev/null 2>&1 & echo $!",
                               "sh", path.string()});
        EXPECT_TRUE(started && started->success());
        pid_ = std::stoi(started->out);
        for (int i = 0; i < 1000 && !locked_elsewhere(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(locked_elsewhere(path));
    }
    ~LockHolder() {
        if (fd_ >= 0)
            ::close(fd_);
        if (pid_ > 0)
            ::kill(pid_, SIGKILL);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

  private:
    int fd_ = -1;
    pid_t pid_ = -1;
};

class CommandTest : public ::testing::Test {
  protected:
    CommandTest() {
        fs::create_directories(applications);
        stand_ins.add("open", "printf '%s\\n' \"$@\" >> '" + (home / "opened.txt").string() + "'");

        const fs::path zip = home / "made.zip";
        make_zip(zip, {{"Korvel Suite.app/Contents/Info.plist", "<plist/>"},
                       {"LICENSE.txt", "licence"}});
        archive_bytes = test::read_file(zip);
        fs::remove(zip);
        serve_package();

        env.settings = settings_for(server, applications);
        env.limits = quick_limits();
    }

    // The server as a healthy vendor server answers, on a machine that runs x64.
    void serve_package() { serve_package_on(server); }
    // `x64_url` names the x64 archive in the document; by default `on` serves it.
    void serve_package_on(FixtureServer& on, std::optional<std::string> x64_url = std::nullopt) {
        stand_ins.add("uname", "echo x86_64");
        Resource archive;
        archive.body = archive_bytes;
        archive.etag = kArchiveTag;
        archive.write_chunk = 512;
        on.set(kX64Target, archive);
        on.set_version_document(
            R"([
  {"OS": "korvel-suite-macos-arm64", "stVer": "2.3.0", "stUrl": ")" +
            on.url("/pkg/old-arm64.zip") + R"(", "exVer": "2.4.1", "exUrl": ")" +
            on.url("/pkg/Korvel-Suite-2.4.1-arm64.zip") + R"(", "exPercent": 100},
  {"OS": "korvel-suite-macos-x64", "stVer": "2.3.0", "stUrl": ")" +
            on.url("/pkg/old-x64.zip") + R"(", "exVer": "2.4.1", "exUrl": ")" +
            x64_url.value_or(on.url(kX64Target)) + R"(", "exPercent": 100}
])");
    }

    Result<void> run(EventSinkPtr window = nullptr) {
        return download_app_and_install(env, window ? window : sink);
    }

    test::TempDir home;
    test::ScopedEnv home_env{"HOME", home.path().string()};
    fs::path applications = home / "Applications";
    fs::path cache = home / "Library/Caches/Korvel-Downloader";
    fs::path archive = cache / "Korvel-Suite-2.4.1-x64-5e1f00d2.zip";
    test::PathStandIns stand_ins;
    FixtureServer server;
    std::string archive_bytes;
    CommandEnv env;
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    test::LogCapture logs;
};

TEST_F(CommandTest, SuccessfulRunInstallsAndLaunchesAndLeavesTheExitToTheApp) {
    ASSERT_TRUE(run());

    const std::vector<std::string> expected = {
        "INFO Starting Korvel Suite download and installation",
        "INFO Download URL: " + server.url(kX64Target),
        "INFO Version: 2.4.1",
        "INFO Created Korvel-Downloader cache directory: " + cache.string(),
        "INFO Starting download process...",
        "INFO Download file path: " + archive.string(),
        "INFO Checking cache directory for old version files to clean up...",
        "INFO ETag saved: 5e1f00d2c0ffee77",
        "INFO Local file does not exist, need to download",
        "INFO Starting new download",
        "INFO Code signature check skipped: this build names no signing requirement",
        "INFO Installation completed, keeping ZIP and ETag files for version management",
        "INFO Installation completed successfully",
    };
    EXPECT_EQ(logs.lines(), expected);

    const auto records = progress_records(*sink);
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records[records.size() - 4].progress, 100.0);
    EXPECT_EQ(records[records.size() - 4].step, "Downloading");
    const std::vector<Record> tail(records.end() - 3, records.end());
    EXPECT_EQ(tail, (std::vector<Record>{{"Extracting", 0.0, "Extracting ZIP...", {}},
                                         {"Copying", 50.0, "Installing application...", {}},
                                         {"Complete", 100.0, "Installation completed", {}}}));
    EXPECT_TRUE(error_records(*sink).empty());

    const fs::path target = applications / "Korvel Suite.app";
    EXPECT_EQ(test::read_file(target / "Contents/Info.plist"), "<plist/>");
    EXPECT_EQ(test::read_file(home / "opened.txt"), target.string() + "\n");
    EXPECT_EQ(test::read_file(archive), archive_bytes);
    EXPECT_EQ(test::read_file(etag_path(archive)), "5e1f00d2c0ffee77");
    EXPECT_TRUE(entries_named(cache, "korvel_temp_").empty());
    // Left in place: removing a lock file others may wait on would let a
    // third run lock a new file of the same name.
    EXPECT_TRUE(fs::exists(cache / std::string(kInstallerLockName)));
}

TEST_F(CommandTest, SecondRunInstallsFromTheCache) {
    ASSERT_TRUE(run());
    sink = std::make_shared<test::RecordingSink>();
    server.clear_requests();
    ASSERT_TRUE(run());

    const auto records = progress_records(*sink);
    EXPECT_EQ(records, (std::vector<Record>{{"Downloading", 100.0, "Using cached file...", {}},
                                            {"Extracting", 0.0, "Extracting ZIP...", {}},
                                            {"Copying", 50.0, "Installing application...", {}},
                                            {"Complete", 100.0, "Installation completed", {}}}));
    for (const auto& request : server.requests_for(kX64Target)) EXPECT_EQ(request.method, "HEAD");
}

TEST_F(CommandTest, ChineseSystemGetsChineseRecords) {
    stand_ins.add("defaults", "printf '(\\n    \"zh-Hans-CN\"\\n)\\n'");
    ASSERT_TRUE(run());
    const auto records = progress_records(*sink);
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records[records.size() - 4].message, "正在下载... 100%");
    EXPECT_EQ(records[records.size() - 3].message, "正在解压...");
    EXPECT_EQ(records[records.size() - 2].message, "正在安装应用...");
    EXPECT_EQ(records.back().message, "安装完成");
}

// A failed run's answer to the page, `answer` exactly or as a prefix when it
// ends in ": ", and the error records the page saw, in order ("" stands for
// the answer itself).
void expect_failure_shown(const std::string& failure, const std::string& answer,
                          const std::vector<std::string>& expected_errors,
                          const test::RecordingSink& sink) {
    if (answer.ends_with(": ")) {
        EXPECT_TRUE(failure.starts_with(answer)) << failure;
    } else {
        EXPECT_EQ(failure, answer);
    }
    const auto errors = error_records(sink);
    ASSERT_EQ(errors.size(), expected_errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
        const std::string text = expected_errors[i].empty() ? failure : expected_errors[i];
        EXPECT_EQ(errors[i].message, text);
        EXPECT_EQ(errors[i].error, text);
    }
}

TEST_F(CommandTest, FailureAnswersThePageWithTheText) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string answer;               // exact, or the prefix when it ends in ": "
        std::vector<std::string> errors;  // error records in order; "" = same as the answer
    };
    const Case cases[] = {
        {"no version document",
         [&] { server.remove(std::string(fixture::kVersionTarget)); },
         "Failed to fetch version info: Failed to fetch version info: HTTP status 404",
         {""}},
        {"uname hangs",
         [&] {
             stand_ins.add("uname", "exec sleep 60");
             env.limits.children.probe = std::chrono::milliseconds(500);
         },
         "Failed to get arch: uname did not finish within 0.5 s",
         {""}},
        {"architecture not supported",
         [&] { stand_ins.add("uname", "echo i386"); },
         "Unsupported architecture: i386",
         {""}},
        {"archive request fails",
         [&] {
             server.update(kX64Target, [](Resource& r) {
                 r.error_status = 500;
                 r.error_on_head = false;
             });
         },
         "Failed to download file: download failed: HTTP status 500",
         {"download failed: HTTP status 500", ""}},
        // unzip's message travels, but only the command reports it.
        {"damaged archive",
         [&] {
             server.update(kX64Target, [&](Resource& r) { r.body = archive_bytes.substr(0, 100); });
         },
         "Failed to extract and install: 解压失败: ",
         {""}},
        // Ends within the run's time limits.
        {"version document never answers",
         [&] {
             server.update(std::string(fixture::kVersionTarget),
                           [](Resource& r) { r.never_answer = true; });
         },
         "Failed to fetch version info: Failed to fetch version info: ",
         {""}},
        {"version document never ends",
         [&] {
             server.update(std::string(fixture::kVersionTarget),
                           [](Resource& r) { r.endless_body = true; });
         },
         "Failed to fetch version info: Failed to fetch version info: the version document is "
         "larger than 1 MiB",
         {""}},
        {"lock file cannot be opened",
         [&] { fs::create_directories(cache / std::string(kInstallerLockName)); },
         "Failed to lock cache directory: Is a directory",
         {""}},
        {"package server down",
         [&] { server.stop(); },
         "Failed to fetch version info: Failed to fetch version info: ",
         {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink = std::make_shared<test::RecordingSink>();
        fs::remove_all(cache);
        serve_package();
        env.limits = quick_limits();
        c.arrange();

        const auto result = run();
        ASSERT_FALSE(result);
        expect_failure_shown(result.error(), c.answer, c.errors, *sink);
        const auto lines = logs.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR " + result.error()), lines.end());
        EXPECT_TRUE(entries_named(cache, "korvel_temp_").empty());
    }
}

// A second installer learns the version and stops there: no clean-up, no
// tag written, no request for the archive, no change to the applications
// folder (not even the recovery of a hidden copy).
TEST_F(CommandTest, LockHeldElsewhereStopsTheRunBeforeAnyFileIsTouched) {
    struct Case {
        const char* name;
        bool other_process;
        bool chinese;
        std::string text;
    };
    const Case cases[] = {
        {"another open file in this process", false, false, "Another installer is already running"},
        {"another process", true, false, "Another installer is already running"},
        {"another process, Chinese system", true, true, "另一个安装程序正在运行"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink = std::make_shared<test::RecordingSink>();
        fs::remove_all(cache);
        fs::remove_all(applications);
        fs::remove(stand_ins.dir() / "defaults");
        if (c.chinese)
            stand_ins.add("defaults", "printf '(\\n    \"zh-Hans-CN\"\\n)\\n'");
        // What a first run may have left: another version, an orphaned tag, a
        // partial archive under a tag the server no longer sends, an
        // extraction folder, and a copy set aside with no bundle in place.
        fs::create_directories(cache / "korvel_temp_7");
        test::write_file(cache / "korvel_temp_7/part", "x");
        test::write_file(cache / "Korvel-Suite-2.4.0-x64-aaaaaaaa.zip", "old version");
        test::write_file(cache / "Korvel-Suite-2.4.0-x64-aaaaaaaa.etag", "aaaaaaaa");
        test::write_file(cache / "Korvel-Suite-2.3.0-x64.etag", "orphan");
        test::write_file(archive, archive_bytes.substr(0, 100));
        test::write_file(etag_path(archive), "5e1f00d2-earlier");
        fs::create_directories(applications / ".Korvel Suite.app.korvel-previous-9/Contents");
        test::write_file(applications / ".Korvel Suite.app.korvel-previous-9/Contents/Info.plist",
                         "<plist>old</plist>");
        LockHolder holder(cache / std::string(kInstallerLockName), c.other_process);
        // Mid-swap, as the first run would be with a copy set aside.
        const int swapping = ::open(applications.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(::flock(swapping, LOCK_EX | LOCK_NB), 0);
        const auto cache_before = snapshot(cache);
        const auto applications_before = snapshot(applications);
        server.clear_requests();
        logs.clear();

        const auto result = run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
        EXPECT_EQ(progress_records(*sink),
                  (std::vector<Record>{{"Downloading", 0.0, c.text, c.text}}));
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                    "INFO Starting Korvel Suite download and installation",
                                    "INFO Download URL: " + server.url(kX64Target),
                                    "INFO Version: 2.4.1",
                                    "ERROR Another installer is already running",
                                }));
        EXPECT_EQ(snapshot(cache), cache_before);
        EXPECT_EQ(snapshot(applications), applications_before);
        EXPECT_TRUE(server.requests_for(kX64Target).empty());
        ::close(swapping);
    }
}

// What a killed run left behind is undone by the next run, even one that
// fails at its first step, and only what carries our names goes.
TEST_F(CommandTest, NextRunUndoesWhatAKilledRunLeft) {
    const std::string aside = ".Korvel Suite.app.korvel-previous-31";
    const fs::path target = applications / "Korvel Suite.app";
    struct Case {
        const char* name;
        bool partial_bundle;  // a killed cross-volume `mv` left part of the new one
        bool offline;
    };
    const Case cases[] = {
        {"no bundle, offline", false, true},
        {"part of a bundle, offline", true, true},
        {"part of a bundle, run succeeds", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink = std::make_shared<test::RecordingSink>();
        fs::remove_all(applications);
        fs::remove_all(cache);
        serve_package();
        fs::create_directories(applications / aside / "Contents");
        test::write_file(applications / aside / "Contents/Info.plist", "<plist>old</plist>");
        if (c.partial_bundle) {
            fs::create_directories(target / "Contents/MacOS");
            test::write_file(target / "Contents/MacOS/Korvel Suite", "half");
        }
        const std::vector<std::string> ours = {"korvel_temp_12", "korvel_temp_4294967295"};
        const std::vector<std::string> not_ours = {"korvel_temp_", "korvel_temp_12x",
                                                   "korvel_temp_12.zip", "my_korvel_temp_3"};
        for (const auto& name : ours) {
            fs::create_directories(cache / name);
            test::write_file(cache / name / "part", "x");
        }
        for (const auto& name : not_ours) test::write_file(cache / name, "keep");
        if (c.offline)
            server.remove(std::string(fixture::kVersionTarget));

        const auto result = run();
        EXPECT_EQ(result.has_value(), !c.offline);
        EXPECT_EQ(entries_named(applications, ".Korvel"), std::vector<std::string>{});
        EXPECT_EQ(test::read_file(target / "Contents/Info.plist"),
                  c.offline ? "<plist>old</plist>" : "<plist/>");
        if (!c.offline) {
            for (const auto& name : ours) EXPECT_FALSE(fs::exists(cache / name)) << name;
            for (const auto& name : not_ours) EXPECT_TRUE(fs::exists(cache / name)) << name;
        }
    }
}

// A double launch: both runs start together on the same cache. One installs;
// the other stops at the lock. The winner's `open` waits until the other run
// has answered, so the two really overlap however the threads are scheduled.
TEST_F(CommandTest, OfTwoRunsStartedAtOnceOneInstallsAndTheOtherStops) {
    const fs::path answered = home / "answered";
    stand_ins.add("open", "i=0; while [ ! -e '" + answered.string() +
                              "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                              "printf '%s\\n' \"$@\" >> '" +
                              (home / "opened.txt").string() + "'");
    const auto start = [&] {
        return std::async(std::launch::async,
                          [own = env, window = std::make_shared<test::RecordingSink>()] {
                              return download_app_and_install(own, window);
                          });
    };
    auto first = start();
    auto second = start();
    std::vector<Result<void>> results;
    // Whichever answers first lets the other's `open` go on.
    while (results.empty()) {
        for (auto* run : {&first, &second}) {
            if (run->valid() &&
                run->wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
                results.push_back(run->get());
                test::write_file(answered, "");
            }
        }
    }
    for (auto* run : {&first, &second}) {
        if (run->valid())
            results.push_back(run->get());
    }

    ASSERT_EQ(results.size(), 2u);
    const auto failed = std::count_if(results.begin(), results.end(),
                                      [](const Result<void>& r) { return !r.has_value(); });
    ASSERT_EQ(failed, 1);
    const auto& refused = results[0] ? results[1] : results[0];
    EXPECT_EQ(refused.error(), "Another installer is already running");
    EXPECT_EQ(test::read_file(archive), archive_bytes);
    EXPECT_EQ(test::read_file(applications / "Korvel Suite.app/Contents/Info.plist"), "<plist/>");
    EXPECT_EQ(test::read_file(home / "opened.txt"),
              (applications / "Korvel Suite.app").string() + "\n");
}

// The launched application (and anything else the run starts) must not take
// the lock's descriptor along: it would keep every later run out.
TEST_F(CommandTest, LaunchedApplicationDoesNotHoldTheLock) {
    const fs::path pid_file = home / "app.pid";
    stand_ins.add("open",
                  "sleep 60 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'");
    ASSERT_TRUE(run());
    const pid_t app = std::stoi(test::read_file(pid_file));
    EXPECT_FALSE(locked_elsewhere(cache / std::string(kInstallerLockName)));
    const int folder = ::open(applications.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(::flock(folder, LOCK_EX | LOCK_NB), 0) << "the applications folder is held";
    ::close(folder);
    const auto again = run();
    ::kill(app, SIGKILL);
    EXPECT_TRUE(again) << again.error();
}

// The whole run for a standard account: the applications folder is not
// writable (told by the run's own check: as root every folder would be), so
// the bundle is installed into and launched from ~/Applications.
TEST_F(CommandTest, StandardAccountRunInstallsIntoTheHomeApplicationsFolder) {
    const fs::path system_applications = home / "System Applications";
    fs::create_directories(system_applications);
    env.settings.applications_dir = system_applications;
    env.writable = [&](const fs::path& folder) { return folder != system_applications; };

    ASSERT_TRUE(run());
    const fs::path target = applications / "Korvel Suite.app";
    EXPECT_EQ(test::read_file(target / "Contents/Info.plist"), "<plist/>");
    EXPECT_EQ(test::read_file(home / "opened.txt"), target.string() + "\n");
    EXPECT_TRUE(fs::is_empty(system_applications));
    const auto lines = logs.lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "INFO The applications folder " + system_applications.string() +
                      " is not writable for this user, installing into " + applications.string()),
        lines.end());
}

TEST_F(CommandTest, CompletionThatCannotBeShownIsTheAnswer) {
    auto window = std::make_shared<SinkFailingOnComplete>();
    const auto result = run(window);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to emit progress: window closed");
    const auto lines = logs.lines();
    EXPECT_EQ(lines.back(), "ERROR Failed to emit progress: window closed");
    EXPECT_TRUE(error_records(window->recorded).empty());
}

// --- release-like settings: https only, a signing requirement -------------

// The package server speaks TLS with a certificate only the extra CA bundle
// vouches for; plain http is not allowed, not even on 127.0.0.1; the bundle
// must pass `codesign` (a stand-in that records its calls).
class ReleaseLikeCommandTest : public CommandTest {
  protected:
    ReleaseLikeCommandTest() {
        serve_package_on(tls);
        env.settings.package_server_url = tls.base_url();
        env.settings.allow_loopback_http = false;
        env.settings.ca_bundle = certificate.cert.string();
        env.settings.codesign_requirement = "anchor apple generic";
        codesign("exit 0");
    }
    void codesign(const std::string& then) { add_codesign_stand_in(stand_ins, codesign_log, then); }
    std::vector<std::string> codesign_calls() const { return codesign_arguments(codesign_log); }
    void put_old_bundle() {
        fs::create_directories(applications / "Korvel Suite.app/Contents");
        test::write_file(applications / "Korvel Suite.app/Contents/Info.plist",
                         "<plist>old</plist>");
    }

    TestCertificate certificate;
    FixtureServer tls{certificate.server_options()};
    fs::path codesign_log = home / "codesign.txt";
};

TEST_F(ReleaseLikeCommandTest, VerifiedRunInstallsOverHttps) {
    ASSERT_TRUE(run());
    EXPECT_EQ(test::read_file(applications / "Korvel Suite.app/Contents/Info.plist"), "<plist/>");
    EXPECT_EQ(codesign_calls().size(), 5u);
    EXPECT_EQ(codesign_calls().at(3), "-R=anchor apple generic");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(tls.requests_for(kX64Target).empty());
}

TEST_F(ReleaseLikeCommandTest, RefusalsAnswerThePageAndLeaveTheInstalledCopy) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<std::string()> answer;  // exact, or the prefix when it ends in ": "
        std::vector<std::string> errors;      // error records in order; "" = same as the answer
    };
    const Case cases[] = {
        {"package URL over plain http",
         [&] {
             serve_package();
             serve_package_on(tls, server.url(kX64Target));
         },
         [&] {
             return "Failed to download file: Failed to get file info: Refusing URL " +
                    server.url(kX64Target) + ": only https is allowed";
         },
         {""}},
        {"package redirected to plain http",
         [&] {
             serve_package();
             tls.update(kX64Target, [&](Resource& r) { r.redirect_to = server.url(kX64Target); });
         },
         [] { return std::string("Failed to download file: Failed to get file info: "); },
         {""}},
        {"server certificate not trusted",
         [&] { env.settings.ca_bundle.clear(); },
         [] { return std::string("Failed to fetch version info: Failed to fetch version info: "); },
         {""}},
        {"signature rejected",
         [&] { codesign("echo 'code object is not signed at all' >&2; exit 1"); },
         [] {
             return std::string(
                 "Failed to extract and install: Failed to verify code signature: code object is "
                 "not signed at all");
         },
         {"Failed to verify code signature: code object is not signed at all", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink = std::make_shared<test::RecordingSink>();
        fs::remove_all(cache);
        fs::remove_all(applications);
        fs::remove(home / "opened.txt");
        put_old_bundle();
        serve_package_on(tls);
        server.clear_requests();
        env.settings.ca_bundle = certificate.cert.string();
        codesign("exit 0");
        c.arrange();

        const auto result = run();
        ASSERT_FALSE(result);
        expect_failure_shown(result.error(), c.answer(), c.errors, *sink);
        EXPECT_TRUE(server.requests().empty());  // nothing ever went over plain http
        EXPECT_EQ(test::read_file(applications / "Korvel Suite.app/Contents/Info.plist"),
                  "<plist>old</plist>");
        EXPECT_FALSE(fs::exists(home / "opened.txt"));
        EXPECT_TRUE(entries_named(cache, "korvel_temp_").empty());
    }
}

}  // namespace
}  // namespace korvel::engine
