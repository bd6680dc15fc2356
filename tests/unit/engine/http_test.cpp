// Every request of the engine goes through new_request: these tests pin down
// what it lets through (TLS with verification, plain http only to the local
// development server) against a real server on 127.0.0.1.

#include <gtest/gtest.h>

#include "engine/http.hpp"
#include "fixture_server/fixture_server.hpp"
#include "lib/process.hpp"
#include "support/test_support.hpp"

namespace korvel::engine {
namespace {

using fixture::FixtureServer;
using fixture::Resource;
using test::TempDir;

struct Reply {
    CURLcode code = CURLE_OK;
    std::string error;
    long status = 0;
    std::string body;
};

// Write callback for libcurl, which may call it several times for one body. Returning anything
// other than the number of bytes received would make libcurl abort the transfer.
std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Runs a prepared request to its end and gathers the outcome. A failed transfer is reported in the
// reply and not asserted here, since several tests expect one.
Reply perform(CurlHandle& curl) {
    Reply reply;
    // Starts zeroed, so that if libcurl writes no detail it reads as empty text and
    // curl_error_text falls back to the general message for the code.
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    reply.code = curl_easy_perform(curl.get());
    // The handle outlives this function but the buffer does not, so it is detached before
    // returning. Its text is still readable on the next line.
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, nullptr);
    reply.error = curl_error_text(reply.code, error_buffer);
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

Resource serving(std::string body) {
    Resource resource;
    resource.body = std::move(body);
    return resource;
}

Settings loopback_settings(bool allow_http) {
    Settings settings;
    settings.allow_loopback_http = allow_http;
    return settings;
}

TEST(NewRequestTest, PlainHttpOnlyToTheLocalDevelopmentServer) {
    FixtureServer server;
    server.set("/a", serving("hello"));
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* name;
        bool allow_http;
        std::string url;
        std::optional<std::string> refusal;  // nullopt = the request is made
    };
    const Case cases[] = {
        {"allowed", true, "http://127.0.0.1:" + port + "/a", std::nullopt},
        {"upper-case scheme", true, "HTTP://127.0.0.1:" + port + "/a", std::nullopt},
        {"not allowed by the settings", false, "http://127.0.0.1:" + port + "/a",
         "Refusing URL http://127.0.0.1:" + port + "/a: only https is allowed"},
        {"other loopback name", true, "http://localhost:" + port + "/a",
         "Refusing URL http://localhost:" + port + "/a: only https is allowed"},
        {"user part naming the host", true, "http://127.0.0.1@localhost:" + port + "/a",
         "Refusing URL http://127.0.0.1@localhost:" + port + "/a: only https is allowed"},
        {"other scheme", true, "ftp://127.0.0.1:" + port + "/a",
         "Refusing URL ftp://127.0.0.1:" + port + "/a: only https is allowed"},
        {"file", true, "file:///etc/passwd",
         "Refusing URL file:///etc/passwd: only https is allowed"},
        {"no URL at all", true, "not a url", "Invalid URL not a url: Bad scheme"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by all cases, so earlier requests are dropped before counting this
        // one's.
        server.clear_requests();
        auto request = new_request(loopback_settings(c.allow_http), c.url, "UA");
        if (c.refusal) {
            ASSERT_FALSE(request.has_value());
            EXPECT_EQ(request.error(), *c.refusal);
            // A refusal comes from new_request itself, before a transfer is started.
            EXPECT_TRUE(server.requests().empty());
            continue;
        }
        ASSERT_TRUE(request.has_value()) << request.error();
        const Reply reply = perform(*request);
        EXPECT_EQ(reply.code, CURLE_OK) << reply.error;
        EXPECT_EQ(reply.body, "hello");
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].header("User-Agent"), "UA");
    }
}

TEST(NewRequestTest, RedirectsAreFollowedButNeverToPlainHttp) {
    FixtureServer server;
    // A second server, so that a followed redirect would show up in its own request list.
    FixtureServer other;
    other.set("/b", serving("elsewhere"));
    Resource redirect;
    redirect.redirect_to = other.url("/b");
    server.set("/to-http", redirect);

    // Plain http is allowed here and the redirect also leads to a local server, yet it must fail:
    // the allowance covers the first URL and not the ones it redirects to. Building the request
    // therefore succeeds, and the refusal appears only during the transfer.
    auto request = new_request(loopback_settings(true), server.url("/to-http"), "UA");
    ASSERT_TRUE(request.has_value());
    const Reply reply = perform(*request);
    EXPECT_EQ(reply.code, CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_NE(reply.error.find("http"), std::string::npos) << reply.error;
    EXPECT_TRUE(other.requests().empty());
}

// A throw-away certificate authority and server certificate made with the
// openssl tool.
struct TlsFiles {
    // Must be declared before the two paths, whose initialisers use it.
    TempDir dir;
    fs::path cert = dir / "cert.pem";
    fs::path key = dir / "key.pem";
    // Makes a self-signed certificate, so the same file serves as the server's certificate and as
    // the CA bundle that trusts it. The key is left unencrypted, so no passphrase is needed to
    // load it.
    explicit TlsFiles(const std::string& subject_alt_name) {
        const auto made = run_process(
            "openssl",
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=Korvel test", "-addext",
             "subjectAltName=" + subject_alt_name, "-keyout", key.string(), "-out", cert.string()});
        // Covers both a tool that could not be run and one that reported failure. It throws
        // because googletest's ASSERT macros cannot be used in a constructor.
        if (!made || !made->success())
            throw std::runtime_error("openssl req failed");
    }
};

TEST(NewRequestTest, TlsIsVerifiedAgainstTheSystemStorePlusTheExtraBundle) {
    const TlsFiles right_host("IP:127.0.0.1");
    const TlsFiles wrong_host("DNS:korvel.invalid");
    struct Case {
        const char* name;
        const TlsFiles* served;
        bool trust_it;
        std::optional<std::string> error_part;  // nullopt = success
    };
    const Case cases[] = {
        {"trusted", &right_host, true, std::nullopt},
        {"unknown issuer", &right_host, false, "SSL certificate problem"},
        {"other host name", &wrong_host, true, "target host name '127.0.0.1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::ServerOptions options;
        options.tls_certificate = c.served->cert.string();
        options.tls_private_key = c.served->key.string();
        FixtureServer server(options);
        server.set("/a", serving("secret"));
        // Plain http stays forbidden, so these cases also show that https to a loopback address
        // needs no special permission.
        Settings settings = loopback_settings(false);
        if (c.trust_it)
            settings.ca_bundle = c.served->cert.string();

        auto request = new_request(settings, server.url("/a"), "UA");
        ASSERT_TRUE(request.has_value()) << request.error();
        const Reply reply = perform(*request);
        if (!c.error_part) {
            EXPECT_EQ(reply.code, CURLE_OK) << reply.error;
            EXPECT_EQ(reply.body, "secret");
        } else {
            EXPECT_NE(reply.code, CURLE_OK);
            EXPECT_NE(reply.error.find(*c.error_part), std::string::npos) << reply.error;
            // The body must stay empty, because the certificate is checked before any content is
            // exchanged.
            EXPECT_EQ(reply.body, "");
        }
    }
}

// The bundle is read while the request is being built, so the error comes from new_request and no
// transfer is needed to see it.
TEST(NewRequestTest, UnreadableExtraBundleIsAFailure) {
    Settings settings;
    settings.ca_bundle = "/nonexistent/korvel-ca.pem";
    const auto request = new_request(settings, "https://127.0.0.1:1/", "UA");
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error(), "Failed to read CA bundle /nonexistent/korvel-ca.pem");
}

TEST(ServerFileInfoTest, ReadFromHeaderValues) {
    using Opt = std::optional<std::string_view>;
    struct Case {
        const char* name;
        // An absent header (nullopt) differs from an empty one: an empty etag gives an empty tag,
        // an absent one gives none.
        Opt etag, length, ranges;
        ServerFileInfo expected;
    };
    // Quotes are stripped only from the two ends: """a"b"" becomes a"b, while W/"abc" starts with
    // W and so loses just its last quote. A tag with a control character other than tab, or with
    // non-ASCII bytes, is dropped. A length may have one leading plus and must otherwise be all
    // digits; 18446744073709551615 is the largest 64-bit value, and one more yields no length.
    // Ranges count only for exactly "bytes", so "Bytes" and "bytes " do not.
    const Case cases[] = {
        {"nothing sent",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {std::nullopt, std::nullopt, false}},
        {"strong tag", "\"0a1b2c3d4e5f6a7b\"", "800", "bytes", {"0a1b2c3d4e5f6a7b", 800, true}},
        {"weak tag keeps W/", "W/\"abc\"", "+800", "none", {"W/\"abc", 800, false}},
        {"every outer quote", "\"\"\"a\"b\"\"", "0", "Bytes", {"a\"b", 0, false}},
        {"only quotes",
         "\"\"",
         "18446744073709551615",
         "bytes ",
         {"", 18446744073709551615ull, false}},
        {"empty values", "", "", "", {"", std::nullopt, false}},
        {"space and tab are visible", "\"a b\tc\"", "12a", "bytes", {"a b\tc", std::nullopt, true}},
        {"control character", "\"a\x01\"", "-1", std::nullopt, {std::nullopt, std::nullopt, false}},
        {"not ASCII",
         "\"\xC3\xA9\"",
         "18446744073709551616",
         std::nullopt,
         {std::nullopt, std::nullopt, false}},
        {"bad lengths", std::nullopt, " 5", std::nullopt, {std::nullopt, std::nullopt, false}},
        {"plus alone", std::nullopt, "+", std::nullopt, {std::nullopt, std::nullopt, false}},
        {"two signs", std::nullopt, "++5", std::nullopt, {std::nullopt, std::nullopt, false}},
        {"non-ASCII length",
         std::nullopt,
         "5\xC2\xA0",
         std::nullopt,
         {std::nullopt, std::nullopt, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ServerFileInfo info = server_file_info_from_headers(c.etag, c.length, c.ranges);
        EXPECT_EQ(info.etag, c.expected.etag);
        EXPECT_EQ(info.length, c.expected.length);
        EXPECT_EQ(info.accepts_ranges, c.expected.accepts_ranges);
    }
}

// Text in the buffer wins and loses its trailing newline; an empty or null buffer gives libcurl's
// general message for the code.
TEST(CurlErrorTextTest, PrefersTheDetailedBuffer) {
    EXPECT_EQ(curl_error_text(CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 1\n"),
              "Failed to connect to 127.0.0.1 port 1");
    EXPECT_EQ(curl_error_text(CURLE_COULDNT_CONNECT, ""), "Couldn't connect to server");
    EXPECT_EQ(curl_error_text(CURLE_COULDNT_CONNECT, nullptr), "Couldn't connect to server");
}

}  // namespace
}  // namespace korvel::engine
