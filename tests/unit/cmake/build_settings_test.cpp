// The release preset refuses to configure unless every setting that keeps
// downloaded code verified is right. Runs the real cmake on this source tree.

#include <gtest/gtest.h>

#include <map>

#include "lib/process.hpp"
#include "support/test_support.hpp"

namespace korvel {
namespace {

using Values = std::map<std::string, std::string>;

// What a release must pass beyond the preset; each case spoils one of them.
const Values kGood = {
    {"KORVEL_CODESIGN_REQUIREMENT",
     "anchor apple generic and certificate leaf[subject.OU] = \"K0RVE1TEAM\""},
    {"KORVEL_USER_AGENT_KEY", "ReleaseKeyReleaseKeyReleaseKeyRe"},
    {"KORVEL_PACKAGE_SERVER_URL", "https://download.korvel.example"},
    {"KORVEL_ALLOW_LOOPBACK_HTTP", "OFF"},
    {"KORVEL_CA_BUNDLE", ""},
};

TEST(ReleasePresetTest, RefusesSettingsThatWeakenVerification) {
    struct Case {
        const char* name;
        Values change;
        std::string refusal;  // empty = configures
    };
    const Case cases[] = {
        {"no signing requirement",
         {{"KORVEL_CODESIGN_REQUIREMENT", ""}},
         "A release build needs KORVEL_CODESIGN_REQUIREMENT"},
        {"plain http server",
         {{"KORVEL_PACKAGE_SERVER_URL", "http://download.korvel.example"}},
         "A release build needs an https KORVEL_PACKAGE_SERVER_URL"},
        {"loopback http allowed",
         {{"KORVEL_ALLOW_LOOPBACK_HTTP", "ON"}},
         "A release build must leave KORVEL_ALLOW_LOOPBACK_HTTP off"},
        {"extra CA bundle",
         {{"KORVEL_CA_BUNDLE", "/tmp/test-ca.pem"}},
         "A release build must leave KORVEL_CA_BUNDLE empty"},
        {"development key",
         {{"KORVEL_USER_AGENT_KEY", "DevelopmentKeyNotForReleaseBuild"}},
         "A release build needs the real KORVEL_USER_AGENT_KEY"},
        {"all set", {}, ""},
    };
    // One build folder for all cases: cmake keeps the compiler checks, and
    // every case passes every value anew.
    test::TempDir build;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Values values = kGood;
        for (const auto& [name, value] : c.change) values[name] = value;
        std::vector<std::string> args = {"-S",
                                         test::source_dir().string(),
                                         "--preset",
                                         "release",
                                         "-B",
                                         build.path().string(),
                                         "-DKORVEL_BUILD_SHELL=OFF"};
        for (const auto& [name, value] : values) args.push_back("-D" + name + "=" + value);

        const auto configured = run_process("cmake", args);
        ASSERT_TRUE(configured) << configured.error();
        if (c.refusal.empty()) {
            ASSERT_TRUE(configured->success()) << configured->err;
            // The requirement's quotes survive into the program as they were given.
            const auto source = build / "check.cpp";
            test::write_file(source,
                             "#include <korvel/build_settings.hpp>\n#include <string_view>\n"
                             "static_assert(std::string_view(korvel::build::kCodesignRequirement) "
                             "== R\"(" +
                                 values.at("KORVEL_CODESIGN_REQUIREMENT") + ")\");\n");
            const auto compiled =
                run_process("c++", {"-std=c++23", "-fsyntax-only", "-I",
                                    (build / "generated").string(), source.string()});
            ASSERT_TRUE(compiled) << compiled.error();
            EXPECT_TRUE(compiled->success()) << compiled->err;
        } else {
            EXPECT_FALSE(configured->success());
            EXPECT_NE(configured->err.find(c.refusal), std::string::npos) << configured->err;
        }
    }
}

}  // namespace
}  // namespace korvel
