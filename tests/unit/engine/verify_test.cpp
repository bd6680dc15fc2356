// The checks on an extracted bundle, on real folders with real links and a
// `codesign` stand-in on PATH that records how it was called.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/verify.hpp"
#include "package_fixture.hpp"

namespace korvel::engine {
namespace {

using namespace korvel::engine::testing;
using Links = std::vector<std::pair<std::string, std::string>>;  // path in the bundle → target

// Each case builds a fresh bundle in a temporary folder, plants its links and compares the whole
// refusal text, so the reported path, target and reason are pinned together. The verdict follows
// where a link resolves to, passing through other links on the way, and not a count of the ".." in
// its text.
TEST(BundleLinksTest, LinksAreJudgedByWhereTheyLead) {
    struct Case {
        const char* name;
        Links links;
        std::optional<std::string> refusal;  // nullopt = accepted
    };
    const std::string outside = "Failed to verify app: symbolic link ";
    // A relative target starts from the folder that holds the link. Contents/root -> ".." is
    // therefore the bundle itself and accepted, while "../../../../etc/passwd" in
    // Contents/Resources goes up to Contents, the bundle, the temporary folder and that folder's
    // parent. The absolute target has the same bundle name as the one under test, but that one
    // lies in the temporary folder, so the link still leads outside.
    const Case cases[] = {
        {"framework layout",
         {{"Contents/Frameworks/K.framework/Versions/Current", "A"},
          {"Contents/Frameworks/K.framework/K", "Versions/Current/K"},
          {"Contents/Frameworks/K.framework/Resources", "Versions/Current/Resources"}},
         std::nullopt},
        {"the bundle itself", {{"Contents/root", ".."}, {"self", "."}}, std::nullopt},
        {"dangling inside", {{"Contents/gone", "Resources/missing.png"}}, std::nullopt},
        // By its text "deep/../.." climbs out; through the link it lands on the bundle.
        {"climbing back from a deeper link",
         {{"deep", "Contents/MacOS"}, {"back", "deep/../.."}},
         std::nullopt},
        {"absolute to /etc",
         {{"Contents/Resources/conf", "/etc"}},
         outside + "Contents/Resources/conf -> /etc points outside the bundle"},
        {"absolute into the bundle",
         {{"Contents/abs", "/Applications/Korvel Suite.app"}},
         outside + "Contents/abs -> /Applications/Korvel Suite.app points outside the bundle"},
        {"climbing out",
         {{"Contents/Resources/up", "../../../../etc/passwd"}},
         outside + "Contents/Resources/up -> ../../../../etc/passwd points outside the bundle"},
        {"to a sibling of the bundle",
         {{"sibling", "../Other.app"}},
         outside + "sibling -> ../Other.app points outside the bundle"},
        // By its text "x/x/.." stays inside; each x is the bundle itself.
        {"climbing out through a link to itself",
         {{"x", "."}, {"y", "x/x/.."}},
         outside + "y -> x/x/.. points outside the bundle"},
        {"a loop",
         {{"Contents/loop", "Resources/../loop"}},
         outside + "Contents/loop -> Resources/../loop cannot be resolved (a loop)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir temp;
        const fs::path bundle = temp / "Korvel Suite.app";
        // A link's parent folder must exist before the link can be made, so the folders come
        // first.
        fs::create_directories(bundle / "Contents/MacOS");
        fs::create_directories(bundle / "Contents/Resources");
        fs::create_directories(bundle / "Contents/Frameworks/K.framework/Versions/A/Resources");
        test::write_file(bundle / "Contents/Frameworks/K.framework/Versions/A/K", "lib");
        // create_symlink takes the target first and stores it as plain text without needing it to
        // exist, which is what lets the dangling and looping cases be set up.
        for (const auto& [path, target] : c.links) fs::create_symlink(target, bundle / path);

        const auto checked = check_bundle_links(bundle);
        if (!c.refusal) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), *c.refusal);
        }
    }
}

TEST(BundleLinksTest, BundleThatIsALinkIsRefused) {
    test::TempDir temp;
    // The target is a real folder with Contents in it, so the refusal can only come from the
    // bundle path itself being a link.
    fs::create_directories(temp / "Real.app/Contents");
    fs::create_symlink(temp / "Real.app", temp / "Korvel Suite.app");
    EXPECT_EQ(check_bundle_links(temp / "Korvel Suite.app").error(),
              "Failed to verify app: Korvel Suite.app is a symbolic link, not a bundle");
}

TEST(ArchiveNamesTest, NamesThatClimbOutAreRefused) {
    struct Case {
        const char* name;
        std::string entry;  // replaces "zz/zzzz.txt" in the archive's bytes, same length
        bool refused;
    };
    // Every name here is 11 characters, like the one it replaces, because a zip stores name
    // lengths and offsets that would no longer fit otherwise. "zz/..zz.txt" must pass: its dots
    // are part of a longer name, not a ".." step.
    const Case cases[] = {
        {"ordinary", "zz/zzzz.txt", false},           {"dots inside a name", "zz/..zz.txt", false},
        {"parent first", "../evil.txt", true},        {"parent in the middle", "a/../../.tx", true},
        {"Windows separators", "..\\evil.txt", true}, {"absolute", "/etc/passwd", true},
    };
    // A byte in front makes unzip warn (status 1) and extract all the same.
    for (const std::string in_front : {"", "J"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + std::string(in_front.empty() ? "" : ", a byte in front"));
            test::TempDir temp;
            const fs::path archive = temp / "a.zip";
            make_zip(archive,
                     {{"Korvel Suite.app/Contents/Info.plist", "x"}, {"zz/zzzz.txt", "x"}});
            std::string bytes = test::read_file(archive);
            // The name stands in the archive twice, in the entry's own header and in the central
            // directory, so both copies are patched. The search resumes after the replacement; in
            // the ordinary case the replacement equals the searched text, and resuming at the same
            // place would never end.
            for (auto at = bytes.find("zz/zzzz.txt"); at != std::string::npos;
                 at = bytes.find("zz/zzzz.txt", at + c.entry.size()))
                bytes.replace(at, c.entry.size(), c.entry);
            test::write_file(archive, in_front + bytes);

            const auto checked = check_archive_names(archive);
            if (c.refused) {
                EXPECT_EQ(checked.error(),
                          "Failed to verify archive: unsafe entry name " + c.entry);
            } else {
                EXPECT_TRUE(checked) << checked.error();
            }
        }
    }
}

TEST(ArchiveNamesTest, ListingThatFailsIsARefusal) {
    test::TempDir temp;
    test::write_file(temp / "a.zip", "not a zip");
    const auto checked = check_archive_names(temp / "a.zip");
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with("Failed to verify archive: ")) << checked.error();
}

TEST(ArchiveNamesTest, HungListingIsARefusalNamingUnzip) {
    test::TempDir temp;
    test::PathStandIns stand_ins;
    stand_ins.add("unzip", "exec sleep 60");
    ProcessLimits limits;
    limits.deadline = std::chrono::milliseconds(300);
    // The 300 ms deadline appears in the text as 0.3 s. Comparing with fail(...) checks both that
    // the result is a failure and its exact words.
    EXPECT_EQ(check_archive_names(temp / "a.zip", limits),
              fail("Failed to verify archive: unzip did not finish within 0.3 s"));
}

class CodeSignatureTest : public ::testing::Test {
  protected:
    // A codesign that writes its arguments, one a line, then says and
    // exits as told.
    void codesign(const std::string& then) { add_codesign_stand_in(stand_ins, calls, then); }
    std::vector<std::string> arguments() const { return codesign_arguments(calls); }

    // Holds spaces and double quotes on purpose: the requirement has to reach codesign as one
    // argument, and a command line split by a shell would break it up.
    static constexpr const char* kRequirement =
        "anchor apple generic and certificate leaf[subject.OU] = \"K0RVE1TEAM\"";
    // Must stay above bundle and calls: members are initialised in order of declaration, and both
    // paths are built from root.
    test::TempDir root;
    fs::path bundle = root / "Korvel Suite.app";
    fs::path calls = root / "codesign-calls.txt";
    test::PathStandIns stand_ins;
    test::LogCapture logs;
};

TEST_F(CodeSignatureTest, TheRequirementIsPassedAsItsText) {
    codesign("exit 0");
    ASSERT_TRUE(check_code_signature(kRequirement, bundle));
    // The "=" after -R tells codesign that requirement text follows; without it the argument would
    // be taken for the name of a file.
    EXPECT_EQ(arguments(),
              (std::vector<std::string>{"--verify", "--deep", "--strict",
                                        std::string("-R=") + kRequirement, bundle.string()}));
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"INFO Code signature verified: Korvel Suite.app"});
}

TEST_F(CodeSignatureTest, RejectionAndMissingToolFail) {
    struct Case {
        const char* name;
        std::optional<std::string> script;  // nullopt = no codesign on PATH
        std::string failure;
    };
    // In these scripts $5 is the fifth argument, the bundle path, after --verify, --deep, --strict
    // and -R=. What the tool writes to stderr becomes the reason, without its line break; when it
    // writes nothing, the exit status or the signal is named instead. "kill -9 $$" makes the
    // script's shell kill itself.
    const Case cases[] = {
        {"rejected", "echo \"$5: code object is not signed at all\" >&2; exit 1",
         "Failed to verify code signature: " + bundle.string() +
             ": code object is not signed at all"},
        {"requirement not met", "echo 'test-requirement: code failed to satisfy' >&2; exit 3",
         "Failed to verify code signature: test-requirement: code failed to satisfy"},
        {"silent failure", "exit 1",
         "Failed to verify code signature: codesign exited with status 1"},
        {"killed", "kill -9 $$",
         "Failed to verify code signature: codesign was killed by a signal"},
        {"not installed", std::nullopt,
         "Failed to verify code signature: cannot run codesign: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one iteration only, so a PATH without codesign cannot leak into another case.
        // It is needed because the fixture's own stand_ins still holds the script written for the
        // case before.
        std::optional<test::PathStandIns> bare;
        if (c.script) {
            codesign(*c.script);
        } else {
            bare.emplace(false);
        }
        EXPECT_EQ(check_code_signature(kRequirement, bundle).error(), c.failure);
    }
    // The check logs nothing when it fails; the reason travels only in the returned error.
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(CodeSignatureTest, EmptyRequirementSkipsTheCheckWithOneLine) {
    // This codesign would fail if it ran, so success together with a missing calls file shows that
    // it was not started.
    codesign("exit 1");
    EXPECT_TRUE(check_code_signature("", bundle));
    EXPECT_FALSE(fs::exists(calls));
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{
                  "INFO Code signature check skipped: this build names no signing requirement"});
}

}  // namespace
}  // namespace korvel::engine
