#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "engine/http.hpp"
#include "engine/stage.hpp"
#include "engine/user_agent.hpp"
#include "engine/version_info.hpp"
#include "fixture_server/fixture_server.hpp"
#include "lib/utf8.hpp"
#include "support/test_support.hpp"

namespace korvel::engine {
namespace {

using test::LogCapture;
using test::PathStandIns;
using test::RecordingSink;

// The two forms a record may take: an object with named keys, and below it an array whose six
// values stand in the fixed order OS, stVer, stUrl, exVer, exUrl, exPercent. The array's
// 4294967295 is the largest unsigned 32-bit number, so it also tests the upper bound.
constexpr const char* kArmRecord =
    R"({"OS":"korvel-suite-macos-arm64","stVer":"2.4.0","stUrl":"https://h/st-arm64.zip",)"
    R"("exVer":"2.4.1","exUrl":"https://h/Korvel-arm64.zip","exPercent":50})";
constexpr const char* kX64Array =
    R"(["korvel-suite-macos-x64","2.4.0","https://h/st-x64.zip","2.4.1","https://h/Korvel-x64.zip",4294967295])";

// Both arguments go in as raw JSON text. That lets a case put a quoted string, null or the
// malformed 01 where the number belongs; extra has to bring its own leading comma.
std::string record_with(const std::string& percent, const std::string& extra = "") {
    return R"({"OS":"k","stVer":"1","stUrl":"u1","exVer":"2","exUrl":"u2","exPercent":)" + percent +
           extra + "}";
}

TEST(VersionDocumentTest, AcceptsTheStrictFormOnly) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> error;  // nullopt = accepted
    };
    // Unknown keys are skipped with whatever they contain, so the "OS" and "exPercent" nested
    // inside notes and x count neither as duplicates nor as the fields. exPercent is judged by how
    // it is written: 5e1 equals 50 and is still refused. Messages count records from 1, and a
    // seventh array value is reported as "more" without a total.
    const Case cases[] = {
        {"empty array", "[]", std::nullopt},
        {"whitespace around", " \n[ ]\r\n\t ", std::nullopt},
        {"object record", std::string("[") + kArmRecord + "]", std::nullopt},
        {"array record", std::string("[") + kX64Array + "]", std::nullopt},
        {"both forms", std::string("[") + kX64Array + "," + kArmRecord + "]", std::nullopt},
        {"keys in any order",
         R"([{"exPercent":0,"exUrl":"b","exVer":"a","stUrl":"s","stVer":"t","OS":"k"}])",
         std::nullopt},
        {"extra keys of every kind",
         "[" +
             record_with(
                 "1",
                 R"(,"notes":{"en":["a",{"b":null}],"OS":1},"flag":true,"n":-2.5e3,"l":[[]])") +
             "]",
         std::nullopt},
        {"extra key before the fields",
         R"([{"x":{"exPercent":"no"},"OS":"k","stVer":"1","stUrl":"u1",)"
         R"("exVer":"2","exUrl":"u2","exPercent":3}])",
         std::nullopt},
        {"escapes decoded", R"([["k\u00e9","1","u1","2","u\/2",0]])", std::nullopt},

        {"object instead of array", kArmRecord,
         "expected an array of version records, found an object"},
        {"string document", R"("[]")", "expected an array of version records, found a string"},
        {"element not a record", R"([1])",
         "record 1: expected an object or an array, found a number"},
        {"missing key", R"([{"OS":"k","stVer":"1","exVer":"2","exUrl":"u2","exPercent":5}])",
         "record 1: missing field `stUrl`"},
        {"key case matters",
         R"([{"os":"k","stVer":"1","stUrl":"u","exVer":"2","exUrl":"u2","exPercent":5}])",
         "record 1: missing field `OS`"},
        {"duplicate key", "[" + record_with("1", R"(,"OS":"other")") + "]",
         "record 1: duplicate field `OS`"},
        {"exPercent as string", "[" + record_with(R"("50")") + "]",
         "record 1: field `exPercent` must be an integer from 0 to 4294967295, found a string"},
        {"exPercent with fraction", "[" + record_with("50.5") + "]",
         "record 1: field `exPercent` must be an integer from 0 to 4294967295, found the number "
         "50.5"},
        {"exPercent with exponent", "[" + record_with("5e1") + "]",
         "record 1: field `exPercent` must be an integer from 0 to 4294967295, found the number "
         "5e1"},
        {"exPercent negative", "[" + record_with("-1") + "]",
         "record 1: field `exPercent` must be an integer from 0 to 4294967295, found the negative "
         "number -1"},
        {"exPercent above 32 bits", "[" + record_with("4294967296") + "]",
         "record 1: field `exPercent` must be an integer from 0 to 4294967295, found the number "
         "4294967296"},
        {"exPercent null", "[" + record_with("null") + "]",
         "record 1: field `exPercent` must be an integer from 0 to 4294967295, found null"},
        {"text field as number", R"([[1,"1","u1","2","u2",0]])",
         "record 1: field `OS` must be a string, found a number"},
        {"text field as object",
         R"([{"OS":{},"stVer":"1","stUrl":"u","exVer":"2","exUrl":"u2","exPercent":5}])",
         "record 1: field `OS` must be a string, found an object"},
        {"second record wrong", std::string("[") + kArmRecord + R"(,["k","1","u1","2","u2",true]])",
         "record 2: field `exPercent` must be an integer from 0 to 4294967295, found a boolean"},
        {"array of five", R"([["k","1","u1","2","u2"]])",
         "record 1: expected an array of 6 values, found 5"},
        {"array of seven", R"([["k","1","u1","2","u2",0,"x"]])",
         "record 1: expected an array of 6 values, found more"},
        {"array of seven, nested", R"([["k","1","u1","2","u2",0,[]]])",
         "record 1: expected an array of 6 values, found more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_version_document(c.body);
        // On success only acceptance is checked here; the parsed values are compared in
        // KeepsValuesAndOrder.
        if (c.error) {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), *c.error);
        } else {
            EXPECT_TRUE(parsed.has_value()) << parsed.error();
        }
    }
}

TEST(VersionDocumentTest, SyntaxErrorsAreRejectedWithTheReadersDescription) {
    const std::string bodies[] = {
        "",                                     // nothing at all
        "[] x",                                 // trailing text
        "[][]",                                 // a second document
        std::string("[") + kArmRecord + "],",   // trailing comma
        "[" + record_with("1") + ",]",          // comma before the end
        "[" + record_with("01") + "]",          // leading zero
        "<html><body>Not Found</body></html>",  // an error page
        "[\"\xFF\"]",                           // not UTF-8
        std::string("[") + kArmRecord,          // cut short
    };
    for (const auto& body : bodies) {
        const auto parsed = parse_version_document(body);
        ASSERT_FALSE(parsed.has_value()) << body;
        // These descriptions come from the JSON reader, so only their opening words are compared.
        // The errors about fields and records open differently, which keeps the two kinds apart.
        EXPECT_TRUE(parsed.error().starts_with("parse error") ||
                    parsed.error().starts_with("syntax error"))
            << parsed.error();
    }
}

TEST(VersionDocumentTest, KeepsValuesAndOrder) {
    // The arm64 record comes first here, so the indexes below also show that the document's order
    // is kept and that the object and array forms fill the same fields.
    const auto list = parse_version_document(std::string("[") + kArmRecord + "," + kX64Array + "]");
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    const VersionInfo& arm = (*list)[0];
    EXPECT_EQ(arm.OS, "korvel-suite-macos-arm64");
    EXPECT_EQ(arm.stVer, "2.4.0");
    EXPECT_EQ(arm.stUrl, "https://h/st-arm64.zip");
    EXPECT_EQ(arm.exVer, "2.4.1");
    EXPECT_EQ(arm.exUrl, "https://h/Korvel-arm64.zip");
    EXPECT_EQ(arm.exPercent, 50u);
    EXPECT_EQ((*list)[1].OS, "korvel-suite-macos-x64");
    EXPECT_EQ((*list)[1].exPercent, 4294967295u);

    const auto escaped = parse_version_document(R"([["k\u00e9\n","1","u1","2","u\/2",0]])");
    ASSERT_TRUE(escaped.has_value());
    EXPECT_EQ((*escaped)[0].OS, "k\xC3\xA9\n");
    EXPECT_EQ((*escaped)[0].exUrl, "u/2");
}

TEST(PackageKeyTest, FromUnameMachine) {
    struct Case {
        const char* name;
        std::optional<std::string> script;  // nullopt = no `uname` on PATH
        Result<std::string> expected;
    };
    // White space around the name is trimmed, but the name itself must match exactly: ARM64 and
    // aarch64 are refused. \377 is the byte FF; it follows the five bytes of "arm64", which are 0
    // to 4, hence index 5 in the message. Output counts even when uname exits with 1.
    const Case cases[] = {
        {"intel", "printf 'x86_64'", "korvel-suite-macos-x64"},
        {"apple silicon with line break", "printf 'arm64\\n'", "korvel-suite-macos-arm64"},
        {"surrounding white space", "printf ' \\t arm64 \\r\\n'", "korvel-suite-macos-arm64"},
        {"exit status ignored", "printf 'arm64\\n'; echo warn >&2; exit 1",
         "korvel-suite-macos-arm64"},
        {"i386", "printf 'i386\\n'", fail("Unsupported architecture: i386")},
        {"aarch64", "printf 'aarch64\\n'", fail("Unsupported architecture: aarch64")},
        {"case differs", "printf 'ARM64\\n'", fail("Unsupported architecture: ARM64")},
        {"nothing printed", "exit 0", fail("Unsupported architecture: ")},
        {"not UTF-8", "printf 'arm64\\377\\n'",
         fail("Failed to get arch: invalid utf-8 sequence of 1 bytes from index 5")},
        {"missing", std::nullopt, fail("Failed to execute process: No such file or directory")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With the system's PATH gone, the "missing" case cannot fall back on the real uname. The
        // scripts still work because echo, printf and exit are built into the shell.
        PathStandIns stand_ins(/*keep_system_path=*/false);
        const auto args = stand_ins.dir() / "args";
        // The arguments are recorded before the case's own script runs, since that script may
        // exit.
        if (c.script)
            stand_ins.add("uname", "echo \"$@\" > '" + args.string() + "'\n" + *c.script);
        RecordingSink sink;
        LogCapture log;

        // Only settle is given the sink, so it is what turns a failed result into the event
        // checked below, while handing the result back for comparison.
        EXPECT_EQ(settle(sink, package_key_for_machine()), c.expected);
        if (c.script) {
            EXPECT_EQ(test::read_file(args), "-m\n");
        }
        if (c.expected) {
            EXPECT_TRUE(sink.events().empty());
            EXPECT_TRUE(log.lines().empty());
        } else {
            // Reported: logged at error level and sent with step Downloading.
            EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR " + c.expected.error()});
            ASSERT_EQ(sink.events().size(), 1u);
            EXPECT_TRUE(
                sink.events()[0].payload.starts_with(R"({"step":"Downloading","progress":0.0,)"));
        }
    }
}

TEST(SelectPackageTest, FirstRecordForTheKey) {
    // The third record matches the key too and has a higher version and percentage. It must still
    // lose, because the first match in document order wins.
    const std::vector<VersionInfo> list = {
        {"korvel-suite-macos-x64", "1", "s", "2.4.1", "https://h/x64.zip", 0},
        {"korvel-suite-macos-arm64", "1", "s", "2.4.1", "https://h/arm64.zip", 0},
        {"korvel-suite-macos-arm64", "1", "s", "9.9.9", "https://h/later.zip", 100},
    };
    RecordingSink sink;
    LogCapture log;
    const auto chosen = settle(sink, select_package(list, "korvel-suite-macos-arm64"));
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->exUrl, "https://h/arm64.zip");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Download URL: https://h/arm64.zip",
                                                     "INFO Version: 2.4.1"}));
    EXPECT_TRUE(sink.events().empty());
}

TEST(SelectPackageTest, NoRecordIsReported) {
    // Two near misses, one with a trailing space and one with capitals: keys are compared exactly,
    // without trimming or folding case. The loop also tries an empty list, which has to fail in
    // the same words.
    const std::vector<VersionInfo> list = {{"korvel-suite-macos-x64 ", "1", "s", "2", "u", 0},
                                           {"Korvel-Suite-macos-arm64", "1", "s", "2", "u", 0}};
    for (const auto& candidates : {std::vector<VersionInfo>{}, list}) {
        RecordingSink sink;
        LogCapture log;
        const auto chosen = settle(sink, select_package(candidates, "korvel-suite-macos-arm64"));
        EXPECT_EQ(chosen.error(), "No version found for OS: korvel-suite-macos-arm64");
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "ERROR No version found for OS: korvel-suite-macos-arm64"});
        EXPECT_EQ(sink.payloads("progress"),
                  std::vector<std::string>{
                      R"({"step":"Downloading","progress":0.0,)"
                      R"("message":"No version found for OS: korvel-suite-macos-arm64",)"
                      R"("error":"No version found for OS: korvel-suite-macos-arm64"})"});
    }
}

// Failures show as they come: no waiting for the network.
TransferLimits no_waiting() {
    TransferLimits limits;
    // With no patience the first failed attempt is final, so tests of failure texts do not sit
    // through retries.
    limits.start_patience = std::chrono::milliseconds(0);
    return limits;
}

Settings settings_for(const fixture::FixtureServer& server) {
    Settings settings;
    settings.package_server_url = server.base_url();
    settings.user_agent_key = "DevelopmentKeyNotForReleaseBuild";
    settings.allow_loopback_http = true;
    return settings;
}

TEST(FetchVersionInfoTest, GetsTheDocumentWithTheUserAgent) {
    fixture::FixtureServer server;
    server.set_version_document(std::string("[") + kArmRecord + "," + kX64Array + "]");
    const Settings settings = settings_for(server);

    const auto before = std::chrono::system_clock::now();
    const auto list = fetch_version_info(settings);
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].exUrl, "https://h/Korvel-x64.zip");

    // Exactly one request is expected, for the fixed path under the base URL. It carries no Range
    // header, as the document is asked for whole.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/static/exe/latestVersion");
    const auto ua = requests[0].header("User-Agent");
    ASSERT_TRUE(ua.has_value());
    // The request may straddle an hour change.
    EXPECT_TRUE(*ua == build_user_agent(settings.user_agent_key, before) ||
                *ua == build_user_agent(settings.user_agent_key, after))
        << *ua;
    EXPECT_FALSE(requests[0].header("Range").has_value());
}

// The version document as the server serves it, with an optional twist.
fixture::Resource resource(std::string body,
                           const std::function<void(fixture::Resource&)>& tweak = {}) {
    fixture::Resource r;
    r.body = std::move(body);
    // An empty std::function tests as false; calling it would throw bad_function_call.
    if (tweak)
        tweak(r);
    return r;
}

TEST(FetchVersionInfoTest, FailureTexts) {
    struct Case {
        const char* name;
        fixture::Resource document;
        std::string expected_start;
        std::string expected_part;
    };
    const std::string fetch_failed = "Failed to fetch version info: ";
    const std::string parse_failed = "Failed to parse version info: ";
    // The prefix tells how far the request got. An error status or a refused redirect is a fetch
    // failure, even though the 404 and 500 cases have the valid body "[]"; a body that breaks off
    // after a good start counts as a parse failure, here one byte sent of 200 announced. In "[]
    // <!-- -->" the stray "<" is the fourth character, hence column 4.
    const Case cases[] = {
        {"not found page", resource("[]", [](auto& r) { r.error_status = 404; }),
         fetch_failed + "HTTP status 404", ""},
        {"server error", resource("[]", [](auto& r) { r.error_status = 500; }),
         fetch_failed + "HTTP status 500", ""},
        {"object document", resource(kArmRecord),
         parse_failed + "expected an array of version records, found an object", ""},
        {"trailing text", resource("[] <!-- -->"), parse_failed + "parse error at line 1, column 4",
         ""},
        {"body cut short", resource("[", [](auto& r) { r.announced_length = 200; }), parse_failed,
         "transfer closed"},
        {"redirect to plain http",
         resource("",
                  [](auto& r) { r.redirect_to = "http://127.0.0.1:9/static/exe/latestVersion"; }),
         fetch_failed, "http"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::FixtureServer server;
        server.set(std::string(fixture::kVersionTarget), c.document);
        const auto list = fetch_version_info(settings_for(server), no_waiting());
        ASSERT_FALSE(list.has_value());
        EXPECT_TRUE(list.error().starts_with(c.expected_start)) << list.error();
        // An empty expected_part is found at position 0, so cases without one pass this check.
        EXPECT_NE(list.error().find(c.expected_part), std::string::npos) << list.error();
    }
}

TEST(FetchVersionInfoTest, NoServerOrRefusedUrl) {
    fixture::FixtureServer server;
    Settings settings = settings_for(server);
    // Without the loopback exception the URL is refused before anything is sent, which the empty
    // request list confirms.
    settings.allow_loopback_http = false;
    EXPECT_EQ(fetch_version_info(settings, no_waiting()).error(),
              "Failed to fetch version info: Refusing URL " + server.base_url() +
                  "/static/exe/latestVersion: only https is allowed");
    EXPECT_TRUE(server.requests().empty());

    // The stopped server's address is still used, now with nobody listening there. settings_for
    // allows loopback http again, so this failure comes from the connection and not from the URL
    // rule.
    server.stop();
    const auto list = fetch_version_info(settings_for(server), no_waiting());
    ASSERT_FALSE(list.has_value());
    EXPECT_TRUE(list.error().starts_with("Failed to fetch version info: ")) << list.error();
    EXPECT_NE(list.error().find("127.0.0.1"), std::string::npos) << list.error();
}

// The request ends whatever the server does: it shares the download's time
// limits, and the document may not grow past 1 MiB.
TEST(FetchVersionInfoTest, NeverStuckAndNeverUnbounded) {
    const std::string too_large =
        "Failed to fetch version info: the version document is larger "
        "than 1 MiB";
    // A valid document of exactly 1 MiB, padded with white space.
    const std::string document = "[" + std::string(kArmRecord) + "]";
    // JSON allows white space after the document, so the padding brings it to exactly 1048576
    // bytes and it stays valid. One more space, as in full + " ", is the smallest document that
    // must be refused.
    const std::string full = document + std::string(1024 * 1024 - document.size(), ' ');
    struct Case {
        const char* name;
        fixture::Resource document;
        std::string failure;    // exact, or the prefix when it ends in ": "; empty = accepted
        std::string part = "";  // in the text after the prefix (libcurl's words)
        std::chrono::milliseconds deadline = std::chrono::minutes(1);
    };
    // Three limits are told apart. Silence, before the answer or after 1000 bytes, ends by the
    // stall rule ("too slow"). Two bytes a second keeps that rule quiet, and the 1048576 bytes
    // would take 524288 seconds, about six days, so the overall deadline ends it ("timed out").
    // Size is enforced with or without an announced length, and on a body that has no end.
    const Case cases[] = {
        {"never answers", resource(document, [](auto& r) { r.never_answer = true; }),
         "Failed to fetch version info: ", "too slow"},
        {"stalls in the middle",
         resource(full,
                  [](auto& r) {
                      r.stall_after = 1000;
                      r.stall_for = std::chrono::minutes(5);
                  }),
         "Failed to parse version info: ", "too slow"},
        // Fast enough for the stall rule, but it would take days.
        {"trickles", resource(full, [](auto& r) { r.bytes_per_second = 2; }),
         "Failed to parse version info: ", "timed out", std::chrono::seconds(2)},
        {"never ends", resource("[", [](auto& r) { r.endless_body = true; }), too_large},
        {"announces more than 1 MiB", resource(full + " "), too_large},
        {"more than 1 MiB without a length",
         resource(full + " ", [](auto& r) { r.omit_content_length = true; }), too_large},
        {"exactly 1 MiB", resource(full), ""},
    };
    TransferLimits limits = no_waiting();
    limits.connect_timeout = std::chrono::seconds(10);
    // One second is far below the five minutes the server stalls for, so the stall rule acts long
    // before the server would go on.
    limits.stall_timeout = std::chrono::seconds(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::FixtureServer server;
        server.set(std::string(fixture::kVersionTarget), c.document);
        // limits is shared by the cases, so the deadline is set anew for each one; otherwise the
        // two seconds of "trickles" would carry over to those after it.
        limits.document_deadline = c.deadline;
        const auto list = fetch_version_info(settings_for(server), limits);
        if (c.failure.empty()) {
            ASSERT_TRUE(list.has_value()) << list.error();
            EXPECT_EQ(list->size(), 1u);
        } else if (c.failure.ends_with(": ")) {
            ASSERT_FALSE(list.has_value());
            EXPECT_TRUE(list.error().starts_with(c.failure)) << list.error();
            EXPECT_NE(list.error().find(c.part), std::string::npos) << list.error();
        } else {
            ASSERT_FALSE(list.has_value());
            EXPECT_EQ(list.error(), c.failure);
        }
    }
}

// The installer opened before the network was up: the document is asked for
// again until the server answers, and the page says why nothing moves. A
// server that never comes, after the patience, and one that answers with an
// error status, at once, end it with the failure they always did.
TEST(FetchVersionInfoTest, WaitsForTheNetworkAtTheStartOnly) {
    const std::string document = std::string("[") + kArmRecord + "]";
    struct Case {
        const char* name;
        int come_back_after;  // waits; 0 = never
        std::optional<int> error_status;
        std::string failure;  // prefix; empty = the document arrives
        int waits;            // -1 = more than one
    };
    // Waiting is for a server that cannot be reached. A 503 proves that the network is up, so that
    // case expects no wait at all. For a server that never comes the number of waits depends on
    // timing, and only "more than one" is required.
    const Case cases[] = {
        {"server up after four waits", 4, std::nullopt, "", 4},
        {"server never up", 0, std::nullopt, "Failed to fetch version info: ", -1},
        {"server answers 503", 0, 503, "Failed to fetch version info: HTTP status 503", 0},
    };
    for (const bool chinese : {false, true}) {
        test::PathStandIns stand_ins;
        stand_ins.add("defaults", chinese ? "echo zh-Hans" : "echo en");
        const std::string waiting =
            chinese ? "正在等待网络... 0%" : "Waiting for the network... 0%";
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (chinese ? ", Chinese" : ""));
            fixture::FixtureServer server;
            server.set_version_document(document);
            // A server that answers with an error status has to stay up; the other two cases start
            // with it down.
            if (c.error_status) {
                server.update(std::string(fixture::kVersionTarget),
                              [&](fixture::Resource& r) { r.error_status = c.error_status; });
            } else {
                server.go_down();
            }
            test::LogCapture logs;
            test::RecordingSink sink;
            int waits = 0;
            const Progress progress = [&](const ProgressRecord& record) {
                EXPECT_EQ(to_json(record), R"({"step":"Downloading","progress":0.0,"message":")" +
                                               waiting + R"(","error":null})");
                // The server is brought back from inside the callback, during the fourth wait, so
                // the next attempt succeeds. The count is at least 1 when compared, so a
                // come_back_after of 0 never matches.
                if (++waits == c.come_back_after)
                    server.come_back();
                return progress_to(sink)(record);
            };
            TransferLimits limits;
            // No delay exceeds 40 ms, so the four waits take at most 160 ms of the one second of
            // patience.
            limits.first_retry_delay = std::chrono::milliseconds(10);
            limits.max_retry_delay = std::chrono::milliseconds(40);
            limits.start_patience = std::chrono::seconds(1);

            const auto list = fetch_version_info(settings_for(server), limits, progress);
            const auto lines = logs.lines();
            const auto wait_lines =
                std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                    return line.starts_with("INFO Version request failed (") &&
                           line.find("), waiting for the network, trying again in ") !=
                               std::string::npos;
                });
            // One log line goes with each progress record: what the page is told and what the log
            // says must not drift apart.
            EXPECT_EQ(wait_lines, waits);
            if (c.waits >= 0) {
                EXPECT_EQ(waits, c.waits);
            } else {
                EXPECT_GT(waits, 1);
            }
            if (c.failure.empty()) {
                ASSERT_TRUE(list.has_value()) << list.error();
                EXPECT_EQ(list->size(), 1u);
                // Attempts made while the server was down never reached it, so it has seen only
                // the one that succeeded.
                EXPECT_EQ(server.requests().size(), 1u);
            } else {
                ASSERT_FALSE(list.has_value());
                EXPECT_TRUE(list.error().starts_with(c.failure)) << list.error();
            }
        }
    }
}

// A listener on 127.0.0.1 that never accepts and whose queue of connections
// is already full: the system drops a new connection's first packet, so a
// connect to it hears nothing at all until it gives up, as on a network
// that swallows packets.
class FullListener {
  public:
    FullListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Points at address itself and not at a copy. The port is 0 at bind, which lets the system
        // pick a free one; getsockname then writes that port into address, so the connect below
        // reaches it through this same pointer.
        const auto* named = reinterpret_cast<sockaddr*>(&address);
        if (listener_ < 0 || ::bind(listener_, named, length) != 0 || ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            // ADD_FAILURE records the failure and lets the code run on, so the constructor has to
            // leave by itself. port_ stays 0 and filler_ stays -1, which the destructor skips.
            return;
        }
        // The address holds the port in network byte order; base_url needs it as an ordinary
        // number.
        port_ = ntohs(address.sin_port);
        // The one connection a queue of length 0 takes.
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (filler_ < 0 || ::connect(filler_, named, length) != 0)
            ADD_FAILURE() << "cannot fill the queue";
    }
    ~FullListener() {
        for (const int fd : {filler_, listener_}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    // A copy would close the same two descriptors a second time.
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int listener_ = -1;
    // Kept open for the object's whole life: it is the connection that occupies the queue, and
    // closing it could make room for the one under test.
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

// An attempt at the start of a run that hears nothing (a server that took
// the request and says nothing, or a connect that gets no answer) lasts
// until the stall rule or the connect time-out ends it. The page is told
// the run waits once quiet_notice has gone by, and again each quiet_notice
// while it lasts, at 0%; the log says it once.
TEST(FetchVersionInfoTest, SilentAttemptKeepsThePageTold) {
    enum class Request { Version, Head };
    struct Case {
        const char* name;
        Request request;
        bool accepts;  // takes the request and never answers; or never accepts
    };
    // The two kinds of request are crossed with the two kinds of silence, since each request must
    // keep the page told whether the connection opens or not.
    const Case cases[] = {
        {"version request, no answer", Request::Version, true},
        {"version request, no connection", Request::Version, false},
        {"HEAD, no answer", Request::Head, true},
        {"HEAD, no connection", Request::Head, false},
    };
    constexpr const char* kArchive = "/packages/korvel-suite-arm64.zip";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::FixtureServer server;
        server.set_version_document(std::string("[") + kArmRecord + "]");
        fixture::Resource archive;
        archive.body = "PK";
        server.set(kArchive, archive);
        // Both targets are silenced, so whichever request the case makes is taken and left without
        // an answer.
        for (const auto& target : {std::string(fixture::kVersionTarget), std::string(kArchive)})
            server.update(target, [](fixture::Resource& r) { r.never_answer = true; });
        FullListener full;
        Settings settings = settings_for(server);
        // Moving the base URL is enough for both kinds of request, because the HEAD address below
        // is built from the same setting.
        if (!c.accepts)
            settings.package_server_url = full.base_url();

        LogCapture logs;
        std::vector<std::string> records;
        // Keeps the records as JSON text and returns success, so the callback itself never ends
        // the run.
        const Progress progress = [&](const ProgressRecord& record) -> Result<void> {
            records.push_back(to_json(record));
            return {};
        };
        // One attempt of three seconds, during which libcurl looks in about
        // once a second; nothing waits between attempts, so every record
        // comes from the silence.
        TransferLimits limits = no_waiting();
        limits.connect_timeout = std::chrono::seconds(3);
        limits.stall_timeout = std::chrono::seconds(3);
        // With libcurl looking in about once a second, 100 ms has gone by at each look. An attempt
        // of three seconds therefore gives two or three records and not thirty, which is why the
        // test asks for at least 2.
        limits.quiet_notice = std::chrono::milliseconds(100);

        std::string failure;
        if (c.request == Request::Version) {
            const auto list = fetch_version_info(settings, limits, progress);
            ASSERT_FALSE(list.has_value());
            failure = list.error();
        } else {
            const auto reply = head_request(settings, settings.package_server_url + kArchive,
                                            "KorvelTest", limits, progress);
            ASSERT_FALSE(reply.has_value());
            failure = reply.error();
        }
        SCOPED_TRACE(failure);
        EXPECT_GE(records.size(), 2u);
        // The count of matching records must equal their total, so a single record with another
        // step, percentage or text fails the test.
        EXPECT_EQ(std::count(records.begin(), records.end(),
                             R"({"step":"Downloading","progress":0.0,"message":")"
                             R"(Waiting for the network... 0%","error":null})"),
                  static_cast<std::ptrdiff_t>(records.size()));
        const auto lines = logs.lines();
        const std::string what = c.request == Request::Version ? "Version" : "HEAD";
        // Exactly one line, though the page is told repeatedly. The length of the silence varies
        // from run to run, so only the words before and after it are compared.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.starts_with("INFO " + what +
                                                            " request got no answer for ") &&
                                           line.ends_with(", waiting for the network");
                                }),
                  1);
    }
}

}  // namespace
}  // namespace korvel::engine
