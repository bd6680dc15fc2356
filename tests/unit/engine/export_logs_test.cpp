/*
 * Runs export_logs against real temporary folders and checks its returned value, the records it
 * logs and the files it leaves on disk. The fixture points HOME at a temporary folder and starts
 * logging there, so that there is a log to copy. A scripted dialog then stands in for the user:
 * export_logs asks it for a location, copies the log there and returns either a fixed success text
 * or an error. Captured records are compared as complete lists, so the capture has to be cleared
 * before each export whose records are checked.
 */
#include "engine/export_logs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lib/logging.hpp"
#include "support/test_support.hpp"

namespace korvel {
namespace {

using Strings = std::vector<std::string>;

// Answers the save dialog the way a user would, and remembers what it was
// asked to show.
class ScriptedDialog final : public DialogService {
  public:
    explicit ScriptedDialog(Result<std::optional<std::string>> answer)
        : answer_(std::move(answer)) {}
    Result<std::optional<std::string>> save_file(const SaveDialogRequest& request) override {
        requests.push_back(request);
        return answer_;
    }
    // Stays empty when export_logs gives up before asking, which is how tests prove that no dialog
    // was shown.
    std::vector<SaveDialogRequest> requests;

  private:
    // Holds one of three outcomes: a location, an empty optional for a cancelled dialog, or an
    // error for one that could not be shown. It is returned by copy, so a second call gets the
    // same answer.
    Result<std::optional<std::string>> answer_;
};

ScriptedDialog saves_to(const std::string& location) {
    return ScriptedDialog(std::optional<std::string>(location));
}
// Cancelling is a successful Result with nothing in it, which keeps it apart from a dialog that
// failed.
ScriptedDialog cancels() {
    return ScriptedDialog(std::optional<std::string>());
}

// Looks the user up by id instead of reading HOME, which the fixture has replaced. Gives an empty
// string when there is no entry.
std::string account_home() {
    const passwd* entry = getpwuid(getuid());
    return entry ? entry->pw_dir : "";
}

// Each test runs with its own home, its own log folder and a started logging
// facility, like the installer after start-up.
class ExportLogsTest : public ::testing::Test {
  protected:
    // The members, capture included, are built before this runs. Clearing the capture at the end
    // keeps the set-up record out of the lists that tests compare.
    void SetUp() override {
        const auto started = logging::init({log_dir, false});
        ASSERT_TRUE(started.has_value()) << started.error();
        logging::info(logging::kLibTarget, "Download URL: http://127.0.0.1/Korvel-Suite-1.0.zip");
        capture.clear();
    }

    Result<std::string> run(ScriptedDialog& dialog) { return export_logs(log_dir, dialog); }

    // These two records come before the check that the log file exists, so they are expected even
    // when it is missing. Only an unknown log folder stops the export earlier.
    Strings lines_before_export() const {
        return {"INFO Log directory: " + log_dir.string(),
                "INFO Looking for log file at: " + log_file.string()};
    }
    Strings with(Strings lines, const Strings& more) const {
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    }

    // Declaration order matters: the HOME override and log_dir read home, and log_file reads
    // log_dir. Destruction runs in reverse, so the override goes before the folder it names.
    test::TempDir home;
    test::TempDir elsewhere;
    const test::ScopedEnv home_env{"HOME", home.path().string()};
    const fs::path log_dir = logging::log_dir_for(home.path(), "com.korvel.installer");
    const fs::path log_file = log_dir / "korvel-installer.log";
    test::LogCapture capture;
};

TEST_F(ExportLogsTest, SavesACopyWhereTheUserChose) {
    struct Case {
        const char* name;
        std::string location;  // as the dialog answers
        fs::path expected_copy;
    };
    // A URL is turned into a path by dropping the scheme and an empty or localhost host, then
    // decoding escapes: "my%20log.log" must arrive on disk as "my log.log".
    const Case cases[] = {
        {"plain path", (elsewhere / "saved.log").string(), elsewhere / "saved.log"},
        {"file URL", "file://" + (elsewhere / "my%20log.log").string(), elsewhere / "my log.log"},
        {"file URL on localhost", "file://localhost" + (elsewhere / "b.log").string(),
         elsewhere / "b.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        auto dialog = saves_to(c.location);
        EXPECT_EQ(run(dialog), "export logs");

        ASSERT_EQ(dialog.requests.size(), 1u);
        EXPECT_EQ(dialog.requests[0].starting_folder, (home.path() / "Desktop").string());
        EXPECT_EQ(dialog.requests[0].proposed_name, "korvel-installer.log");
        EXPECT_EQ(dialog.requests[0].filter_name, "Save Log File");
        EXPECT_EQ(dialog.requests[0].filter_extension, "log");

        EXPECT_EQ(capture.lines(),
                  with(lines_before_export(), {"INFO Log file exported successfully"}));
        // The copy holds the log up to the moment of copying, this export's
        // own first lines included.
        const std::string copy = test::read_file(c.expected_copy);
        const std::string log = test::read_file(log_file);
        // An empty copy would also pass the prefix check below, so it is ruled out first. The log
        // itself is longer than the copy, because the success record is written after copying.
        ASSERT_FALSE(copy.empty());
        EXPECT_TRUE(log.starts_with(copy));
        EXPECT_TRUE(copy.ends_with(
            "][INFO][korvel_downloader_lib] Looking for log file at: " + log_file.string() + "\n"))
            << copy;
    }
}

// Two results that look contradictory are both intended: an ERROR record is written, yet the
// caller receives the normal success text.
TEST_F(ExportLogsTest, CancelIsLoggedAsErrorAndStillSucceeds) {
    auto dialog = cancels();
    EXPECT_EQ(run(dialog), "export logs");
    EXPECT_EQ(dialog.requests.size(), 1u);
    EXPECT_EQ(capture.lines(), with(lines_before_export(), {"ERROR Export cancelled"}));
}

TEST_F(ExportLogsTest, ExistingTargetIsReplacedWithContentAndPermissions) {
    const fs::path target = elsewhere / "korvel-installer.log";
    // Far longer than the few records in the log, so a copy that overwrote the start without
    // truncating would leave a run of 'o' at the end.
    test::write_file(target, std::string(100000, 'o'));
    // The target starts as 0600 and the log as 0644, so equal permissions afterwards can only come
    // from the copy.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(log_file, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);

    auto dialog = saves_to(target.string());
    EXPECT_EQ(run(dialog), "export logs");
    const std::string copy = test::read_file(target);
    EXPECT_TRUE(test::read_file(log_file).starts_with(copy));
    // Searches for eleven 'o' in a row, enough to tell old content from ordinary log text.
    EXPECT_EQ(copy.find('o' + std::string(10, 'o')), std::string::npos);
    EXPECT_EQ(fs::status(target).permissions(), fs::status(log_file).permissions());
}

TEST_F(ExportLogsTest, FailuresAreLoggedAndReturned) {
    struct Case {
        const char* name;
        // A function, because the location depends on folders that exist only once the test runs,
        // and some cases must first create an obstacle on disk.
        std::function<std::string(const fs::path& elsewhere, const fs::path& log_file)> location;
        std::string expected_prefix;
    };
    const Case cases[] = {
        {"folder that does not exist",
         [](const fs::path& dir, const fs::path&) { return (dir / "missing" / "x.log").string(); },
         "Failed to copy log file: No such file or directory"},
        {"folder that is a file",
         [](const fs::path& dir, const fs::path&) {
             test::write_file(dir / "plain", "x");
             return (dir / "plain" / "x.log").string();
         },
         "Failed to copy log file: Not a directory"},
        {"target is a folder",
         [](const fs::path& dir, const fs::path&) {
             fs::create_directory(dir / "folder.log");
             return (dir / "folder.log").string();
         },
         "Failed to copy log file: "},
        // Copying the log onto itself must not wipe it.
        {"target is the log itself",
         [](const fs::path&, const fs::path& log) { return log.string(); },
         "Failed to copy log file: "},
        {"web address",
         [](const fs::path&, const fs::path&) { return std::string("https://example.com/k.log"); },
         "Failed to get save_path directory: not a local file path: https://example.com/k.log"},
        {"file URL on another machine",
         [](const fs::path&, const fs::path&) { return std::string("file://server/share/k.log"); },
         "Failed to get save_path directory: not a local file path: file://server/share/k.log"},
        {"relative path", [](const fs::path&, const fs::path&) { return std::string("k.log"); },
         "Failed to get save_path directory: not a local file path: k.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        // The log grows during the run, so the later check asks only that the old content is still
        // its beginning. When the target is the log itself, this shows that it was not truncated.
        const std::string log_before = test::read_file(log_file);
        auto dialog = saves_to(c.location(elsewhere.path(), log_file));
        const auto result = run(dialog);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.expected_prefix)) << result.error();
        // Some cases expect only the bare 25-character prefix, so a longer message is required to
        // prove that a reason follows it.
        EXPECT_GT(result.error().size(), std::string_view("Failed to copy log file: ").size())
            << result.error();
        EXPECT_EQ(capture.lines(), with(lines_before_export(), {"ERROR " + result.error()}));
        EXPECT_TRUE(test::read_file(log_file).starts_with(log_before));
    }
}

TEST_F(ExportLogsTest, DialogFailureIsReported) {
    ScriptedDialog dialog(fail("no display"));
    EXPECT_EQ(run(dialog), fail("Failed to show save dialog: no display"));
    EXPECT_EQ(capture.lines(),
              with(lines_before_export(), {"ERROR Failed to show save dialog: no display"}));
}

TEST_F(ExportLogsTest, MissingLogFileListsTheFolderAndShowsNoDialog) {
    fs::remove(log_file);
    // One file and one folder, since the listing must name both kinds of entry.
    test::write_file(log_dir / "korvel-installer.log.old", "old");
    fs::create_directory(log_dir / "crash reports");
    auto dialog = saves_to((elsewhere / "x.log").string());

    EXPECT_EQ(run(dialog), fail("Log file not found at: " + log_file.string()));
    EXPECT_TRUE(dialog.requests.empty());
    auto lines = capture.lines();
    // Two opening records, one heading and two entries. The size must be certain before the
    // iterator arithmetic below.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(Strings(lines.begin(), lines.begin() + 3),
              with(lines_before_export(), {"INFO Files in log directory:"}));
    // Directory iteration has no guaranteed order, so the entries are sorted before they are
    // compared.
    Strings entries(lines.begin() + 3, lines.end());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (Strings{"INFO   - " + (log_dir / "crash reports").string(),
                                "INFO   - " + (log_dir / "korvel-installer.log.old").string()}));

    // A folder that cannot be listed adds nothing, and still no error record.
    capture.clear();
    fs::remove_all(log_dir);
    EXPECT_EQ(run(dialog), fail("Log file not found at: " + log_file.string()));
    EXPECT_EQ(capture.lines(), lines_before_export());
}

TEST_F(ExportLogsTest, LogFolderUnknown) {
    auto dialog = saves_to((elsewhere / "x.log").string());
    EXPECT_EQ(export_logs(fail("no home folder"), dialog),
              fail("Failed to get log dir: no home folder"));
    EXPECT_TRUE(dialog.requests.empty());
    EXPECT_EQ(capture.lines(), (Strings{"ERROR Failed to get log dir: no home folder"}));
}

TEST_F(ExportLogsTest, DesktopComesFromHomeOrTheAccountDatabase) {
    // Without an account entry, the two fallback cases would expect a bare relative "Desktop".
    ASSERT_FALSE(account_home().empty());
    struct Case {
        const char* name;
        std::optional<std::string> home_value;
        std::string expected_desktop;
    };
    const Case cases[] = {
        {"HOME set", elsewhere.path().string(), (elsewhere / "Desktop").string()},
        {"HOME unset", std::nullopt, (fs::path(account_home()) / "Desktop").string()},
        {"HOME empty", std::string(), (fs::path(account_home()) / "Desktop").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Overrides the fixture's HOME for this iteration only. The log folder does not move with
        // it, because its path was computed earlier and is passed in.
        const test::ScopedEnv env("HOME", c.home_value);
        auto dialog = cancels();
        EXPECT_EQ(run(dialog), "export logs");
        ASSERT_EQ(dialog.requests.size(), 1u);
        EXPECT_EQ(dialog.requests[0].starting_folder, c.expected_desktop);
    }
}

}  // namespace
}  // namespace korvel
