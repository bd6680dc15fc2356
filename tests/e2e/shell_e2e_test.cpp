// The installer as a user starts it: a real window under Xvfb, the page from
// the compiled-in asset table, commands over the bridge, and the close.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "fixture_server/fixture_server.hpp"
#include "harness.hpp"
#include "support/test_support.hpp"

namespace korvel::e2e {
namespace {

const std::string kTitle = "柯韦下载器";

using ShellE2ETest = WindowTest;

TEST_F(ShellE2ETest, PageLoadsCallsTheBridgeAndTheCloseEndsTheProcess) {
    Process app({installer_binary().string()}, installer_env(*x, home()), output("app"));

    // The page came from the asset table and reached the native side: its
    // log line is in the log file with the page's own target.
    const fs::path log = log_file_under(home());
    auto line = wait_for_line(log, "web: start_download_app_and_install", kStartTimeout);
    ASSERT_TRUE(line) << "no page line in the log; stderr:\n" << app.err();
    EXPECT_TRUE(std::regex_match(
        *line,
        std::regex(
            R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[webview(:[^\]]*)?\] web: start_download_app_and_install)")))
        << *line;

    // The window: titled, 900 x 640, centred, with fixed size hints.
    auto window = wait_for_window(*x, kTitle, kStartTimeout);
    ASSERT_TRUE(window);
    auto geometry = window_geometry(*x, *window);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 900);
    EXPECT_EQ(geometry->height, 640);
    EXPECT_EQ(geometry->x, (x->width() - 900) / 2);
    EXPECT_EQ(geometry->y, (x->height() - 640) / 2);
    auto hints = window_property(*x, *window, "WM_NORMAL_HINTS");
    ASSERT_TRUE(hints);
    EXPECT_NE(hints->find("minimum size: 900 by 640"), std::string::npos) << *hints;
    EXPECT_NE(hints->find("maximum size: 900 by 640"), std::string::npos) << *hints;
    auto icon = window_property(*x, *window, "_NET_WM_ICON");
    ASSERT_TRUE(icon);
    EXPECT_NE(icon->find("Icon (128 x 128)"), std::string::npos) << "the window has no icon";

    // Moving and focusing are window events too; only a close request ends
    // the installer.
    const std::map<std::string, std::optional<std::string>> display{{"DISPLAY", x->display()}};
    EXPECT_TRUE(capture({"xdotool", "windowmove", "--sync", *window, "20", "30"}, display));
    EXPECT_TRUE(capture({"xdotool", "windowfocus", "--sync", *window}, display));
    std::this_thread::sleep_for(300ms);  // let the events arrive; nothing is expected to happen
    ASSERT_TRUE(app.running()) << app.err();

    auto [status, took] = close_window(app, *window);
    ASSERT_TRUE(status) << "the installer did not end after the close request";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    // The close waits 800 ms for the page before it ends the process.
    EXPECT_GE(took, std::chrono::milliseconds(800));
    EXPECT_LT(took, std::chrono::seconds(20));
    // Every log line also went to standard output.
    EXPECT_NE(app.out().find(*line), std::string::npos) << app.out();
}

TEST_F(ShellE2ETest, BridgeDialogsAndCloseFromInsideTheWebView) {
    fs::create_directories(home() / "Desktop");  // where the export proposes to save
    // The probe's download call must come back with a failure. A package
    // server that answers the version document with an error status gives
    // one at once; with no server at all the run would first wait a minute
    // for the network to come up.
    fixture::Resource unavailable;
    unavailable.error_status = 503;
    fixture::ServerOptions on_its_port;
    on_its_port.port = package_server_port();
    fixture::FixtureServer server(on_its_port);
    server.set(std::string(fixture::kVersionTarget), unavailable);
    Process app({KORVEL_E2E_PROBE}, installer_env(*x, home()), output("probe"));
    const fs::path log = log_file_under(home());
    ASSERT_TRUE(wait_for_line(log, "probe: done", kStartTimeout)) << app.err();

    const std::vector<std::string> expected{"app name",
                                            "app version",
                                            "window title",
                                            "inner size",
                                            "set_title refused",
                                            "ungranted plugin refused",
                                            "open file url refused",
                                            "open ftp url refused",
                                            "unknown \"no_such_command\"",
                                            "unknown \"Download_App_And_Install\"",
                                            "unknown \"export_logs \"",
                                            "unknown \"GET_DEVICE_ID\"",
                                            "device id without ioreg",
                                            "download answers its failure",
                                            "log with location",
                                            "debug log accepted",
                                            "bad log level refused",
                                            "event round trip",
                                            "log records reach the page"};
    const auto lines = read_lines(log);
    for (const auto& name : expected) {
        const std::string ok = "[webview] probe: " + name + ": ok";
        const bool passed = std::any_of(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.ends_with(ok); });
        EXPECT_TRUE(passed) << name;
    }
    for (const auto& l : lines) {
        EXPECT_EQ(l.find(": FAIL"), std::string::npos) << l;
    }
    // The page's location becomes part of the target; debug lines never land.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.ends_with("[INFO][webview:probe.js:42] probe: located line");
    }));
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("probe: debug line") != std::string::npos;
    }));

    // The log export's native save dialog, driven like a user: cancelled
    // once (the call still resolves), then saved under the proposed name.
    // GTK's chooser is known by its role; it carries no title of the
    // program's (wxWidgets' default would be "Select a file").
    const auto save_dialog = [&] {
        return wait_for_window_with(*x, "WM_WINDOW_ROLE", "GtkFileChooserDialog", kStartTimeout);
    };
    auto dialog = save_dialog();
    ASSERT_TRUE(dialog) << "no save dialog";
    EXPECT_EQ(window_title(*x, *dialog), std::optional<std::string>(""));
    ASSERT_TRUE(press_key(*x, *dialog, "Escape"));
    auto first = wait_for_line(log, "probe: export 1 answered", kStartTimeout);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->ends_with(R"(probe: export 1 answered {"resolved":"export logs"})"))
        << *first;
    EXPECT_FALSE(fs::exists(home() / "Desktop" / "korvel-installer.log"));

    dialog = save_dialog();
    ASSERT_TRUE(dialog) << "no second save dialog";
    ASSERT_TRUE(press_key(*x, *dialog, "Return"));
    auto second = wait_for_line(log, "probe: export 2 answered", kStartTimeout);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->ends_with(R"(probe: export 2 answered {"resolved":"export logs"})"))
        << *second;
    const std::string copy = test::read_file(home() / "Desktop" / "korvel-installer.log");
    EXPECT_NE(copy.find("probe: export 1 answered"), std::string::npos);
    EXPECT_TRUE(test::read_file(log).starts_with(copy));

    // The page's confirm and alert are native dialogs titled with the
    // product's name.
    const std::vector<std::pair<std::string, std::string>> confirms{{"Return", "true"},
                                                                    {"Escape", "false"}};
    for (std::size_t i = 0; i < confirms.size(); ++i) {
        auto confirm = wait_for_window(*x, "KorvelInstaller", kStartTimeout);
        ASSERT_TRUE(confirm) << "no confirmation dialog " << i + 1;
        ASSERT_TRUE(press_key(*x, *confirm, confirms[i].first));
        const std::string answered = "probe: confirm " + std::to_string(i + 1) + " answered ";
        auto line = wait_for_line(log, answered, kStartTimeout);
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->ends_with(answered + confirms[i].second)) << *line;
    }
    ASSERT_TRUE(wait_for_line(log, "probe: alert shown", kStartTimeout));
    auto alert = wait_for_window(*x, "KorvelInstaller", kStartTimeout);
    ASSERT_TRUE(alert) << "no alert dialog";
    ASSERT_TRUE(press_key(*x, *alert, "Return"));
    EXPECT_TRUE(
        eventually([&] { return find_windows(*x, "KorvelInstaller").empty(); }, kStartTimeout));

    // The close: "app-closing" reaches the page while the native side waits.
    auto window = wait_for_window(*x, kTitle, kStartTimeout);
    ASSERT_TRUE(window);
    auto [status, took] = close_window(app, *window);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 0) << status->code;
    EXPECT_GE(took, std::chrono::milliseconds(800));
    const std::string console = app.out() + app.err();
    EXPECT_NE(console.find("probe: app-closing \"Application is closing...\""), std::string::npos)
        << console;
}

TEST_F(ShellE2ETest, StartUpStopsWhenTheLogFolderCannotBeMade) {
    // HOME is a file, so ~/Library/Logs/<identifier> cannot be created.
    const fs::path file_home = dir.path() / "not-a-folder";
    test::write_file(file_home, "x");
    auto env = installer_env(*x, file_home);
    // Without a display, reaching the window at all would end differently
    // (GTK's own complaint): this shows the failure comes first.
    env["DISPLAY"] = std::nullopt;
    Process app({installer_binary().string()}, env, output("no-log"));
    auto status = app.wait_for_exit(kExitTimeout);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_NE(status->code, 0);
    const std::string err = app.err();
    EXPECT_NE(err.find("Failed to create log folder"), std::string::npos) << err;
    EXPECT_NE(err.find(file_home.string()), std::string::npos) << err;
    EXPECT_EQ(err.find("GTK"), std::string::npos) << err;
    EXPECT_TRUE(find_windows(*x, kTitle).empty());
}

}  // namespace
}  // namespace korvel::e2e
