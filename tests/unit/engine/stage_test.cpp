#include <gtest/gtest.h>

#include "engine/cache.hpp"
#include "engine/stage.hpp"
#include "package_fixture.hpp"

namespace korvel::engine {
namespace {

using namespace korvel::engine::testing;

// A stage's failure reaches the log and the page only as the stage asks; the
// text always comes back for the command's answer.
TEST(SettleTest, ShowsWhatTheStageAsksFor) {
    using Lines = std::vector<std::string>;
    using Records = std::vector<Record>;
    struct Case {
        const char* name;
        StageFailure failure;
        std::optional<std::string> channel_error;
        Lines log;
        Records records;
    };
    const std::string text = "Failed to move app: denied";
    const Case cases[] = {
        {"reported",
         {ProgressStep::Copying, text, true, std::nullopt, std::nullopt},
         std::nullopt,
         {"ERROR " + text},
         {{"Copying", 0.0, text, text}}},
        {"English log line, shown text on the page",
         {ProgressStep::Downloading, "另一个安装程序正在运行", true,
          "Another installer is already running", std::nullopt},
         std::nullopt,
         {"ERROR Another installer is already running"},
         {{"Downloading", 0.0, "另一个安装程序正在运行", "另一个安装程序正在运行"}}},
        {"passed on",
         {ProgressStep::Extracting, text, false, std::nullopt, std::nullopt},
         std::nullopt,
         {},
         {}},
        {"passed on, leaving its own line",
         {ProgressStep::Downloading, "Failed to get file info: refused", false,
          "HEAD request failed: refused", std::nullopt},
         std::nullopt,
         {"ERROR HEAD request failed: refused"},
         {}},
        {"channel gone",
         {ProgressStep::Extracting, text, true, std::nullopt, std::nullopt},
         "window gone",
         {"ERROR " + text, "ERROR Failed to emit error: Failed to emit error: window gone"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingSink sink;
        sink.fail_with(c.channel_error);
        test::LogCapture log;
        EXPECT_EQ(settle(sink, c.failure), c.failure.text);
        EXPECT_EQ(log.lines(), c.log);
        for (const auto& record : log.records()) EXPECT_EQ(record.target, "korvel_downloader_lib");
        EXPECT_EQ(progress_records(sink), c.records);
    }
}

// The damaged archive and its tag go after the failure's own line, whether
// the failure is reported or only logged; other files of the cache stay.
TEST(SettleTest, DamagedArchiveGoesOnceTheFailureIsShown) {
    struct Case {
        const char* name;
        bool reported;
        std::optional<std::string> log_text;
        std::string first_line;
    };
    const Case cases[] = {
        {"reported", true, std::nullopt, "ERROR Failed to parse stderr: bad"},
        {"logged only", false, "Extract failed: bad", "ERROR Extract failed: bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir cache;
        const fs::path archive = cache / "Korvel-Suite-2.4.1-x64-0a1b2c3d.zip";
        const fs::path other = cache / "Korvel-Suite-2.4.1-arm64-0a1b2c3d.zip";
        test::write_file(archive, "damaged");
        test::write_file(etag_path(archive), "0a1b2c3d4e5f6a7b");
        test::write_file(other, "sound");
        test::RecordingSink sink;
        test::LogCapture log;

        settle(sink, StageFailure{ProgressStep::Extracting,
                                  c.reported ? "Failed to parse stderr: bad" : "解压失败: bad",
                                  c.reported, c.log_text, archive});

        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{
                      c.first_line,
                      "INFO Removed the damaged archive so the next run downloads it anew: " +
                          archive.string()}));
        EXPECT_FALSE(fs::exists(archive));
        EXPECT_FALSE(fs::exists(etag_path(archive)));
        EXPECT_TRUE(fs::exists(other));
    }
}

}  // namespace
}  // namespace korvel::engine
