// The whole run with Korvel Suite still open from an earlier install: the
// real installer in a real window under Xvfb, the demo package server on the
// compiled-in port, and a real program running from inside the installed
// bundle, as the user's open app.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "harness.hpp"
#include "install_support.hpp"
#include "support/test_support.hpp"

namespace korvel::e2e {
namespace {

class RunningAppE2ETest : public WindowTest {
  protected:
    fs::path log() const { return log_file_under(home()); }
    fs::path bundle() const { return home() / "Applications" / "Korvel Suite.app"; }
    fs::path program() const { return bundle() / "Contents" / "MacOS" / "Korvel Suite"; }

    void on_failure() override { std::cerr << "installer log:\n" << test::read_file(log()); }

    // An earlier version in the applications folder. Its program is a real
    // binary (the system's `sleep`): the demo's launcher is a script, whose
    // process the system reports as running its interpreter.
    void install_old_version() {
        fs::create_directories(program().parent_path());
        test::write_file(bundle() / "Contents" / "Info.plist",
                         "<plist><dict><key>CFBundleShortVersionString</key>"
                         "<string>3.0.0</string></dict></plist>\n");
        fs::copy_file(fs::canonical("/bin/sleep"), program());
        fs::permissions(program(), fs::perms::add_perms | fs::perms::owner_exe);
    }
};

// The open app holds the update: the status asks the user to quit it and the
// old bundle stays as it is. Once the user quits, the new version goes in
// and is launched, in the same run, which ends with status 0.
TEST_F(RunningAppE2ETest, AnOpenSuiteIsAskedToQuitThenTheNewVersionIsInstalledAndLaunched) {
    const DemoPackages packages = demo_packages();
    install_old_version();
    const std::string old_plist = test::read_file(bundle() / "Contents" / "Info.plist");
    Process suite({program().string(), "600"}, {}, output("suite"));
    ASSERT_TRUE(eventually(
        [&] {
            char target[4096] = {};
            const std::string link = "/proc/" + std::to_string(suite.pid()) + "/exe";
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            return n > 0 && std::string(target, static_cast<std::size_t>(n)) == program().string();
        },
        kStartTimeout))
        << "the old version's program did not start";

    PackageServer server(packages, {}, output("server"));
    Process app({installer_binary().string()}, run_env(*x, home()), output("installer"));

    const auto waiting =
        wait_for_line(log(), "Waiting for Korvel Suite to quit before replacing it", kStartTimeout);
    ASSERT_TRUE(waiting) << app.err();
    EXPECT_NE(waiting->find("pid " + std::to_string(suite.pid()) + " (" + program().string() + ")"),
              std::string::npos)
        << *waiting;
    // Still waiting a few checks later: nothing replaced, nothing launched.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(app.running()) << app.err();
    EXPECT_EQ(test::read_file(bundle() / "Contents" / "Info.plist"), old_plist);
    EXPECT_TRUE(fs::exists(program()));
    EXPECT_TRUE(launches(home()).empty());
    for (const auto& l : read_lines(log())) {
        EXPECT_EQ(l.find("Installation completed"), std::string::npos) << l;
    }
    std::vector<std::string> hidden;
    for (const auto& e : fs::directory_iterator(bundle().parent_path())) {
        if (e.path().filename().string().starts_with("."))
            hidden.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(hidden.empty()) << hidden.front();

    // The user quits the app.
    ::kill(suite.pid(), SIGTERM);
    ASSERT_TRUE(suite.wait_for_exit(kExitTimeout));
    const auto quit_at =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    const auto status = app.wait_for_exit(kStartTimeout + kExitTimeout);
    ASSERT_TRUE(status) << "the installer did not end after the app was quit";
    EXPECT_TRUE(status->exited && status->code == 0) << status->code;
    const auto lines = read_lines(log());
    const auto find = [&](const std::string& needle) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(needle) != std::string::npos;
        });
    };
    const auto has_quit = find("Korvel Suite has quit, going on with the installation");
    ASSERT_NE(has_quit, lines.end());
    EXPECT_LT(find("to quit before replacing it"), has_quit);
    EXPECT_LT(has_quit, find("Installation completed successfully"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("to quit before replacing it") != std::string::npos;
                            }),
              1);
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("[ERROR]"), std::string::npos) << l;
    }

    // The new version is in place, whole, and it is what `open` launched,
    // after the old one had ended.
    EXPECT_NE(test::read_file(bundle() / "Contents" / "Info.plist").find("<string>3.2.1</string>"),
              std::string::npos);
    const auto launched = launches(home());
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].target, bundle().string());
    EXPECT_GE(launched[0].at, quit_at - 1.0);
}

}  // namespace
}  // namespace korvel::e2e
