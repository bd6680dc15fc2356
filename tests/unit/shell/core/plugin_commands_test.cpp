/*
 * Checks how JSON arguments sent by the page become dialog settings, a file filter string and log
 * records. The arguments may have any shape, so the tables mix well-formed calls with missing
 * fields, wrong types and a bare null. The dialog parsers answer these with defaults, whereas
 * write_page_log reports an error when the level is unusable. Log tests read back what was written
 * through a LogCapture made for each case.
 */
#include "shell/core/plugin_commands.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace korvel::shell {
namespace {

using nlohmann::json;

TEST(PluginCommandsTest, MessageDialogTakesTextOnlyAndFallsBackToTheProductName) {
    struct Case {
        const char* args;
        const char* title;
        const char* message;
    };
    const Case cases[]{
        {R"({"message":"Sure?","title":"Export"})", "Export", "Sure?"},
        {R"({"message":"Sure?"})", "柯韦下载器", "Sure?"},
        // window.alert(42) reaches us as text, but a hand-made call may not.
        {R"({"message":42,"title":null})", "柯韦下载器", ""},
        {R"({"title":""})", "", ""},
        {"null", "柯韦下载器", ""},
    };
    for (const auto& c : cases) {
        const auto parsed = message_dialog_args(json::parse(c.args), "柯韦下载器");
        EXPECT_EQ(parsed.title, c.title) << c.args;
        EXPECT_EQ(parsed.message, c.message) << c.args;
    }
}

// The path is split at its last slash: "logs/" gives the folder "logs" and an empty name, and a
// path without a slash is all name.
TEST(PluginCommandsTest, SaveDialogSplitsTheDefaultPathAndKeepsWellFormedFilters) {
    struct Case {
        const char* args;
        const char* folder;
        const char* name;
        std::vector<FileFilter> filters;
    };
    // A filter keeps its place when one of its fields is unusable: a missing name becomes empty,
    // and extensions given as plain text instead of a list become no extensions.
    const std::vector<Case> cases{
        {R"({"defaultPath":"/home/u/Desktop/korvel.log"})", "/home/u/Desktop", "korvel.log", {}},
        {R"({"defaultPath":"korvel.log"})", "", "korvel.log", {}},
        {R"({"defaultPath":"logs/"})", "logs", "", {}},
        {R"({"defaultPath":7})", "", "", {}},
        {"{}", "", "", {}},
        {R"({"filters":[{"name":"Log","extensions":["log","txt"]},{"name":"All"}]})",
         "",
         "",
         {{"Log", {"log", "txt"}}, {"All", {}}}},
        // Junk inside the list is passed over, the rest still counts.
        {R"({"filters":[3,{"extensions":["log",5,null]},{"name":"Text","extensions":"txt"}]})",
         "",
         "",
         {{"", {"log"}}, {"Text", {}}}},
        {R"({"filters":{"name":"Log"}})", "", "", {}},
    };
    for (const auto& c : cases) {
        const auto parsed = save_dialog_args(json::parse(c.args));
        EXPECT_EQ(parsed.folder, c.folder) << c.args;
        EXPECT_EQ(parsed.name, c.name) << c.args;
        EXPECT_EQ(parsed.filters, c.filters) << c.args;
    }
}

// Each filter gives a label and a pattern list split by "|", and filters are joined by "|" as
// well. Extensions log and txt become "*.log;*.txt", shown in the label and repeated as the
// pattern. No extensions, or no filters at all, means "*".
TEST(PluginCommandsTest, WildcardNamesEachFilterWithItsPatterns) {
    const std::vector<std::pair<std::vector<FileFilter>, std::string>> cases{
        {{}, "*"},
        {{{"Log", {"log"}}}, "Log (*.log)|*.log"},
        {{{"Log", {"log", "txt"}}, {"All", {}}}, "Log (*.log;*.txt)|*.log;*.txt|All (*)|*"},
    };
    for (const auto& [filters, wildcard] : cases) {
        EXPECT_EQ(wildcard_for(filters), wildcard);
    }
}

TEST(PluginCommandsTest, PageLogWritesAtItsLevelWithTheWebviewTarget) {
    struct Case {
        const char* args;
        logging::Level level;
        const char* target;
        const char* message;
    };
    // The location is appended to the target after a colon only when it is non-empty text. The
    // last row shows that a missing message is logged as empty and that file, line and keyValues
    // leave no trace in the checked fields.
    const Case cases[]{
        {R"({"level":3,"message":"web: start","location":"mountInstallerView@app://x/a.js:1:2"})",
         logging::Level::info, "webview:mountInstallerView@app://x/a.js:1:2", "web: start"},
        {R"({"level":4,"message":"careful"})", logging::Level::warn, "webview", "careful"},
        {R"({"level":5,"message":"broken","location":""})", logging::Level::error, "webview",
         "broken"},
        {R"({"level":3,"location":9,"file":"a.js","line":3,"keyValues":{"k":"v"}})",
         logging::Level::info, "webview", ""},
    };
    for (const auto& c : cases) {
        // A capture per case keeps earlier records out of the count below.
        test::LogCapture capture;
        ASSERT_TRUE(write_page_log(json::parse(c.args))) << c.args;
        const auto records = capture.records();
        // Must stop the test on failure, since the lines below index the first record.
        ASSERT_EQ(records.size(), 1u) << c.args;
        EXPECT_EQ(records[0].level, c.level) << c.args;
        EXPECT_EQ(records[0].target, c.target) << c.args;
        EXPECT_EQ(records[0].message, c.message) << c.args;
    }
}

// Success here means the level was valid, not that a record was kept.
TEST(PluginCommandsTest, PageLogAcceptsTraceAndDebugThatTheLogThenDrops) {
    for (const char* args : {R"({"level":1,"message":"t"})", R"({"level":2,"message":"d"})"}) {
        test::LogCapture capture;
        EXPECT_TRUE(write_page_log(json::parse(args))) << args;
        EXPECT_TRUE(capture.records().empty()) << args;
    }
}

TEST(PluginCommandsTest, PageLogRefusesALevelOutsideOneToFiveAndWritesNothing) {
    // 4294967299 is 2^32 + 3, so cutting it to 32 bits would give the valid level 3.
    // 18446744073709551615 is 2^64 - 1, which would turn into -1 as a signed number. 3.0 is
    // refused because JSON parsing makes it a floating-point value.
    const char* cases[]{
        R"({"message":"m"})",
        R"({"level":0,"message":"m"})",
        R"({"level":6,"message":"m"})",
        R"({"level":-3,"message":"m"})",
        R"({"level":"3","message":"m"})",
        R"({"level":3.0,"message":"m"})",
        R"({"level":null,"message":"m"})",
        // Whole numbers beyond int must not wrap round into range.
        R"({"level":4294967299,"message":"m"})",
        R"({"level":18446744073709551615,"message":"m"})",
        "null",
    };
    for (const char* args : cases) {
        test::LogCapture capture;
        const auto written = write_page_log(json::parse(args));
        // Stops on an unexpected success, because error() may only be read from a failed result.
        ASSERT_FALSE(written) << args;
        EXPECT_EQ(written.error(), "log level must be a number from 1 to 5") << args;
        EXPECT_TRUE(capture.records().empty()) << args;
    }
}

}  // namespace
}  // namespace korvel::shell
