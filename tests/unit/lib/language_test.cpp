// The language probe with stand-ins for `defaults` on PATH.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "lib/language.hpp"
#include "support/test_support.hpp"

namespace korvel {
namespace {

using test::PathStandIns;

TEST(LanguageTest, ChineseExactlyWhenDefaultsPrintsZhAsText) {
    struct Case {
        const char* name;
        std::string script;  // nullptr-like empty = no `defaults` at all
        bool chinese;
    };
    const Case cases[] = {
        {"english then chinese", R"(printf '(\n    "en-US",\n    "zh-Hans-CN"\n)\n')", true},
        {"plain list", R"(printf 'en\nzh-Hans\n')", true},
        {"english only", R"(printf '(\n    en\n)\n')", false},
        {"upper case is not it", R"(printf 'ZH-HANS\n')", false},
        {"only on stderr", R"(printf 'zh-Hans\n' >&2; printf 'en\n')", false},
        {"exit status ignored", R"(printf 'zh\n'; exit 3)", true},
        {"not UTF-8", R"(printf 'zh-Hans \377\n')", false},
        {"missing", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PathStandIns stand_ins(/*keep_system_path=*/false);
        stand_ins.link("printf");
        if (!c.script.empty())
            stand_ins.add("defaults", c.script);
        EXPECT_EQ(is_chinese_system(), c.chinese);
        EXPECT_EQ(localized("Installation completed", "安装完成"),
                  c.chinese ? "安装完成" : "Installation completed");
    }
}

// A `defaults` that never answers costs the run its Chinese texts: it is
// asked once, and every later record is English without waiting out the
// deadline again. The memory lasts for the process, so the case runs in a
// child of its own.
TEST(LanguageDeathTest, AfterAHungProbeTheRunStopsAsking) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PathStandIns stand_ins;
    const auto calls = stand_ins.dir() / "calls";
    stand_ins.add("defaults",
                  "echo asked >> '" + calls.string() + "'; printf 'zh-Hans\\n'; exec sleep 60");
    EXPECT_EXIT(
        {
            int chinese = 0;
            for (int record = 0; record < 3; ++record)
                chinese += is_chinese_system(std::chrono::milliseconds(300)) ? 1 : 0;
            const std::string asked = test::read_file(calls);
            std::exit(chinese == 0 && asked == "asked\n" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LanguageTest, AsksDefaultsForTheGlobalLanguageListEveryTime) {
    PathStandIns stand_ins;
    const auto calls = stand_ins.dir() / "calls";
    const auto answer = stand_ins.dir() / "answer";
    stand_ins.add("defaults",
                  "echo \"$@\" >> '" + calls.string() + "'; cat '" + answer.string() + "'");

    test::write_file(answer, "en\n");
    EXPECT_FALSE(is_chinese_system());
    // The language changes during the run: the next message follows it.
    test::write_file(answer, "zh-Hant\n");
    EXPECT_TRUE(is_chinese_system());
    EXPECT_EQ(test::read_file(calls), "read -g AppleLanguages\nread -g AppleLanguages\n");
}

}  // namespace
}  // namespace korvel
