// The download stage against a real HTTP server on loopback: what lands in the
// cache folder, what the server was asked, and what the page was told.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <numeric>
#include <set>
#include <thread>

#include "engine/cache.hpp"
#include "engine/download.hpp"
#include "engine/outage.hpp"
#include "engine/ranged_get.hpp"
#include "engine/stage.hpp"
#include "engine/version_info.hpp"
#include "package_fixture.hpp"

namespace korvel::engine {
namespace {

using fixture::FixtureServer;
using fixture::RecordedRequest;
using fixture::Resource;
using namespace korvel::engine::testing;

// --- whole-percent progress ------------------------------------------------

TEST(PercentProgressTest, OneRecordPerWholePercentInSinglePrecision) {
    struct Case {
        const char* name;
        std::uint64_t start;
        std::uint64_t total;
        std::vector<std::uint64_t> chunks;
        std::vector<float> records;
    };
    const Case cases[] = {
        {"four chunks", 0, 800, {200, 200, 200, 200}, {25, 50, 75, 100}},
        {"a first tiny chunk still shows", 0, 800, {4, 396, 400}, {0, 50, 100}},
        {"no record without a whole-percent change", 0, 800, {4, 3, 1, 792}, {0, 1, 100}},
        {"resume continues above the resumed percentage", 400, 800, {4, 4, 392}, {51, 100}},
        // 424 / 800 is 0.53 exactly, but not in single precision: 52.
        {"single precision", 400, 800, {8, 16}, {51, 52}},
        {"a big archive",
         0,
         3'000'000'000ULL,
         {30'000'000, 1'470'000'000, 1'500'000'000},
         {1, 50, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PercentProgress progress(c.start, c.total);
        std::vector<float> records;
        for (const auto chunk : c.chunks) {
            if (const auto percent = progress.add(chunk))
                records.push_back(*percent);
        }
        EXPECT_EQ(records, c.records);
        EXPECT_EQ(progress.downloaded(),
                  c.start + std::accumulate(c.chunks.begin(), c.chunks.end(), 0ULL));
    }
    EXPECT_EQ(PercentProgress(0, 800).last(), -1.0f);
    EXPECT_EQ(PercentProgress(400, 800).last(), 50.0f);
}

// The weak comparison: the examples of HTTP's own table (RFC 9110, 8.8.3.2),
// and what does not count as weakness.
TEST(SameEtagWeaklyTest, WeaknessIsSetAsideAndNothingElse) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"W/\"1\"", "W/\"1\"", true},
        {"W/\"1\"", "W/\"2\"", false},
        {"W/\"1\"", "\"1\"", true},
        {"\"1\"", "W/\"1\"", true},
        {"\"1\"", "\"1\"", true},
        {"\"1\"", "\"10\"", false},
        // Only the mark of weakness goes, not what follows it.
        {"W/\"1\"", "w/\"1\"", false},
        {"\"W/1\"", "\"1\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(same_etag_weakly(c.a, c.b), c.same);
    }
}

// --- the stage against the fixture server ----------------------------------

constexpr const char* kTarget = "/packages/korvel-suite-arm64.zip";
constexpr const char* kVersion = "2.4.1";
constexpr const char* kTag = "\"0a1b2c3d4e5f6a7b\"";

class DownloadTest : public ::testing::Test {
  protected:
    DownloadTest() {
        fs::create_directories(cache);
        settings = settings_for(server, home / "Applications");
    }

    Resource resource(std::string body, std::optional<std::string> raw_tag = kTag) const {
        Resource r;
        r.body = std::move(body);
        r.etag = std::move(raw_tag);
        return r;
    }
    void serve(Resource r) { server.set(kTarget, std::move(r)); }
    // Changes what the server answers to GETs from now on, leaving the HEAD
    // as it was: a server whose behaviour differs between the two requests.
    void on_get(std::function<void(Resource&)> edit) {
        server.on_request([this, edit](const RecordedRequest& request) {
            if (request.method == "GET")
                server.update(kTarget, edit);
        });
    }

    // Changes what the server answers from the first resumed GET (one with a
    // Range) on, as if it had been replaced in the meantime.
    void on_resume(std::function<void(Resource&)> edit) {
        server.on_request([this, edit](const RecordedRequest& request) {
            if (request.method == "GET" && request.header("Range"))
                server.update(kTarget, edit);
        });
    }
    // A server whose HEAD answers under one tag and whose GET under another
    // (nothing = no ETag header), every time.
    void tags_by_method(std::optional<std::string> head, std::optional<std::string> get) {
        server.on_request([this, head, get](const RecordedRequest& request) {
            server.update(kTarget,
                          [&](Resource& r) { r.etag = request.method == "HEAD" ? head : get; });
        });
    }

    // Where the stage keeps the archive for a server tag (header form).
    fs::path archive_for(const std::optional<std::string>& raw_tag) const {
        const auto info = server_file_info_from_headers(raw_tag, std::nullopt, std::nullopt);
        return *archive_path(cache, kVersion, server.url(kTarget), info.etag);
    }
    fs::path archive() const { return archive_for(kTag); }

    // A partial (or complete) archive and its tag file as an earlier run left them.
    void leave_cached(std::string_view bytes, const std::optional<std::string>& raw_tag = kTag) {
        const auto info = server_file_info_from_headers(raw_tag, std::nullopt, std::nullopt);
        test::write_file(archive_for(raw_tag), bytes);
        if (info.etag)
            test::write_file(etag_path(archive_for(raw_tag)), *info.etag);
    }

    Result<fs::path> download(const TransferLimits& limits = quick_limits()) {
        return settle(sink(), download_package(settings, server.url(kTarget), kVersion, cache,
                                               progress_to(sink()), limits));
    }

    std::vector<RecordedRequest> requests(const char* method) const {
        std::vector<RecordedRequest> out;
        for (auto& r : server.requests_for(kTarget)) {
            if (r.method == method)
                out.push_back(r);
        }
        return out;
    }

    bool logged(std::string_view line) const {
        const auto lines = logs.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    test::TempDir home;
    fs::path cache = home / "Library/Caches/Korvel-Downloader";
    FixtureServer server;
    Settings settings;
    std::unique_ptr<test::RecordingSink> sink_ = std::make_unique<test::RecordingSink>();
    test::RecordingSink& sink() { return *sink_; }
    void fresh_sink() { sink_ = std::make_unique<test::RecordingSink>(); }
    // Forgets what earlier runs of a case left in the server's record, the
    // log and the page's records.
    void next_run() {
        server.clear_requests();
        logs.clear();
        fresh_sink();
    }
    test::LogCapture logs;
    const std::string content = payload(800);
};

TEST_F(DownloadTest, NewDownloadStreamsTheArchiveWithOneUserAgent) {
    const std::string big = payload(200'000, 7);
    Resource r = resource(big);
    r.write_chunk = 1000;
    serve(r);

    const auto result = download();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, cache / "Korvel-Suite-2.4.1-arm64-0a1b2c3d.zip");
    EXPECT_EQ(test::read_file(*result), big);
    EXPECT_EQ(test::read_file(cache / "Korvel-Suite-2.4.1-arm64-0a1b2c3d.etag"),
              "0a1b2c3d4e5f6a7b");

    const auto recorded = server.requests_for(kTarget);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].method, "HEAD");
    EXPECT_EQ(recorded[1].method, "GET");
    const auto agent = recorded[0].header("User-Agent");
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->size(), 77u);
    EXPECT_TRUE(agent->starts_with("Downloader/("));
    EXPECT_EQ(recorded[1].header("User-Agent"), agent);
    EXPECT_FALSE(recorded[1].header("Range"));
    EXPECT_FALSE(recorded[1].header("If-Range"));

    // Whole percentages, rising, at most one each, ending at 100.
    const auto records = progress_records(sink());
    ASSERT_FALSE(records.empty());
    EXPECT_LE(records.size(), 101u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].step, "Downloading");
        EXPECT_EQ(records[i].progress, std::floor(records[i].progress));
        EXPECT_EQ(records[i].message,
                  "Downloading... " + std::to_string(int(records[i].progress)) + "%");
        EXPECT_FALSE(records[i].error);
        if (i > 0) {
            EXPECT_GT(records[i].progress, records[i - 1].progress);
        }
    }
    EXPECT_EQ(records.back().progress, 100.0);

    const auto lines = logs.lines();
    const std::vector<std::string> expected = {
        "INFO Starting download process...",
        "INFO Download file path: " + result->string(),
        "INFO Checking cache directory for old version files to clean up...",
        "INFO ETag saved: 0a1b2c3d4e5f6a7b",
        "INFO Local file does not exist, need to download",
        "INFO Starting new download",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(DownloadTest, CompleteArchiveIsReusedWithoutAGet) {
    serve(resource(content));
    leave_cached(content);

    const auto result = download();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_file(*result), content);
    EXPECT_EQ(progress_records(sink()),
              (std::vector<Record>{{"Downloading", 100.0, "Using cached file...", {}}}));
    EXPECT_TRUE(requests("GET").empty());
    EXPECT_TRUE(logged("INFO File is up to date, using cached version"));
}

TEST_F(DownloadTest, PartialArchiveResumesWithAGuardedRange) {
    serve(resource(content));
    leave_cached(content.substr(0, 400));

    const auto result = download();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_file(*result), content);
    const auto gets = requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].header("Range"), "bytes=400-");
    EXPECT_EQ(gets[0].header("If-Range"), kTag);
    EXPECT_TRUE(logged("INFO Resuming download from byte 400"));
    const auto records = progress_records(sink());
    ASSERT_FALSE(records.empty());
    EXPECT_GT(records.front().progress, 50.0);
    EXPECT_EQ(records.back().progress, 100.0);
}

TEST_F(DownloadTest, NewDownloadReplacesAStaleFileWhole) {
    struct Case {
        const char* name;
        std::string local;
        std::optional<std::string> raw_tag;
        bool accept_ranges;
        const char* reason;  // the last decision line, or our own line
    };
    const Case cases[] = {
        {"larger than the server's", payload(1000, 3), kTag, true,
         "INFO Same version but file corrupted, redownloading"},
        {"server takes no ranges", content.substr(0, 400), kTag, false,
         "INFO Same version but file corrupted, redownloading"},
        {"weak tag cannot guard a range", content.substr(0, 400), "W/\"0a1b2c3d\"", true,
         "INFO Cannot resume without a strong ETag to guard the byte range, downloading anew"},
        {"no tag at all", content.substr(0, 400), std::nullopt, true,
         "INFO Cannot resume without a strong ETag to guard the byte range, downloading anew"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r = resource(content, c.raw_tag);
        r.accept_ranges = c.accept_ranges;
        serve(r);
        leave_cached(c.local, c.raw_tag);
        server.clear_requests();
        logs.clear();

        const auto result = download();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, archive_for(c.raw_tag));
        EXPECT_EQ(test::read_file(*result), content);
        const auto gets = requests("GET");
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_FALSE(gets[0].header("Range"));
        EXPECT_FALSE(gets[0].header("If-Range"));
        EXPECT_TRUE(logged(c.reason));
        EXPECT_TRUE(logged("INFO Starting new download"));
        fs::remove_all(cache);
        fs::create_directories(cache);
    }
}

// With no retries left in the run, the next run carries on.
TEST_F(DownloadTest, DroppedTransferResumesToAnIdenticalArchive) {
    const std::string big = payload(100'000, 5);
    Resource r = resource(big);
    r.drop_after = 30'000;
    serve(r);

    const auto first = download();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().starts_with("Failed to get chunk: ")) << first.error();
    EXPECT_EQ(test::read_file(archive()), big.substr(0, 30'000));
    EXPECT_EQ(test::read_file(etag_path(archive())), "0a1b2c3d4e5f6a7b");
    EXPECT_EQ(error_records(sink()),
              (std::vector<Record>{{"Downloading", 0.0, first.error(), first.error()}}));
    EXPECT_TRUE(logged("ERROR " + first.error()));

    server.update(kTarget, [](Resource& res) { res.drop_after.reset(); });
    server.clear_requests();
    const auto second = download();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(test::read_file(*second), big);
    const auto gets = requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].header("Range"), "bytes=30000-");
}

// An error page is no answer about the partial file: it stays for the next run.
TEST_F(DownloadTest, ErrorPageToAResumeLeavesTheCachedFileAlone) {
    struct Case {
        const char* name;
        std::function<void(Resource&)> fault;
        std::string failure;
    };
    const Case cases[] = {
        {"error page", [](Resource& r) { r.error_status = 404; },
         "download failed: HTTP status 404"},
        {"server busy", [](Resource& r) { r.error_status = 503; },
         "download failed: HTTP status 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(resource(content));
        on_get(c.fault);
        leave_cached(content.substr(0, 400));
        fresh_sink();

        // Waiting for the network would not help: it fails at once.
        const auto result = download(retrying_limits());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.failure);
        EXPECT_EQ(test::read_file(archive()), content.substr(0, 400));
        EXPECT_EQ(error_records(sink()),
                  (std::vector<Record>{{"Downloading", 0.0, c.failure, c.failure}}));
        ASSERT_EQ(requests("GET").size(), 1u);
        server.clear_requests();
    }
}

TEST_F(DownloadTest, UnusableResumeStartsOverOnceFromZero) {
    struct Case {
        const char* name;
        std::function<void(Resource&)> fault;
        std::string cause;
    };
    const Case cases[] = {
        {"416", [](Resource& r) { r.range_not_satisfiable = true; }, "HTTP status 416"},
        {"range starts elsewhere",
         [](Resource& r) { r.content_range_override = "bytes 0-399/800"; },
         "the reply does not continue the file at byte 400 of 800 (Content-Range: bytes "
         "0-399/800)"},
        {"range of another length",
         [](Resource& r) { r.content_range_override = "bytes 400-799/900"; },
         "the reply does not continue the file at byte 400 of 800 (Content-Range: bytes "
         "400-799/900)"},
        {"length unknown", [](Resource& r) { r.content_range_override = "bytes 400-799/*"; },
         "the reply does not continue the file at byte 400 of 800 (Content-Range: bytes "
         "400-799/*)"},
        {"malformed range", [](Resource& r) { r.content_range_override = "400-799/800"; },
         "the reply does not continue the file at byte 400 of 800 (Content-Range: "
         "400-799/800)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r = resource(content);
        c.fault(r);
        serve(r);
        // A partial file of another archive that passes for this one.
        leave_cached(payload(400, 17));
        next_run();

        const auto result = download();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(test::read_file(*result), content);
        EXPECT_EQ(test::read_file(etag_path(*result)), "0a1b2c3d4e5f6a7b");
        EXPECT_TRUE(logged("INFO Cannot resume (" + c.cause +
                           "), removed the partial file and its ETag, downloading anew"));
        const auto gets = requests("GET");
        ASSERT_EQ(gets.size(), 2u);
        EXPECT_EQ(gets[0].header("Range"), "bytes=400-");
        EXPECT_FALSE(gets[1].header("Range"));
        EXPECT_TRUE(logged("INFO Starting new download"));
        EXPECT_TRUE(error_records(sink()).empty());
        EXPECT_EQ(progress_records(sink()).back().progress, 100.0);
    }
}

// The second refusal in one run is the failure: the partial file and its tag
// are gone, so the next run does not ask for the same range again.
TEST_F(DownloadTest, SecondRefusedResumeInARunFails) {
    Resource r = resource(payload(100'000, 5));
    r.range_not_satisfiable = true;
    r.drop_after = 30'000;
    r.faulty_gets = 1;
    serve(r);
    leave_cached(std::string(400, 'o'));

    const auto result = download(retrying_limits());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "download failed: HTTP status 416");
    EXPECT_EQ(error_records(sink()),
              (std::vector<Record>{{"Downloading", 0.0, result.error(), result.error()}}));
    EXPECT_FALSE(fs::exists(archive()));
    EXPECT_FALSE(fs::exists(etag_path(archive())));
    const auto gets = requests("GET");
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[0].header("Range"), "bytes=400-");
    EXPECT_FALSE(gets[1].header("Range"));
    EXPECT_EQ(gets[2].header("Range"), "bytes=30000-");
}

// The network may drop as often as it likes: as long as bytes come between
// the drops, the download goes on, each resume after the first short wait.
TEST_F(DownloadTest, DroppedOrStalledTransferResumesWithinTheRun) {
    const std::string big = payload(100'000, 5);
    struct Case {
        const char* name;
        const char* raw_tag;
        std::function<void(Resource&)> fault;
        std::vector<const char*> ranges;  // of each GET; nullptr = none
        std::string failure;              // prefix; empty = the archive arrives
        std::size_t kept;                 // bytes in the file afterwards
        std::chrono::milliseconds patience = std::chrono::seconds(20);
    };
    const Case cases[] = {
        {"drops twice, then serves the rest",
         kTag,
         [](Resource& r) {
             r.drop_after = 30'000;
             r.faulty_gets = 2;
         },
         {nullptr, "bytes=30000-", "bytes=60000-"},
         "",
         100'000},
        {"stalls once",
         kTag,
         [](Resource& r) {
             r.stall_after = 20'000;
             r.stall_for = std::chrono::minutes(5);
             r.faulty_gets = 1;
         },
         {nullptr, "bytes=20000-"},
         "",
         100'000},
        // No count of drops ends a download that makes progress.
        {"drops every time",
         kTag,
         [](Resource& r) { r.drop_after = 10'000; },
         {nullptr, "bytes=10000-", "bytes=20000-", "bytes=30000-", "bytes=40000-", "bytes=50000-",
          "bytes=60000-", "bytes=70000-", "bytes=80000-", "bytes=90000-"},
         "",
         100'000},
        // Some 5 s in all on a link slower than the patience is long: each
        // byte starts the patience anew.
        {"a slow link outlasts the patience, dropping often",
         kTag,
         [](Resource& r) {
             r.drop_after = 25'000;
             r.bytes_per_second = 20'000;
         },
         {nullptr, "bytes=25000-", "bytes=50000-", "bytes=75000-"},
         "",
         100'000,
         std::chrono::seconds(2)},
        {"weak tag: nothing guards a range",
         "W/\"0a1b2c3d\"",
         [](Resource& r) {
             r.drop_after = 30'000;
             r.faulty_gets = 1;
         },
         {nullptr},
         "Failed to get chunk: ",
         30'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        fs::create_directories(cache);
        Resource r = resource(big, c.raw_tag);
        r.write_chunk = 5'000;
        c.fault(r);
        serve(r);
        next_run();

        const auto result = download(retrying_limits(c.patience));
        const auto gets = requests("GET");
        ASSERT_EQ(gets.size(), c.ranges.size());
        for (std::size_t i = 0; i < gets.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.ranges[i] == nullptr) {
                EXPECT_FALSE(gets[i].header("Range"));
            } else {
                EXPECT_EQ(gets[i].header("Range"), c.ranges[i]);
                EXPECT_EQ(gets[i].header("If-Range"), c.raw_tag);
            }
        }
        // One log line per resume, with its wait: bytes came before each
        // drop, so each wait is the first one again.
        std::vector<std::string> waits;
        for (const auto& line : logs.lines()) {
            if (line.starts_with("INFO Download interrupted ("))
                waits.push_back(line.substr(line.rfind("), ") + 3));
        }
        EXPECT_EQ(waits, std::vector<std::string>(gets.size() - 1, "resuming in 10 ms"));

        // Progress goes on where it stopped, and the bar never goes back:
        // before each resume the page hears why it stands still.
        std::vector<Record> shown;
        for (const auto& record : progress_records(sink())) {
            if (!record.error)
                shown.push_back(record);
        }
        ASSERT_FALSE(shown.empty());
        for (std::size_t i = 1; i < shown.size(); ++i)
            EXPECT_GE(shown[i].progress, shown[i - 1].progress) << shown[i];
        EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                                [](const Record& record) {
                                    return record.message == "Connection lost, resuming in 1 s";
                                }),
                  static_cast<std::ptrdiff_t>(gets.size() - 1));
        EXPECT_EQ(test::read_file(archive_for(c.raw_tag)), big.substr(0, c.kept));
        if (c.failure.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(shown.back(),
                      (Record{"Downloading", 100.0, "Downloading... 100%", std::nullopt}));
            EXPECT_TRUE(error_records(sink()).empty());
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with(c.failure)) << result.error();
            EXPECT_EQ(error_records(sink()),
                      (std::vector<Record>{{"Downloading", 0.0, result.error(), result.error()}}));
        }
    }
}

// The server goes away mid-download and refuses every connection, far longer
// than the few seconds of resumes a run used to allow, then listens again on
// the same port: the run waits it out and the archive is whole.
TEST_F(DownloadTest, OutageIsWaitedOutAndTheArchiveIsWhole) {
    const std::string big = payload(100'000, 11);
    Resource r = resource(big);
    r.write_chunk = 5'000;
    serve(r);
    server.outage_after(30'000);
    // The server comes back once the run has waited twelve times in a row.
    constexpr int kWaits = 12;
    int waits = 0;
    const Progress progress = [&](const ProgressRecord& record) {
        if (record.message.starts_with("Connection lost") && ++waits == kWaits)
            server.come_back();
        return progress_to(sink())(record);
    };

    const auto result = settle(sink(), download_package(settings, server.url(kTarget), kVersion,
                                                        cache, progress, retrying_limits()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_file(*result), big);
    EXPECT_EQ(waits, kWaits);
    const auto gets = requests("GET");
    ASSERT_EQ(gets.size(), 2u);  // a refused connection is no request
    EXPECT_EQ(gets[1].header("Range"), "bytes=30000-");
    EXPECT_EQ(gets[1].header("If-Range"), kTag);
    // The waits grow to their cap, each with its log line.
    std::vector<std::string> resumes;
    for (const auto& line : logs.lines()) {
        if (line.starts_with("INFO Download interrupted ("))
            resumes.push_back(line.substr(line.rfind("), ") + 3));
    }
    ASSERT_EQ(resumes.size(), static_cast<std::size_t>(kWaits));
    EXPECT_EQ(resumes[0], "resuming in 10 ms");
    EXPECT_EQ(resumes[1], "resuming in 20 ms");
    EXPECT_EQ(resumes[2], "resuming in 40 ms");
    EXPECT_EQ(resumes.back(), "resuming in 40 ms");
    EXPECT_TRUE(error_records(sink()).empty());
    EXPECT_EQ(progress_records(sink()).back().progress, 100.0);
}

// With no byte for longer than the patience, the run gives up as it always
// did, keeping the bytes for the next run.
TEST_F(DownloadTest, OutageLongerThanThePatienceFailsAsBefore) {
    const std::string big = payload(100'000, 12);
    Resource r = resource(big);
    r.write_chunk = 5'000;
    serve(r);
    server.outage_after(30'000);  // and never comes back

    const auto result = download(retrying_limits(std::chrono::milliseconds(300)));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to get chunk: ")) << result.error();
    EXPECT_NE(result.error().find("127.0.0.1"), std::string::npos) << result.error();
    EXPECT_EQ(error_records(sink()),
              (std::vector<Record>{{"Downloading", 0.0, result.error(), result.error()}}));
    EXPECT_TRUE(logged("ERROR " + result.error()));
    EXPECT_EQ(test::read_file(archive()), big.substr(0, 30'000));
    EXPECT_EQ(test::read_file(etag_path(archive())), "0a1b2c3d4e5f6a7b");
    const auto lines = logs.lines();
    EXPECT_GT(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("INFO Download interrupted (");
                            }),
              1);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("INFO No data for ") &&
               line.ends_with(", giving up on the download");
    }));
}

// A server that goes quiet without closing, then drops: the page hears that
// the run waits (at the percentage it had, again while the silence lasts),
// and when bytes come again that it downloads, at once, even before they
// make a new percent.
TEST_F(DownloadTest, WaitingIsShownWhileItLastsInTheUsersLanguage) {
    const std::string big = payload(50'000, 13);
    for (const bool chinese : {false, true}) {
        SCOPED_TRACE(chinese ? "Chinese" : "English");
        test::PathStandIns stand_ins;
        stand_ins.add("defaults", chinese ? "echo zh-Hans" : "echo en");
        fs::remove_all(cache);
        fs::create_directories(cache);
        // Half a percent a write, at a pace that makes the first write of a
        // new GET come alone.
        Resource r = resource(big);
        r.write_chunk = 250;
        r.bytes_per_second = 50'000;
        r.stall_after = 15'000;
        r.stall_for = std::chrono::milliseconds(3500);
        r.drop_after = 25'000;
        r.faulty_gets = 1;
        serve(r);
        next_run();
        TransferLimits limits = retrying_limits();
        limits.stall_timeout = std::chrono::seconds(30);  // the silence outlasts no rule
        limits.quiet_notice = std::chrono::milliseconds(400);

        const auto result = download(limits);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(test::read_file(*result), big);
        ASSERT_EQ(requests("GET").size(), 2u);

        const auto downloading = [&](double percent) {
            return Record{"Downloading", percent,
                          (chinese ? "正在下载... " : "Downloading... ") +
                              std::to_string(static_cast<int>(percent)) + "%",
                          std::nullopt};
        };
        const Record waiting{"Downloading", 30.0,
                             chinese ? "正在等待网络... 30%" : "Waiting for the network... 30%",
                             std::nullopt};
        const Record lost{"Downloading", 50.0,
                          chinese ? "连接中断, 1 秒后继续" : "Connection lost, resuming in 1 s",
                          std::nullopt};
        const auto records = progress_records(sink());
        // The silence: told after quiet_notice, and again while it lasts
        // (libcurl looks in once a second), at the bar's percentage.
        const auto first_wait = std::find(records.begin(), records.end(), waiting);
        ASSERT_NE(first_wait, records.end());
        ASSERT_NE(first_wait, records.begin());
        EXPECT_EQ(*(first_wait - 1), downloading(30));
        auto after = first_wait;
        while (after != records.end() && *after == waiting) ++after;
        EXPECT_GE(after - first_wait, 2);
        ASSERT_NE(after, records.end());
        EXPECT_EQ(after->message.substr(0, downloading(30).message.size() - 3),
                  downloading(30).message.substr(0, downloading(30).message.size() - 3));
        EXPECT_GE(after->progress, 30.0);
        EXPECT_EQ(std::count(after, records.end(), waiting), 0);
        // The drop: its wait, then the percentage it had, then the next.
        const auto resume = std::find(records.begin(), records.end(), lost);
        ASSERT_NE(resume, records.end());
        ASSERT_GE(records.end() - resume, 3);
        EXPECT_EQ(*(resume - 1), downloading(50));
        EXPECT_EQ(*(resume + 1), downloading(50));
        // Which percent comes next depends on how many writes the next
        // receive gathers, which is the machine's pace, not the run's.
        EXPECT_GT((resume + 2)->progress, 50.0);
        EXPECT_EQ(*(resume + 2), downloading((resume + 2)->progress));
        EXPECT_EQ(records.back(), downloading(100));
        // One log line for the whole silence, one for the resume.
        const auto lines = logs.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.starts_with("INFO No data for ") &&
                                           line.ends_with(", waiting for the network");
                                }),
                  1);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.starts_with("INFO Download interrupted (");
                                }),
                  1);
    }
}

// A process that was frozen (the Mac slept): on waking, a connection the
// server held silently is dropped and the download resumed at once, instead
// of waiting on it for the stall rule; one that delivered meanwhile (the
// system took in the rest of the file) is kept. Here the thread that runs
// the transfer is held inside the page's record instead of the process.
TEST_F(DownloadTest, WakingFromAFreezeResumesAtOnceUnlessTheLineStillDelivers) {
    // More than libcurl takes in one receive, so that it looks in between.
    const std::string big = payload(2'000'000, 14);
    struct Case {
        const char* name;
        bool silent;
    };
    const Case cases[] = {{"held silently", true}, {"sent the rest meanwhile", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        fs::create_directories(cache);
        Resource r = resource(big);
        r.write_chunk = 50'000;
        if (c.silent) {
            r.stall_after = 600'000;
            r.stall_for = std::chrono::seconds(20);  // far less than the stall rule
            r.faulty_gets = 1;
        }
        serve(r);
        next_run();
        TransferLimits limits = retrying_limits();
        limits.stall_timeout = std::chrono::seconds(30);
        limits.wake_gap = std::chrono::milliseconds(1500);
        bool frozen = false;
        const Progress progress = [&](const ProgressRecord& record) {
            if (!frozen && record.progress == 30.0f) {
                frozen = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            }
            return progress_to(sink())(record);
        };

        const auto result = settle(sink(), download_package(settings, server.url(kTarget), kVersion,
                                                            cache, progress, limits));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(test::read_file(*result), big);
        const auto gets = requests("GET");
        ASSERT_EQ(gets.size(), c.silent ? 2u : 1u);
        if (c.silent) {
            EXPECT_EQ(gets[1].header("Range"), "bytes=600000-");
            EXPECT_EQ(gets[1].header("If-Range"), kTag);
        }
        const auto lines = logs.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.starts_with(
                                               "INFO Download interrupted (nothing heard for ") &&
                                           line.ends_with(
                                               " s: the Mac slept or the installer was stopped), "
                                               "resuming at once");
                                }),
                  c.silent ? 1 : 0);
        EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("resuming in ") != std::string::npos;
        }));
    }
}

// The messages of a wait, in both languages; the seconds of a resume are
// rounded up, so the page never promises it sooner than it comes.
TEST(WaitingMessagesTest, TextsInBothLanguages) {
    struct Case {
        std::function<std::string()> make;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {[] { return waiting_message(37.0f); }, "Waiting for the network... 37%",
         "正在等待网络... 37%"},
        {[] { return waiting_message(-1.0f); }, "Waiting for the network... 0%",
         "正在等待网络... 0%"},
        {[] { return resuming_message(std::chrono::milliseconds(8000)); },
         "Connection lost, resuming in 8 s", "连接中断, 8 秒后继续"},
        {[] { return resuming_message(std::chrono::milliseconds(7001)); },
         "Connection lost, resuming in 8 s", "连接中断, 8 秒后继续"},
        {[] { return resuming_message(std::chrono::milliseconds(10)); },
         "Connection lost, resuming in 1 s", "连接中断, 1 秒后继续"},
    };
    for (const bool chinese : {false, true}) {
        test::PathStandIns stand_ins;
        stand_ins.add("defaults", chinese ? "echo zh-Hans" : "echo en");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.english);
            EXPECT_EQ(c.make(), chinese ? c.chinese : c.english);
        }
    }
}

// The waits between attempts: doubling from the first to the cap, a little
// shorter at random, never longer than the cap.
TEST(BackoffTest, DoublesToTheCapAndJitterOnlyShortens) {
    TransferLimits limits;
    limits.retry_jitter = 0.0;
    Backoff exact(limits);
    std::vector<long> seconds;
    for (int i = 0; i < 7; ++i) seconds.push_back(static_cast<long>(exact.next().count() / 1000));
    EXPECT_EQ(seconds, (std::vector<long>{1, 2, 4, 8, 10, 10, 10}));
    exact.reset();
    EXPECT_EQ(exact.next(), std::chrono::seconds(1));

    limits.retry_jitter = 0.2;
    Backoff jittered(limits);
    std::set<long> seen;
    for (int i = 0; i < 200; ++i) {
        const auto wait = jittered.next();
        EXPECT_LE(wait, limits.max_retry_delay);
        if (i >= 4) {
            EXPECT_GE(wait, std::chrono::seconds(8));
            seen.insert(static_cast<long>(wait.count()));
        }
    }
    EXPECT_GT(seen.size(), 1u);
}

TEST_F(DownloadTest, WholeReplyToARangeRestartsFromZero) {
    const std::string changed = payload(700, 9);
    struct Case {
        const char* name;
        std::function<void(Resource&)> on_get;
        const std::string& expected;
    };
    const Case cases[] = {
        {"server ignores ranges", [](Resource& r) { r.ignore_range = true; }, content},
        {"archive replaced between HEAD and GET",
         [&](Resource& r) {
             r.body = changed;
             r.etag = "\"ffffffffeeee\"";
         },
         changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(resource(content));
        on_get(c.on_get);
        leave_cached(content.substr(0, 400));
        logs.clear();

        const auto result = download();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(test::read_file(*result), c.expected);
        EXPECT_TRUE(logged(
            "INFO Server sent the whole file instead of the requested range, starting over"));
        const auto gets = requests("GET");
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0].header("Range"), "bytes=400-");
        server.clear_requests();
    }
}

// The first GET drops; before the resume the archive is replaced by another
// build of the same size under the same URL, and the host ignores If-Range:
// it answers the range with the new build's bytes. Only the reply's tag can
// tell; the file must never end up as the old build's head on the new one's
// tail.
TEST_F(DownloadTest, RangeOfAnotherBuildIsNeverAppended) {
    const std::string first_build = payload(100'000, 5);
    const std::string second_build = payload(100'000, 6);
    struct Case {
        const char* name;
        std::optional<std::string> resumed_tag;  // what the range comes under
        const std::string& resumed_body;
        const std::string& expected;  // the file afterwards
        std::string refusal;          // the log line's cause; empty = appended
    };
    const Case cases[] = {
        {"another strong tag", "\"99887766aabb\"", second_build, second_build,
         "the range came under ETag \"99887766aabb\", not \"0a1b2c3d4e5f6a7b\""},
        {"another build's weak tag", "W/\"99887766aabb\"", second_build, second_build,
         "the range came under ETag W/\"99887766aabb\", not \"0a1b2c3d4e5f6a7b\""},
        // No sign of another build: the host had our If-Range to go by.
        {"the same tag made weak", "W/\"0a1b2c3d4e5f6a7b\"", first_build, first_build, ""},
        {"no tag", std::nullopt, first_build, first_build, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        fs::create_directories(cache);
        Resource r = resource(first_build);
        r.drop_after = 30'000;
        r.faulty_gets = 1;
        serve(r);
        on_resume([&](Resource& res) {
            res.body = c.resumed_body;
            res.etag = c.resumed_tag;
            res.ignore_if_range = true;
        });
        next_run();

        const auto result = download(retrying_limits());
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(test::read_file(*result) == c.expected)
            << "the file is not the build expected, byte for byte";
        const auto gets = requests("GET");
        EXPECT_EQ(gets.size(), c.refusal.empty() ? 2u : 3u);
        if (gets.size() < 2)
            continue;
        EXPECT_FALSE(gets[0].header("Range"));
        EXPECT_EQ(gets[1].header("Range"), "bytes=30000-");
        EXPECT_EQ(gets[1].header("If-Range"), kTag);
        if (c.refusal.empty()) {
            EXPECT_EQ(test::read_file(etag_path(*result)), "0a1b2c3d4e5f6a7b");
            continue;
        }
        if (gets.size() == 3) {
            EXPECT_FALSE(gets[2].header("Range"));
        }
        EXPECT_TRUE(logged("INFO Cannot resume (" + c.refusal +
                           "), removed the partial file and its ETag, downloading anew"));
        EXPECT_TRUE(error_records(sink()).empty());
        // Another build than the HEAD named: nothing is kept for a later run
        // to take it for the HEAD's.
        EXPECT_FALSE(fs::exists(etag_path(*result)));
    }
}

TEST_F(DownloadTest, TransferOfTheWrongLengthFailsAndKeepsTheBytes) {
    struct Case {
        const char* name;
        std::size_t cached;  // bytes left by an earlier run
        std::function<void(Resource&)> on_get;
        std::string failure;  // exact, or the prefix when it ends in ": "
        std::size_t kept;     // archive bytes afterwards; 0 = no file
    };
    const Case cases[] = {
        {"announces more than it sends", 0, [](Resource& r) { r.announced_length = 900; },
         "Failed to get chunk: ", 800},
        {"connection drops during a resume", 400, [](Resource& r) { r.drop_after = 100; },
         "Failed to get chunk: ", 500},
        {"ends early without a length", 400,
         [](Resource& r) {
             r.omit_content_length = true;
             r.drop_after = 100;
         },
         "Failed to get chunk: the transfer ended after 500 of 800 bytes", 500},
        {"no length for a new download", 0, [](Resource& r) { r.omit_content_length = true; },
         "Cannot determine file size for download", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        fs::create_directories(cache);
        serve(resource(content));
        on_get(c.on_get);
        if (c.cached > 0)
            leave_cached(content.substr(0, c.cached));

        const auto result = download();
        ASSERT_FALSE(result);
        if (c.failure.ends_with(": ")) {
            EXPECT_TRUE(result.error().starts_with(c.failure)) << result.error();
        } else {
            EXPECT_EQ(result.error(), c.failure);
        }
        if (c.kept == 0) {
            EXPECT_FALSE(fs::exists(archive()));
        } else {
            EXPECT_EQ(test::read_file(archive()), content.substr(0, c.kept));
        }
    }
}

TEST_F(DownloadTest, BodyRunningPastTheArchiveSizeIsRefused) {
    serve(resource(content));
    on_get([](Resource& r) {
        r.omit_content_length = true;
        r.trailing_bytes = std::string(100, 'X');
    });
    leave_cached(content.substr(0, 400));

    const auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Failed to get chunk: the server sent more than the expected 800 bytes");
    // However the bytes were split into chunks, nothing foreign was appended.
    const std::string kept = test::read_file(archive());
    EXPECT_GE(kept.size(), 400u);
    EXPECT_EQ(kept, content.substr(0, kept.size()));
}

TEST_F(DownloadTest, StalledTransferTimesOut) {
    struct Case {
        const char* name;
        std::uint64_t stall_after;
        const char* prefix;
    };
    const Case cases[] = {
        {"before the body", 0, "download failed: "},
        {"in the middle", 300, "Failed to get chunk: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        fs::create_directories(cache);
        Resource r = resource(content);
        r.stall_after = c.stall_after;
        r.stall_for = std::chrono::minutes(5);  // the server gives up long after the client
        serve(r);

        const auto result = download();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
        if (c.stall_after > 0) {
            EXPECT_EQ(test::read_file(archive()), content.substr(0, c.stall_after));
        }
    }
}

// Received bytes are gathered into large writes; a server that stalls must
// still find everything it sent in the file within moments, not only once
// the client gives up (a window closed meanwhile would lose them).
TEST_F(DownloadTest, WhatArrivedIsInTheFileWhileTheServerStalls) {
    const std::string big = payload(10'000'000, 9);
    // Half a percent past the 1% record, which writes out what came before it.
    constexpr std::uint64_t kStall = 150'000;
    Resource r = resource(big);
    r.stall_after = kStall;
    r.stall_for = std::chrono::minutes(5);
    serve(r);
    TransferLimits limits = quick_limits();
    limits.stall_timeout = std::chrono::minutes(1);
    auto running = std::async(std::launch::async, [&] { return download(limits); });

    const auto size_on_disk = [&] {
        boost::system::error_code ec;
        const auto size = fs::file_size(archive(), ec);
        return ec ? 0 : size;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (size_on_disk() != kStall && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(size_on_disk(), kStall);
    server.stop();  // ends the download

    EXPECT_FALSE(running.get());
    EXPECT_EQ(test::read_file(archive()), big.substr(0, kStall));
}

// A vendor replacing the archive under the same version: the new tag keeps
// the old one's first eight characters, so both name the same file.
TEST_F(DownloadTest, NewTagWithTheOldPrefixNeverBuildsOnTheOldBytes) {
    constexpr const char* kNewTag = "\"0a1b2c3d99999999\"";
    const std::string updated = payload(800, 21);
    struct Case {
        const char* name;
        std::size_t cached;  // bytes of the old archive left by an earlier run
    };
    const Case cases[] = {
        {"old partial file", 400},
        {"old complete archive of the same length", 800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        fs::create_directories(cache);
        leave_cached(content.substr(0, c.cached));
        serve(resource(updated, kNewTag));
        ASSERT_EQ(archive_for(kNewTag), archive());
        next_run();

        const auto result = download();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(test::read_file(*result), updated);
        EXPECT_EQ(test::read_file(etag_path(*result)), "0a1b2c3d99999999");
        EXPECT_TRUE(
            logged("INFO Found cached ETag: '0a1b2c3d4e5f6a7b', server ETag: '0a1b2c3d99999999'"));
        EXPECT_TRUE(
            logged("INFO Remote version updated (ETag changed: '0a1b2c3d4e5f6a7b' -> "
                   "'0a1b2c3d99999999'), redownloading new version"));
        const auto gets = requests("GET");
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_FALSE(gets[0].header("Range"));
        EXPECT_FALSE(gets[0].header("If-Range"));
        EXPECT_NE(progress_records(sink()).front().message, "Using cached file...");
    }
}

// The new tag is saved at the start of the run; should the new download then
// fail before its first byte, the old bytes must not stay behind under it.
TEST_F(DownloadTest, FailedDownloadUnderANewTagLeavesNothingToResume) {
    constexpr const char* kNewTag = "\"0a1b2c3d99999999\"";
    const std::string updated = payload(800, 21);
    leave_cached(content.substr(0, 400));
    Resource r = resource(updated, kNewTag);
    r.error_status = 500;
    r.error_on_head = false;
    serve(r);
    const auto failed = download();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "download failed: HTTP status 500");

    serve(resource(updated, kNewTag));
    server.clear_requests();
    const auto result = download();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_file(*result), updated);
    EXPECT_FALSE(requests("GET").at(0).header("Range"));
}

TEST_F(DownloadTest, NewTagBetweenRunsDownloadsTheNewArchive) {
    Resource r = resource(content);
    r.drop_after = 300;
    serve(r);
    ASSERT_FALSE(download());
    const fs::path old_archive = archive();
    ASSERT_TRUE(fs::exists(old_archive));

    const std::string updated = payload(900, 11);
    serve(resource(updated, "\"99887766aabb\""));
    server.clear_requests();
    const auto result = download();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, cache / "Korvel-Suite-2.4.1-arm64-99887766.zip");
    EXPECT_EQ(test::read_file(*result), updated);
    EXPECT_EQ(test::read_file(etag_path(*result)), "99887766aabb");
    EXPECT_FALSE(fs::exists(old_archive));
    EXPECT_FALSE(requests("GET").at(0).header("Range"));
}

// Some servers answer the HEAD and the GET under tags that differ only in
// weakness (a CDN weakens the GET's, or the other way round), or leave the
// tag off the GET. Both name the same build: the second run finds the
// archive the first one brought, and takes it as it is.
TEST_F(DownloadTest, GetTagThatAgreesWithTheHeadsKeepsTheArchiveForTheNextRun) {
    struct Case {
        const char* name;
        std::optional<std::string> head_tag;
        std::optional<std::string> get_tag;
        const char* stored;  // what the tag file holds after each run
    };
    const Case cases[] = {
        {"GET's tag weakened", kTag, "W/\"0a1b2c3d4e5f6a7b\"", "0a1b2c3d4e5f6a7b"},
        {"HEAD's tag weakened", "W/\"0a1b2c3d4e5f6a7b\"", kTag, "W/\"0a1b2c3d4e5f6a7b"},
        {"GET without a tag", kTag, std::nullopt, "0a1b2c3d4e5f6a7b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        fs::create_directories(cache);
        serve(resource(content));
        tags_by_method(c.head_tag, c.get_tag);
        next_run();
        const auto first = download();
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(*first, archive_for(c.head_tag));
        EXPECT_EQ(test::read_file(*first), content);
        EXPECT_EQ(requests("GET").size(), 1u);
        EXPECT_EQ(test::read_file(etag_path(*first)), c.stored);

        next_run();
        const auto second = download();
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(*second, *first);
        EXPECT_EQ(test::read_file(*second), content);
        EXPECT_TRUE(requests("GET").empty());
        EXPECT_EQ(progress_records(sink()),
                  (std::vector<Record>{{"Downloading", 100.0, "Using cached file...", {}}}));
        EXPECT_EQ(test::read_file(etag_path(*second)), c.stored);
    }
}

// The archive is replaced between the HEAD and the GET: the first run's bytes
// are the new build's, under the name the HEAD gave the old one. Whatever the
// second run is told (the old build again, as a lagging mirror or a rollback
// says, or the new one), it never takes those bytes for the build it is told
// of: not whole, and not as the head of a resumed file.
TEST_F(DownloadTest, ArchiveChangedBetweenHeadAndGetIsNeverTakenForAnotherBuild) {
    const std::string old_build = payload(800, 31);
    const std::string new_build = payload(800, 32);
    struct Case {
        const char* name;
        const char* new_tag;
        std::optional<std::uint64_t> drop_after;  // the first run's GET ends there
        bool second_run_new;                      // else it is served the old build
    };
    const Case cases[] = {
        {"complete, then the old build", "\"99887766aabb\"", std::nullopt, false},
        {"cut short, then the old build", "\"99887766aabb\"", 300, false},
        {"complete, then the new build", "\"99887766aabb\"", std::nullopt, true},
        {"cut short, then the new build", "\"99887766aabb\"", 300, true},
        // A new tag with the old one's first eight characters: one file name.
        {"same name: complete, then the old build", "\"0a1b2c3d99999999\"", std::nullopt, false},
        {"same name: cut short, then the old build", "\"0a1b2c3d99999999\"", 300, false},
        {"same name: complete, then the new build", "\"0a1b2c3d99999999\"", std::nullopt, true},
        {"same name: cut short, then the new build", "\"0a1b2c3d99999999\"", 300, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        fs::create_directories(cache);
        serve(resource(old_build));
        on_get([&](Resource& r) {
            r.body = new_build;
            r.etag = c.new_tag;
            r.drop_after = c.drop_after;
        });
        next_run();
        const auto first = download();
        EXPECT_EQ(first.has_value(), !c.drop_after);
        EXPECT_TRUE(test::read_file(archive()) == new_build.substr(0, c.drop_after.value_or(800)));

        server.on_request(nullptr);
        serve(c.second_run_new ? resource(new_build, c.new_tag) : resource(old_build));
        next_run();
        const auto second = download();
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(test::read_file(*second) == (c.second_run_new ? new_build : old_build))
            << "the file is not the build the server holds, byte for byte";
        const auto gets = requests("GET");
        EXPECT_EQ(gets.size(), 1u);
        if (!gets.empty()) {
            EXPECT_FALSE(gets[0].header("Range"));
        }
        // Nothing is left under a name that does not describe it.
        EXPECT_EQ(entries_named(cache, "Korvel-Suite-").size(), 2u);
    }
}

// Links signed for GET alone answer HEAD with 405 or 403. The server's facts
// stay unknown and the GET's own reply decides.
TEST_F(DownloadTest, RefusedHeadLeavesTheDecisionToTheGet) {
    struct Case {
        const char* name;
        std::function<void(Resource&)> fault;
        const char* head_status;
        std::string failure;  // empty = the archive arrives
    };
    const Case cases[] = {
        {"405", [](Resource& r) { r.head_error_status = 405; }, "405", ""},
        {"403", [](Resource& r) { r.head_error_status = 403; }, "403", ""},
        {"error page for both", [](Resource& r) { r.error_status = 404; }, "404",
         "download failed: HTTP status 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        fs::create_directories(cache);
        Resource r = resource(content);
        c.fault(r);
        serve(r);
        next_run();

        const auto result = download();
        EXPECT_TRUE(logged("INFO HEAD request answered with HTTP status " +
                           std::string(c.head_status) +
                           ", going on without the server's file information"));
        const auto gets = requests("GET");
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_FALSE(gets[0].header("Range"));
        if (c.failure.empty()) {
            ASSERT_TRUE(result) << result.error();
            // Without the server's tag the name carries none, and no tag
            // file is kept: nothing would read it.
            EXPECT_EQ(*result, cache / "Korvel-Suite-2.4.1-arm64.zip");
            EXPECT_EQ(test::read_file(*result), content);
            EXPECT_FALSE(fs::exists(etag_path(*result)));
            EXPECT_EQ(progress_records(sink()).back().progress, 100.0);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.failure);
            EXPECT_EQ(error_records(sink()),
                      (std::vector<Record>{{"Downloading", 0.0, c.failure, c.failure}}));
            EXPECT_TRUE(fs::is_empty(cache));
        }
    }
}

// A HEAD that gets no answer at all: the GET would go the same way.
TEST_F(DownloadTest, HeadFailureEndsTheStageBeforeAnyFileIsTouched) {
    FixtureServer elsewhere;
    elsewhere.set("/other.zip", resource(content));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string failure;  // exact, or the prefix when it ends in ": "
    };
    const Case cases[] = {
        // Even loopback http may not be redirected to plain http.
        {"redirect to plain http",
         [&] {
             server.update(kTarget,
                           [&](Resource& r) { r.redirect_to = elsewhere.url("/other.zip"); });
         },
         "Failed to get file info: "},
        {"server gone", [&] { server.stop(); }, "Failed to get file info: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(resource(content));
        c.arrange();
        logs.clear();

        const auto result = download();
        ASSERT_FALSE(result);
        if (c.failure.ends_with(": ")) {
            EXPECT_TRUE(result.error().starts_with(c.failure)) << result.error();
        } else {
            EXPECT_EQ(result.error(), c.failure);
        }
        const std::string description =
            result.error().substr(std::string("Failed to get file info: ").size());
        EXPECT_TRUE(logged("ERROR HEAD request failed: " + description));
        EXPECT_TRUE(error_records(sink()).empty());
        EXPECT_TRUE(fs::is_empty(cache));
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

// The installer opened before the network was up: the HEAD is sent again
// until the server answers, with the page told why nothing moves; a server
// that never comes ends the stage as before, once the patience is out.
TEST_F(DownloadTest, HeadWaitsForTheNetworkAtTheStart) {
    struct Case {
        const char* name;
        int come_back_after;  // waits; 0 = never
        std::string failure;  // prefix; empty = the archive arrives
    };
    const Case cases[] = {
        {"server up after five waits", 5, ""},
        {"server never up", 0, "Failed to get file info: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        fs::create_directories(cache);
        serve(resource(content));
        server.go_down();
        next_run();
        int waits = 0;
        const Progress progress = [&](const ProgressRecord& record) {
            if (record.message == "Waiting for the network... 0%" && ++waits == c.come_back_after)
                server.come_back();
            return progress_to(sink())(record);
        };

        const auto result =
            settle(sink(), download_package(settings, server.url(kTarget), kVersion, cache,
                                            progress, retrying_limits(std::chrono::seconds(1))));
        const auto lines = logs.lines();
        const auto wait_lines = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
            return line.starts_with("INFO HEAD request failed (") &&
                   line.find("), waiting for the network, trying again in ") != std::string::npos;
        });
        if (c.failure.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(test::read_file(*result), content);
            EXPECT_EQ(waits, c.come_back_after);
            EXPECT_EQ(wait_lines, c.come_back_after);
            ASSERT_EQ(requests("HEAD").size(), 1u);
            EXPECT_EQ(progress_records(sink()).back().progress, 100.0);
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with(c.failure)) << result.error();
            EXPECT_GT(waits, 1);
            EXPECT_EQ(wait_lines, waits);
            EXPECT_TRUE(
                logged("ERROR HEAD request failed: " + result.error().substr(c.failure.size())));
            EXPECT_TRUE(fs::is_empty(cache));
        }
        server.come_back();
    }
}

TEST_F(DownloadTest, TooLittleDiskSpaceStopsBeforeTheFirstByte) {
    const std::string big = payload(3'000'000, 13);
    struct Case {
        const char* name;
        std::size_t cached;  // left by an earlier run: part of the archive, or all of it
        bool head_refused;   // the size is known only from the GET
        Result<std::uint64_t> free;
        std::string failure;  // empty = the archive arrives
    };
    const Case cases[] = {
        // The whole archive and room to unpack it, three times its size:
        // 12,000,000 bytes.
        {"new download", 0, false, 11'999'999,
         "Not enough disk space: 12 MB needed, 11 MB available"},
        {"exactly enough", 0, false, 12'000'000, ""},
        {"a resume needs room for the rest only", 1'000'000, false, 10'999'999,
         "Not enough disk space: 11 MB needed, 10 MB available"},
        {"size known from the GET", 0, true, 11'999'999,
         "Not enough disk space: 12 MB needed, 11 MB available"},
        {"rounded so that it never looks enough", 0, false, 1'500'000,
         "Not enough disk space: 12 MB needed, 1 MB available"},
        {"free space unknown", 0, false, fail("no such device"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        fs::create_directories(cache);
        Resource r = resource(big);
        if (c.head_refused)
            r.head_error_status = 405;
        serve(r);
        const fs::path file = c.head_refused ? cache / "Korvel-Suite-2.4.1-arm64.zip" : archive();
        if (c.cached > 0)
            leave_cached(big.substr(0, c.cached));
        next_run();
        TransferLimits limits = quick_limits();
        std::vector<fs::path> asked;
        limits.free_space = [&](const fs::path& folder) {
            asked.push_back(folder);
            return c.free;
        };

        const auto result = download(limits);
        EXPECT_EQ(asked, std::vector<fs::path>{cache});
        if (c.failure.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(test::read_file(*result), big);
            EXPECT_EQ(logged("ERROR Failed to check free disk space: no such device"), !c.free);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.failure);
        EXPECT_EQ(error_records(sink()),
                  (std::vector<Record>{{"Downloading", 0.0, c.failure, c.failure}}));
        EXPECT_TRUE(logged("ERROR " + c.failure));
        // Not a byte fetched or written: a known size stops even the GET.
        EXPECT_EQ(requests("GET").size(), c.head_refused ? 1u : 0u);
        if (c.cached > 0) {
            EXPECT_EQ(test::read_file(file), big.substr(0, c.cached));
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

// Random bytes do not compress: zipped, they unpack to about the archive's
// own size, as applications full of compressed resources do. With room for
// that but not for three times the archive, the estimate would refuse what
// fits. An archive in hand is left to the exact check before unpacking; one
// still to come is judged by the estimate, there being nothing else yet.
TEST_F(DownloadTest, ReusedArchiveIsNotRefusedOnTheEstimate) {
    const fs::path zip = home / "package.zip";
    make_zip(zip, {{"Korvel Suite.app/Contents/Resources/assets.bin", payload(2'000'000, 41)}});
    const std::string archive_bytes = test::read_file(zip);
    const std::uint64_t size = archive_bytes.size();
    ASSERT_GE(size, 2'000'000u) << "the archive was meant to be no smaller than its content";
    struct Case {
        const char* name;
        std::size_t cached;  // bytes of it left by an earlier run
        std::uint64_t free;
        bool refused;
    };
    const Case cases[] = {
        {"cached whole, 1.3 times its size free", archive_bytes.size(), size * 13 / 10, false},
        {"cached whole, just under 3 times", archive_bytes.size(), size * 3 - 1, false},
        {"nothing cached, 2 times its size free", 0, size * 2, true},
        {"half cached, 2 times its size free", archive_bytes.size() / 2, size * 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        fs::create_directories(cache);
        serve(resource(archive_bytes));
        if (c.cached > 0)
            leave_cached(archive_bytes.substr(0, c.cached));
        next_run();
        TransferLimits limits = quick_limits();
        limits.free_space = [&](const fs::path&) -> Result<std::uint64_t> { return c.free; };

        const auto result = download(limits);
        if (!c.refused) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_TRUE(test::read_file(*result) == archive_bytes);
            EXPECT_TRUE(requests("GET").empty());
            EXPECT_EQ(progress_records(sink()),
                      (std::vector<Record>{{"Downloading", 100.0, "Using cached file...", {}}}));
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Not enough disk space: ")) << result.error();
        EXPECT_TRUE(requests("GET").empty());
    }
}

TEST_F(DownloadTest, FileThatCannotBeWrittenIsReported) {
    // The archive path is a link into a folder that does not exist: it
    // cannot be created.
    serve(resource(content));
    fs::create_symlink(home / "missing" / "archive.zip", archive());
    auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to create file: No such file or directory");
    EXPECT_EQ(error_records(sink()).size(), 1u);
    fs::remove(archive());

    // A file-size limit makes the write itself fail part way.
    fresh_sink();
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 500;
    setrlimit(RLIMIT_FSIZE, &small);
    result = download();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to write to file: File too large");
    EXPECT_EQ(error_records(sink()),
              (std::vector<Record>{{"Downloading", 0.0, result.error(), result.error()}}));
    EXPECT_EQ(test::read_file(archive()), content.substr(0, 500));
}

TEST_F(DownloadTest, ProgressThatCannotBeSentEndsTheStageWithTheChannelsText) {
    serve(resource(content));
    sink().fail_with("the window is gone");
    const auto result = download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the window is gone");
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.find("the window is gone"), std::string::npos) << line;
}

// --- TLS ------------------------------------------------------------------

class TlsDownloadTest : public DownloadTest {
  protected:
    void SetUp() override {
        const auto made = run_process(
            "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                        (certs / "key.pem").string(), "-out", (certs / "cert.pem").string()});
        ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
        tls.emplace(
            fixture::ServerOptions{0, (certs / "cert.pem").string(), (certs / "key.pem").string()});
        settings.ca_bundle = (certs / "cert.pem").string();
    }
    test::TempDir certs;
    std::optional<FixtureServer> tls;
};

TEST_F(TlsDownloadTest, HttpsIsNeverRedirectedToHttp) {
    tls->set(kTarget, resource(content));
    auto direct = settle(sink(), download_package(settings, tls->url(kTarget), kVersion, cache,
                                                  progress_to(sink()), quick_limits()));
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(test::read_file(*direct), content);

    serve(resource(content));
    tls->update(kTarget, [&](Resource& r) { r.redirect_to = server.url(kTarget); });
    fs::remove_all(cache);
    fs::create_directories(cache);
    const auto redirected =
        settle(sink(), download_package(settings, tls->url(kTarget), kVersion, cache,
                                        progress_to(sink()), quick_limits()));
    ASSERT_FALSE(redirected);
    EXPECT_TRUE(redirected.error().starts_with("Failed to get file info: ")) << redirected.error();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(fs::is_empty(cache));
}

}  // namespace
}  // namespace korvel::engine
