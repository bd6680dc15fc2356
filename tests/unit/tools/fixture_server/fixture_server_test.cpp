// The package server the engine tests rely on: if it lied about ranges or
// tags, the download tests would prove nothing.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture_server/fixture_server.hpp"

namespace {

using korvel::fixture::FixtureServer;
using korvel::fixture::Resource;

// Outcome of one transfer. `status` stays 0 when no response arrived, and `code` tells whether
// curl saw the transfer through, so a cut download can have status 200 and still carry an error
// code.
struct Reply {
    long status = 0;
    std::string headers;
    std::string body;
    CURLcode code = CURLE_OK;
};

// Serves as both the body and the header callback, with `out` naming the string to fill. Returning
// the full byte count tells curl that everything was taken; a smaller number would abort the
// transfer.
size_t append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// `tweak` sets further options after the defaults.
Reply fetch(const std::string& url, const std::vector<std::string>& headers, bool head = false,
            const std::function<void(CURL*)>& tweak = {}) {
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    // curl keeps only a pointer to this list, so it has to live until the transfer is over and is
    // freed after it.
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // Asking for no body makes curl send HEAD instead of GET.
    curl_easy_setopt(curl, CURLOPT_NOBODY, head ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    // Runs last before the transfer so that a test can replace any default set above, such as the
    // write callback.
    if (tweak)
        tweak(curl);
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// Covers which requests get a part (206), the whole file (200) or a refusal (416). A stale
// If-Range and a request for several ranges both fall back to the whole body. The suffix range
// "bytes=-3" of a 10-byte body means its last three bytes, 7 to 9.
TEST(FixtureServer, AnswersRangesAndConditionsLikeAStaticFileServer) {
    FixtureServer server;
    Resource archive;
    archive.body = "0123456789";
    archive.etag = "\"strong\"";
    server.set("/a.zip", archive);

    struct Case {
        const char* name;
        std::vector<std::string> headers;
        long status;
        const char* content_range;  // nullptr = header absent
        const char* body;
    };
    const Case cases[] = {
        {"whole", {}, 200, nullptr, "0123456789"},
        {"open range", {"Range: bytes=4-"}, 206, "bytes 4-9/10", "456789"},
        {"closed range", {"Range: bytes=2-3"}, 206, "bytes 2-3/10", "23"},
        {"suffix range", {"Range: bytes=-3"}, 206, "bytes 7-9/10", "789"},
        {"past the end", {"Range: bytes=10-"}, 416, "bytes */10", ""},
        {"matching If-Range",
         {"Range: bytes=4-", "If-Range: \"strong\""},
         206,
         "bytes 4-9/10",
         "456789"},
        {"stale If-Range", {"Range: bytes=4-", "If-Range: \"old\""}, 200, nullptr, "0123456789"},
        {"several ranges", {"Range: bytes=0-1,4-5"}, 200, nullptr, "0123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = fetch(server.url("/a.zip"), c.headers);
        EXPECT_EQ(reply.code, CURLE_OK);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // Checked in both directions, so a Content-Range on a plain 200 fails as well.
        const bool has_range = reply.headers.find("Content-Range:") != std::string::npos;
        EXPECT_EQ(has_range, c.content_range != nullptr);
        if (c.content_range) {
            EXPECT_NE(reply.headers.find(c.content_range), std::string::npos);
        }
    }

    const Reply head = fetch(server.url("/a.zip"), {"User-Agent: probe"}, true);
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.headers.find("Content-Length: 10"), std::string::npos);
    EXPECT_NE(head.headers.find("ETag: \"strong\""), std::string::npos);
    EXPECT_NE(head.headers.find("Accept-Ranges: bytes"), std::string::npos);
    const auto recorded = server.requests_for("/a.zip");
    // One recorded request per case plus the HEAD, in the order sent. That order makes index 1 the
    // open range case.
    ASSERT_EQ(recorded.size(), std::size(cases) + 1);
    EXPECT_EQ(recorded.back().method, "HEAD");
    // The lookups here and below use a different case from the headers sent, as header names are
    // case-insensitive.
    EXPECT_EQ(recorded.back().header("user-agent"), "probe");
    EXPECT_EQ(recorded[1].header("RANGE"), "bytes=4-");
}

// Each case switches on one fault and states what the client sees of it. With 1500 bytes announced
// and 1000 sent, curl delivers all 1000 but reports a partial file, as it does when the connection
// drops after 300. The redirect shows up as a plain 302 because curl does not follow it unless
// told to.
TEST(FixtureServer, MisbehavesOnRequest) {
    FixtureServer server;
    Resource base;
    base.body = std::string(1000, 'x');
    base.etag = "\"t\"";

    struct Case {
        const char* name;
        void (*apply)(Resource&);
        std::vector<std::string> headers;
        CURLcode code;
        long status;
        std::size_t body_size;
    };
    const Case cases[] = {
        {"drop", [](Resource& r) { r.drop_after = 300; }, {}, CURLE_PARTIAL_FILE, 200, 300},
        {"200 to a range",
         [](Resource& r) { r.ignore_range = true; },
         {"Range: bytes=10-"},
         CURLE_OK,
         200,
         1000},
        {"404", [](Resource& r) { r.error_status = 404; }, {}, CURLE_OK, 404, 0},
        {"416",
         [](Resource& r) { r.range_not_satisfiable = true; },
         {"Range: bytes=10-"},
         CURLE_OK,
         416,
         0},
        {"announces more",
         [](Resource& r) { r.announced_length = 1500; },
         {},
         CURLE_PARTIAL_FILE,
         200,
         1000},
        {"no length", [](Resource& r) { r.omit_content_length = true; }, {}, CURLE_OK, 200, 1000},
        {"redirect", [](Resource& r) { r.redirect_to = "/elsewhere"; }, {}, CURLE_OK, 302, 0},
        {"stall",
         [](Resource& r) {
             // A pause after 10 bytes only delays the reply: the body still arrives whole.
             r.stall_after = 10;
             r.stall_for = std::chrono::milliseconds(50);
         },
         {},
         CURLE_OK,
         200,
         1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a clean copy each time, so the fault of one case does not carry over to the
        // next under the same path.
        Resource r = base;
        c.apply(r);
        server.set("/f", r);
        const Reply reply = fetch(server.url("/f"), c.headers);
        EXPECT_EQ(reply.code, c.code);
        EXPECT_EQ(reply.status, c.status);
        // The 404 reply carries an HTML page, so its content is checked and the body_size of that
        // case is not used.
        if (c.status == 404) {
            EXPECT_NE(reply.body.find("<html>"), std::string::npos);
        } else {
            EXPECT_EQ(reply.body.size(), c.body_size);
        }
    }
}

TEST(FixtureServer, FaultsForTheNetworkTests) {
    FixtureServer server;
    Resource base;
    base.body = std::string(1000, 'x');
    base.etag = "\"t\"";

    // HEAD refused, GET served.
    Resource refusing = base;
    refusing.head_error_status = 405;
    server.set("/signed", refusing);
    const Reply head = fetch(server.url("/signed"), {}, true);
    EXPECT_EQ(head.status, 405);
    // The refusal must not give away the tag, or a client could take it for a valid answer about
    // the file.
    EXPECT_EQ(head.headers.find("ETag:"), std::string::npos);
    const Reply get = fetch(server.url("/signed"), {});
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, base.body);

    // Drops only the first two GETs.
    Resource flaky = base;
    flaky.drop_after = 300;
    flaky.faulty_gets = 2;
    server.set("/flaky", flaky);
    std::vector<std::size_t> sizes;
    // Three GETs against two faulty ones: 300, 300, then the full 1000 bytes.
    for (int i = 0; i < 3; ++i) sizes.push_back(fetch(server.url("/flaky"), {}).body.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{300, 300, 1000}));

    // Never answers: only the client's own time limit ends the wait.
    Resource silent = base;
    silent.never_answer = true;
    server.set("/silent", silent);
    const Reply nothing = fetch(server.url("/silent"), {}, false, [](CURL* curl) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 300L);
    });
    EXPECT_EQ(nothing.code, CURLE_OPERATION_TIMEDOUT);
    // No status line ever arrived, so the status keeps its zero.
    EXPECT_EQ(nothing.status, 0);
    // The request is recorded even though it gets no answer, and the client did not repeat it.
    EXPECT_EQ(server.requests_for("/silent").size(), 1u);

    // Never ends: the client stops reading after 4 MiB.
    Resource endless = base;
    endless.endless_body = true;
    server.set("/endless", endless);
    const Reply flood = fetch(server.url("/endless"), {}, false, [](CURL* curl) {
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION,
            +[](char*, size_t size, size_t count, void* out) -> size_t {
                // `out` is still the reply body set by fetch(), since only the callback was
                // replaced. The body grows by the right length without copying the data, as only
                // its size matters here.
                auto& body = *static_cast<std::string*>(out);
                body.resize(body.size() + size * count);
                // Taking 0 bytes of a non-empty chunk makes curl stop with CURLE_WRITE_ERROR. The
                // body has already grown by then, so it ends just above 4 MiB.
                return body.size() > 4 * 1024 * 1024 ? 0 : size * count;
            });
    });
    EXPECT_EQ(flood.code, CURLE_WRITE_ERROR);
    EXPECT_EQ(flood.status, 200);
    EXPECT_GT(flood.body.size(), 4u * 1024 * 1024);
    // A body without an end has no length to announce.
    EXPECT_EQ(flood.headers.find("Content-Length:"), std::string::npos);
}

}  // namespace
