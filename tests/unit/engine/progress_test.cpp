#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/progress.hpp"
#include "support/test_support.hpp"

namespace korvel::engine {
namespace {

using test::LogCapture;
using test::RecordingSink;

TEST(ProgressRecordTest, JsonForm) {
    struct Case {
        ProgressRecord record;
        std::string json;
    };
    const Case cases[] = {
        {{ProgressStep::Downloading, 37.0f, "Downloading... 37%", std::nullopt},
         R"({"step":"Downloading","progress":37.0,"message":"Downloading... 37%","error":null})"},
        {{ProgressStep::Extracting, 0.0f, "Extracting ZIP...", std::nullopt},
         R"({"step":"Extracting","progress":0.0,"message":"Extracting ZIP...","error":null})"},
        {{ProgressStep::Copying, 50.0f, "正在安装应用...", std::nullopt},
         R"({"step":"Copying","progress":50.0,"message":"正在安装应用...","error":null})"},
        {{ProgressStep::Complete, 100.0f, "Installation completed", std::nullopt},
         R"({"step":"Complete","progress":100.0,"message":"Installation completed","error":null})"},
        {{ProgressStep::Downloading, 0.0f, "a \"quoted\" text", "a \"quoted\" text"},
         R"({"step":"Downloading","progress":0.0,"message":"a \"quoted\" text","error":"a \"quoted\" text"})"},
        {{ProgressStep::Downloading, std::numeric_limits<float>::quiet_NaN(), "x", std::nullopt},
         R"({"step":"Downloading","progress":null,"message":"x","error":null})"},
        {{ProgressStep::Downloading, std::numeric_limits<float>::infinity(), "x", std::nullopt},
         R"({"step":"Downloading","progress":null,"message":"x","error":null})"},
        // A system error text that is not UTF-8 still gives a record.
        {{ProgressStep::Downloading, 0.0f, "bad \xFF", std::nullopt},
         "{\"step\":\"Downloading\",\"progress\":0.0,\"message\":\"bad "
         "\xEF\xBF\xBD\",\"error\":null}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(c.record), c.json);
    }
}

TEST(ProgressRecordTest, EmitSendsProgressEventOrPassesTheChannelError) {
    RecordingSink sink;
    ASSERT_TRUE(
        emit_progress(sink, {ProgressStep::Downloading, 7.0f, "Downloading... 7%", std::nullopt}));
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].name, "progress");
    EXPECT_EQ(
        sink.events()[0].payload,
        R"({"step":"Downloading","progress":7.0,"message":"Downloading... 7%","error":null})");

    sink.fail_with("window closed");
    EXPECT_EQ(emit_progress(sink, {}).error(), "window closed");
}

TEST(ProgressRecordTest, ErrorRecordCarriesTheTextTwiceAtZero) {
    RecordingSink sink;
    ASSERT_TRUE(emit_error(sink, ProgressStep::Extracting, "解压失败: bad zip"));
    EXPECT_EQ(
        sink.payloads("progress"),
        std::vector<std::string>{
            R"({"step":"Extracting","progress":0.0,"message":"解压失败: bad zip","error":"解压失败: bad zip"})"});

    sink.fail_with("channel gone");
    EXPECT_EQ(emit_error(sink, ProgressStep::Downloading, "x").error(),
              "Failed to emit error: channel gone");
}

}  // namespace
}  // namespace korvel::engine
