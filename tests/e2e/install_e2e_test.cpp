// The whole run as a user meets it: the real installer in a real window
// under Xvfb, the demo package server on the compiled-in package-server
// port, the macOS stand-ins on PATH, and a fresh HOME per test.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "fixture_server/fixture_server.hpp"
#include "harness.hpp"
#include "install_support.hpp"
#include "support/test_support.hpp"

namespace korvel::e2e {
namespace {

const std::string kTitle = "柯韦下载器";
const std::string kBundle = "Korvel Suite.app";

class InstallE2ETest : public WindowTest {
  protected:
    fs::path log() const { return log_file_under(home()); }
    fs::path installed_bundle() const { return home() / "Applications" / kBundle; }
    // The cached archive: named after the version, architecture and ETag.
    std::vector<fs::path> cached(const std::string& extension) const {
        std::vector<fs::path> found;
        fs_error ec;
        for (const auto& e : fs::directory_iterator(cache_folder_under(home()), ec)) {
            if (e.path().extension() == extension) {
                found.push_back(e.path());
            }
        }
        return found;
    }
    std::uint64_t cached_size() const {
        const auto archives = cached(".zip");
        fs_error ec;
        return archives.size() == 1 ? fs::file_size(archives.front(), ec) : 0;
    }

    void SetUp() override {
        WindowTest::SetUp();
        packages = demo_packages();
    }

    void on_failure() override { std::cerr << "installer log:\n" << test::read_file(log()); }

    void serve(PackageServer::Options options = {}) {
        server.reset();
        server.emplace(packages, options, output("server-" + std::to_string(++servers)));
    }

    std::unique_ptr<Process> start_installer(Language language = Language::english,
                                             Appearance appearance = Appearance::light) {
        return std::make_unique<Process>(std::vector<std::string>{installer_binary().string()},
                                         run_env(*x, home(), language, appearance),
                                         output("installer-" + std::to_string(++installers)));
    }

    // Closes the installer's window like the user does, once it is there.
    std::pair<std::optional<ExitStatus>, std::chrono::milliseconds> close_window(Process& app) {
        auto window = wait_for_window(*x, kTitle, kStartTimeout);
        EXPECT_TRUE(window) << "no installer window";
        if (!window) {
            return {std::nullopt, {}};
        }
        return WindowTest::close_window(app, *window);
    }

    // Expects the whole-run lines in this order (other lines may come between).
    void expect_in_order(const std::vector<std::string>& lines,
                         const std::vector<std::string>& expected) {
        auto at = lines.begin();
        for (const auto& needle : expected) {
            at = std::find_if(at, lines.end(), [&](const std::string& l) {
                return l.find(needle) != std::string::npos;
            });
            if (at == lines.end()) {
                ADD_FAILURE() << "missing, or out of order: " << needle;
                return;
            }
            ++at;
        }
    }

    DemoPackages packages;
    std::optional<PackageServer> server;
    int servers = 0;
    int installers = 0;
};

TEST_F(InstallE2ETest, FullRunInstallsLaunchesAndEndsItselfThenASecondRunReusesTheCache) {
    serve();
    auto app = start_installer();
    ASSERT_TRUE(wait_for_line(log(), "Installation completed successfully", kStartTimeout))
        << app->err();
    // The installer ends itself, 2 s after "Complete", with status 0.
    const auto status = app->wait_for_exit(kExitTimeout);
    const auto ended =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(status) << "the installer did not end after the installation";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);

    const auto archive_url = package_server_url() + "/" + packages.archive.filename().string();
    const auto lines = read_lines(log());
    expect_in_order(lines, {
                               // the page starts the run
                               "] web: start_download_app_and_install",
                               "[INFO][korvel_downloader_lib] Starting Korvel Suite download "
                               "and installation",
                               "[INFO][korvel_downloader_lib] Download URL: " + archive_url,
                               "[INFO][korvel_downloader_lib] Version: 3.2.1",
                               "[INFO][korvel_downloader_lib] Created Korvel-Downloader cache "
                               "directory: " +
                                   cache_folder_under(home()).string(),
                               "[INFO][korvel_downloader_lib] Starting download process...",
                               "[INFO][korvel_downloader_lib] Download file path: ",
                               "[INFO][korvel_downloader_lib] Checking cache directory for old "
                               "version files to clean up...",
                               "[INFO][korvel_downloader_lib] ETag saved: ",
                               "[INFO][korvel_downloader_lib] Local file does not exist, need to "
                               "download",
                               "[INFO][korvel_downloader_lib] Starting new download",
                               "[INFO][korvel_downloader_lib] Created applications folder: " +
                                   installed_bundle().parent_path().string(),
                               "[INFO][korvel_downloader_lib] Installation completed, keeping "
                               "ZIP and ETag files for version management",
                               "[INFO][korvel_downloader_lib] Installation completed successfully",
                           });
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("[ERROR]"), std::string::npos) << l;
    }

    // The bundle is in the applications folder, whole.
    EXPECT_EQ(test::read_file(installed_bundle() / "Contents" / "Info.plist")
                      .find("<string>3.2.1</string>") != std::string::npos,
              true);
    const fs::path launcher = installed_bundle() / "Contents" / "MacOS" / "Korvel Suite";
    EXPECT_EQ(fs::status(launcher).permissions() & fs::perms::owner_exe, fs::perms::owner_exe);

    // `open` launched it, and the installer was still there 2 s later.
    const auto launched = launches(home());
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].target, installed_bundle().string());
    EXPECT_GE(ended - launched[0].at, 2.0);

    // The cache keeps the archive, byte for byte, and the server's ETag.
    const std::string etag = fixture::file_etag(packages.archive.string());
    const std::string bare_etag = etag.substr(1, etag.size() - 2);
    const auto archives = cached(".zip");
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0].filename().string(),
              "Korvel-Suite-3.2.1-" +
                  std::string(packages.archive.string().ends_with("arm64.zip") ? "arm64" : "x64") +
                  "-" + bare_etag.substr(0, 8) + ".zip");
    EXPECT_TRUE(test::read_file(archives[0]) == test::read_file(packages.archive));
    const auto tags = cached(".etag");
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(test::read_file(tags[0]), bare_etag);
    // Extraction folders do not outlive the run.
    EXPECT_EQ(cached("").size(), 0u);

    // A second run with the same cache installs from it without downloading.
    const std::size_t before = lines.size();
    auto again = start_installer();
    const auto second = again->wait_for_exit(kExitTimeout + kStartTimeout);
    ASSERT_TRUE(second) << again->err();
    EXPECT_TRUE(second->exited && second->code == 0) << second->code;
    const auto all = read_lines(log());
    const std::vector<std::string> second_run(all.begin() + static_cast<std::ptrdiff_t>(before),
                                              all.end());
    expect_in_order(second_run,
                    {
                        "Starting Korvel Suite download and installation",
                        "Found cached ETag: '" + bare_etag + "', server ETag: '" + bare_etag + "'",
                        "File is complete and up to date, skipping download",
                        "File is up to date, using cached version",
                        "Installation completed successfully",
                    });
    for (const auto& l : second_run) {
        EXPECT_EQ(l.find("Starting new download"), std::string::npos) << l;
        EXPECT_EQ(l.find("[ERROR]"), std::string::npos) << l;
    }
    EXPECT_EQ(launches(home()).size(), 2u);
    EXPECT_TRUE(fs::exists(installed_bundle() / "Contents" / "Info.plist"));
}

TEST_F(InstallE2ETest, WithTheServerDownTheErrorStaysOnScreenUntilTheWindowIsClosed) {
    ASSERT_FALSE(port_in_use(package_server_port()))
        << "something listens on the package server port " << package_server_port()
        << "; this test needs it closed";
    auto app = start_installer();

    // The run waits a minute for the network first (the installer may have
    // been opened before the Wi-Fi connected). Then the command wraps the
    // stage's own text: two prefixes, then curl's words.
    auto line = wait_for_line(log(), "[ERROR]", kStartTimeout + std::chrono::seconds(90));
    ASSERT_TRUE(line) << app->err();
    EXPECT_TRUE(std::regex_match(
        *line, std::regex(R"(\[[^\]]+\]\[[^\]]+\]\[ERROR\]\[korvel_downloader_lib\] )"
                          R"(Failed to fetch version info: Failed to fetch version info: )"
                          R"(.*127\.0\.0\.1.*)" +
                          std::to_string(package_server_port()) + ".*")))
        << *line;

    // The installer stays: the window is there and only a close ends it.
    ASSERT_TRUE(app->running()) << app->err();
    auto [status, took] = close_window(*app);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 0) << status->code;
    // "app-closing" goes to the page during a pause of 800 ms before the exit.
    EXPECT_GE(took, std::chrono::milliseconds(800));
    EXPECT_LT(took, std::chrono::seconds(20));

    const auto lines = read_lines(log());
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("[ERROR]") != std::string::npos; }),
        1);
    EXPECT_FALSE(fs::exists(installed_bundle()));
    EXPECT_TRUE(launches(home()).empty());
}

// The package server goes away for 20 s at about 30 % of a throttled
// download, refusing every connection (a router restart, a Wi-Fi switch),
// then comes back on the same port: far longer than the few seconds of
// resumes a run used to allow, and the run still installs, in the same run.
TEST_F(InstallE2ETest, PackageServerDownMidDownloadIsWaitedOutInTheSameRun) {
    const std::uint64_t size = fs::file_size(packages.archive);
    serve({.rate = std::max<std::uint64_t>(size / 8, 1),
           .stall_after = std::nullopt,
           .outage_after = size * 30 / 100,
           .outage_for_seconds = 20});
    auto app = start_installer();
    ASSERT_TRUE(eventually([&] { return server->outages() == 1; }, kStartTimeout)) << app->err();
    ASSERT_TRUE(wait_for_line(log(), "Installation completed successfully",
                              kStartTimeout + std::chrono::seconds(60)))
        << app->err();
    EXPECT_EQ(server->returns(), 1);

    const auto lines = read_lines(log());
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("[ERROR]"), std::string::npos) << l;
    }
    expect_in_order(lines, {
                               "[INFO][korvel_downloader_lib] Starting new download",
                               "[INFO][korvel_downloader_lib] Download interrupted (",
                               "[INFO][korvel_downloader_lib] Download interrupted (",
                               "[INFO][korvel_downloader_lib] Resuming download from byte ",
                               "[INFO][korvel_downloader_lib] Installation completed successfully",
                           });
    const auto archives = cached(".zip");
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_TRUE(test::read_file(archives[0]) == test::read_file(packages.archive));
    EXPECT_NE(test::read_file(installed_bundle() / "Contents" / "Info.plist")
                  .find("<string>3.2.1</string>"),
              std::string::npos);
    EXPECT_EQ(launches(home()).size(), 1u);
}

// The Mac sleeps mid-download: the installer is frozen (SIGSTOP) for longer
// than the gap that tells a sleep, while the server holds its connection
// silently (every GET goes quiet after 37.5 % more of the archive). On
// waking the run drops that connection and resumes at once, instead of
// waiting out the stall rule on it, and installs in the same run.
TEST_F(InstallE2ETest, InstallerFrozenMidDownloadResumesOnWakingInTheSameRun) {
    const std::uint64_t stall = stall_point(packages.archive);
    serve({.rate = 0, .stall_after = stall});
    auto app = start_installer();
    ASSERT_TRUE(eventually([&] { return cached_size() == stall; }, kStartTimeout)) << app->err();
    ASSERT_EQ(::kill(app->pid(), SIGSTOP), 0);
    // A failed check below must not leave a stopped installer behind.
    struct Wake {
        pid_t pid;
        ~Wake() { ::kill(pid, SIGCONT); }
    } wake{app->pid()};
    std::this_thread::sleep_for(std::chrono::seconds(15));
    ASSERT_EQ(::kill(app->pid(), SIGCONT), 0);

    // The resumed GET goes quiet again at 75 %; that one the stall rule
    // (30 s) ends, and the rest comes in a third GET.
    ASSERT_TRUE(wait_for_line(log(), "Installation completed successfully",
                              kStartTimeout + std::chrono::seconds(30)))
        << app->err();
    const auto lines = read_lines(log());
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("[ERROR]"), std::string::npos) << l;
    }
    expect_in_order(lines, {
                               "[INFO][korvel_downloader_lib] Starting new download",
                               " s: the Mac slept or the installer was stopped), resuming at once",
                               "[INFO][korvel_downloader_lib] Resuming download from byte " +
                                   std::to_string(stall),
                               "[INFO][korvel_downloader_lib] Installation completed successfully",
                           });
    const auto archives = cached(".zip");
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_TRUE(test::read_file(archives[0]) == test::read_file(packages.archive));
    EXPECT_NE(test::read_file(installed_bundle() / "Contents" / "Info.plist")
                  .find("<string>3.2.1</string>"),
              std::string::npos);
    EXPECT_EQ(launches(home()).size(), 1u);
}

TEST_F(InstallE2ETest, CloseDuringTheDownloadKeepsThePartialArchiveAndTheNextRunResumesIt) {
    const std::uint64_t stall = stall_point(packages.archive);
    serve({.rate = 0, .stall_after = stall});
    auto app = start_installer();
    ASSERT_TRUE(eventually([&] { return cached_size() == stall; }, kStartTimeout))
        << "the download did not reach byte " << stall << "; stderr:\n"
        << app->err();

    auto [status, took] = close_window(*app);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 0) << status->code;
    EXPECT_GE(took, std::chrono::milliseconds(800));
    EXPECT_LT(took, std::chrono::seconds(20));
    // What was downloaded stays; nothing was installed.
    EXPECT_EQ(cached_size(), stall);
    EXPECT_EQ(cached(".etag").size(), 1u);
    EXPECT_FALSE(fs::exists(installed_bundle()));
    EXPECT_TRUE(launches(home()).empty());

    // The server is back to normal; the next run picks up where this one
    // stopped and installs.
    serve();
    const std::size_t before = read_lines(log()).size();
    auto again = start_installer();
    const auto second = again->wait_for_exit(kExitTimeout + kStartTimeout);
    ASSERT_TRUE(second) << again->err();
    EXPECT_TRUE(second->exited && second->code == 0) << second->code;
    const auto all = read_lines(log());
    const std::vector<std::string> second_run(all.begin() + static_cast<std::ptrdiff_t>(before),
                                              all.end());
    expect_in_order(second_run,
                    {
                        "Same version, can resume partial download from " + std::to_string(stall),
                        "Resuming download from byte " + std::to_string(stall),
                        "Installation completed successfully",
                    });
    const auto archives = cached(".zip");
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_TRUE(test::read_file(archives[0]) == test::read_file(packages.archive))
        << "the resumed archive is not the served one";
    EXPECT_TRUE(fs::exists(installed_bundle() / "Contents" / "Info.plist"));
    EXPECT_EQ(launches(home()).size(), 1u);
}

TEST_F(InstallE2ETest, ChannelRequestsAreAnsweredAndLoggedWhileTheDownloadRuns) {
    serve({.rate = 0, .stall_after = stall_point(packages.archive)});
    auto app = start_installer();
    auto started =
        wait_for_line(log(), "Starting local server on http://127.0.0.1:", kStartTimeout);
    ASSERT_TRUE(started) << app->err();
    std::smatch port;
    ASSERT_TRUE(std::regex_search(*started, port, std::regex(R"(127\.0\.0\.1:(\d+)$)")))
        << *started;
    // The first free one of 10089 down to 10080 (others may run beside us).
    EXPECT_GE(std::stoi(port[1]), 10080);
    EXPECT_LE(std::stoi(port[1]), 10089);
    ASSERT_TRUE(
        eventually([&] { return cached_size() == stall_point(packages.archive); }, kStartTimeout));

    const auto body =
        capture({"curl", "-sS", "--fail", "--max-time", "20",
                 "http://127.0.0.1:" + port[1].str() + "/?channel=spring%20fair&web_id=w-42"});
    ASSERT_TRUE(body);
    EXPECT_EQ(*body,
              R"({"status":"success","message":"Added channel spring fair with web_id w-42"})");

    ASSERT_TRUE(wait_for_line(log(), "WEBID**", kStartTimeout));
    const auto lines = read_lines(log());
    expect_in_order(lines, {"[INFO][korvel_downloader_lib::server] CHANNEl**spring fair**",
                            "[INFO][korvel_downloader_lib::server] WEBID**w-42**"});
    // The download goes on undisturbed.
    EXPECT_TRUE(app->running());
    auto [status, took] = close_window(*app);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 0);
}

}  // namespace
}  // namespace korvel::e2e
