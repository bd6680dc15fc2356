/*
 * Checks how get_device_id finds the machine's ID in the output of ioreg, and what it returns and
 * logs when it can't. The tests put a shell script named ioreg on the PATH, so the real lookup and
 * process start run while the test controls the output, exit status and timing. Failures are
 * compared twice, as the returned error and as an ERROR log line with the same text.
 */
#include "engine/device_id.hpp"

#include <gtest/gtest.h>

#include "lib/logging.hpp"
#include "support/test_support.hpp"

namespace korvel {
namespace {

using Strings = std::vector<std::string>;

const std::string kNoMatch =
    "Failed to get device ID: No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` "
    "command.";

// What ioreg prints around the property on a real Mac, trimmed down.
const std::string kHeader =
    "+-o MacBookPro18,3  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, "
    "active, busy 0 (0 "
    "ms), retain 37>\n"
    "    {\n"
    "      \"IOPlatformSerialNumber\" = \"C02ZK1XYMD6T\"\n";
const std::string kFooter =
    "      \"IOPolledInterface\" = \"AppleARMWatchdogTimerHibernateHandler is not serializable\"\n"
    "    }\n";

// An ioreg stand-in that prints `out` (exact bytes) on stdout, `err` on
// stderr, exits with `status` and notes its arguments.
class IoregStandIn {
  public:
    // The output goes through files that the script prints with cat, so quotes, invalid bytes and
    // a missing final line feed need no shell escaping. Only the file paths enter the script text,
    // within single quotes, so a path must not contain one itself.
    void install(const std::string& out, const std::string& err = "", int status = 0) {
        test::write_file(files_ / "out", out);
        test::write_file(files_ / "err", err);
        stand_ins_.add("ioreg", "printf '%s\\n' \"$@\" > '" + (files_ / "args").string() +
                                    "'\ncat '" + (files_ / "out").string() + "'\ncat '" +
                                    (files_ / "err").string() + "' >&2\nexit " +
                                    std::to_string(status));
    }
    // Holds one argument per line, from the latest run only, because the script's > truncates the
    // file each time.
    std::string arguments() const { return test::read_file(files_ / "args"); }

  private:
    // Declared before stand_ins_ so that it is destroyed after it: the script refers to files in
    // this folder.
    test::TempDir files_;
    test::PathStandIns stand_ins_;
};

TEST(DeviceIdTest, ReadsTheValueOfTheFirstMatchingLine) {
    struct Case {
        const char* name;
        std::string output;
        std::string expected;
    };
    // Two of the literals are split before CD because a \x escape takes in every hex digit that
    // follows, and C and D are hex digits. The trimming cases strip quotes and white space in any
    // mix, but only at the ends: "A "B" C" loses its outer quotes and keeps the inner ones.
    const Case cases[] = {
        {"quoted value",
         kHeader + "      \"IOPlatformUUID\" = \"6F3A2B1C-0D4E-5F60-A1B2-C3D4E5F60718\"\n" +
             kFooter,
         "6F3A2B1C-0D4E-5F60-A1B2-C3D4E5F60718"},
        {"first of two matches",
         kHeader + "  \"IOPlatformUUID\" = \"FIRST-ONE\"\n  \"IOPlatformUUID\" = \"SECOND-ONE\"\n" +
             kFooter,
         "FIRST-ONE"},
        {"text after the last =", "  \"IOPlatformUUID\" = \"ab=cd\"\n", "cd"},
        {"no = takes the whole line", "   \"IOPlatformUUID\"  \n", "IOPlatformUUID"},
        {"key anywhere in the line", "x-IOPlatformUUID-y = 1234\n", "1234"},
        {"empty value", kHeader + "      \"IOPlatformUUID\" = \"\"\n" + kFooter, ""},
        {"only quotes and blanks", "\"IOPlatformUUID\" = \" \" \" \n", ""},
        {"inner blanks and quotes stay", "\"IOPlatformUUID\" = \"A \"B\" C\"\n", "A \"B\" C"},
        {"unicode white space and quotes mixed at the ends",
         "\"IOPlatformUUID\" =\xE3\x80\x80\"\xC2\xA0 UUID-1\t\"\r\xE2\x80\xA8\n", "UUID-1"},
        {"last line without a line feed", "\"IOPlatformUUID\" = \"TAIL\"", "TAIL"},
        {"invalid bytes inside the value become U+FFFD",
         "\"IOPlatformUUID\" = \"AB\xFF\xFE"
         "CD\"\n",
         "AB\xEF\xBF\xBD\xEF\xBF\xBD"
         "CD"},
        {"invalid byte at the value's end stays", "\"IOPlatformUUID\" = \"AB\xC3\"\n",
         "AB\xEF\xBF\xBD"},
        {"invalid bytes elsewhere do not matter", "\xFF\xFE junk\n\"IOPlatformUUID\" = \"OK\"\n",
         "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IoregStandIn ioreg;
        ioreg.install(c.output);
        test::LogCapture capture;
        EXPECT_EQ(get_device_id(), c.expected);
        // The line feeds prove that three separate arguments were passed, not one string with
        // blanks.
        EXPECT_EQ(ioreg.arguments(), "-rd1\n-c\nIOPlatformExpertDevice\n");
        // An empty value counts as success too, so even those cases must log nothing.
        EXPECT_TRUE(capture.lines().empty());
    }
}

TEST(DeviceIdTest, ExitStatusAndStderrAreIgnored) {
    IoregStandIn ioreg;
    ioreg.install("\"IOPlatformUUID\" = \"STILL-READ\"\n", "ioreg: something odd\n", 3);
    EXPECT_EQ(get_device_id(), "STILL-READ");
}

// Two calls that both give ONE could come from a stored result; only the change to TWO shows that
// ioreg runs anew.
TEST(DeviceIdTest, EveryCallRunsIoregAgain) {
    IoregStandIn ioreg;
    ioreg.install("\"IOPlatformUUID\" = \"ONE\"\n");
    EXPECT_EQ(get_device_id(), "ONE");
    EXPECT_EQ(get_device_id(), "ONE");
    ioreg.install("\"IOPlatformUUID\" = \"TWO\"\n");
    EXPECT_EQ(get_device_id(), "TWO");
}

TEST(DeviceIdTest, NoMatchingLine) {
    struct Case {
        const char* name;
        std::string out;
        std::string err;
        int status;
    };
    // The third case exits with 1 and has the key on stderr, yet expects the same message as empty
    // output with status 0.
    const Case cases[] = {
        {"other properties only", kHeader + kFooter, "", 0},
        {"nothing at all", "", "", 0},
        {"key only on stderr", "", "\"IOPlatformUUID\" = \"X\"\n", 1},
        {"different case", "\"ioplatformuuid\" = \"X\"\n", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IoregStandIn ioreg;
        ioreg.install(c.out, c.err, c.status);
        test::LogCapture capture;
        EXPECT_EQ(get_device_id(), fail(kNoMatch));
        // ASSERT, not EXPECT, because the next check indexes the first record.
        ASSERT_EQ(capture.records().size(), 1u);
        EXPECT_EQ(capture.records()[0].target, logging::kLibTarget);
        EXPECT_EQ(capture.lines(), Strings{"ERROR " + kNoMatch});
    }
}

TEST(DeviceIdTest, HungIoregIsNamed) {
    test::PathStandIns stand_ins;
    // A matching line is printed before the hang, so the test also shows that a timeout wins over
    // output already received. With exec, sleep takes the shell's place and no child is left
    // holding the pipe when the process is killed.
    stand_ins.add("ioreg", "printf '\"IOPlatformUUID\" = \"X\"\\n'; exec sleep 60");
    test::LogCapture capture;
    const std::string expected = "Failed to get device ID: ioreg did not finish within 0.3 s";
    // The limit of 300 ms appears in the message as 0.3 s.
    EXPECT_EQ(get_device_id(std::chrono::milliseconds(300)), fail(expected));
    EXPECT_EQ(capture.lines(), Strings{"ERROR " + expected});
}

TEST(DeviceIdTest, IoregCannotBeStarted) {
    struct Case {
        const char* name;
        bool not_executable;
        std::string system_text;
    };
    for (const Case& c : {Case{"missing", false, "No such file or directory"},
                          Case{"not executable", true, "Permission denied"}}) {
        SCOPED_TRACE(c.name);
        // Without the system path, a Mac's own ioreg cannot be found in place of the missing one.
        test::PathStandIns only_these(/*keep_system_path=*/false);
        if (c.not_executable) {
            // The script would print a valid ID if it ran, so a wrongly started file shows up as a
            // result of X instead of the error.
            test::write_file(only_these.dir() / "ioreg",
                             "#!/bin/sh\necho '\"IOPlatformUUID\" = \"X\"'\n");
        }
        test::LogCapture capture;
        const std::string expected = "Failed to get device ID: " + c.system_text;
        EXPECT_EQ(get_device_id(), fail(expected));
        EXPECT_EQ(capture.lines(), Strings{"ERROR " + expected});
    }
}

}  // namespace
}  // namespace korvel
