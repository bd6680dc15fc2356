// The Mac's proxy settings: how scutil's text is read, what libcurl is told,
// and requests of the engine through a real forward proxy on loopback.

#include "engine/system_proxy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "engine/command.hpp"
#include "engine/download.hpp"
#include "engine/progress.hpp"
#include "engine/version_info.hpp"
#include "forward_proxy/forward_proxy.hpp"
#include "package_fixture.hpp"

namespace korvel::proxy {
void PrintTo(const ProxyRequest& r, std::ostream* os) {
    *os << r.method << " " << r.target;
}
}  // namespace korvel::proxy

namespace korvel::engine {

void PrintTo(const ProxyDecision& d, std::ostream* os) {
    *os << (d.route == ProxyDecision::Route::Proxy ? "proxy " : "direct ") << d.proxy_url
        << " shown " << d.shown << " no_proxy " << d.no_proxy << (d.excepted ? " excepted" : "");
}

namespace {

using namespace korvel::engine::testing;
using proxy::ForwardProxy;
using proxy::ProxyRequest;

// What a Mac prints with nothing set but the exceptions of a fresh system.
constexpr const char* kFreshMac = R"(<dictionary> {
  ExceptionsList : <array> {
    0 : *.local
    1 : 169.254/16
  }
  FTPPassive : 1
  HTTPEnable : 0
  HTTPSEnable : 0
}
)";

TEST(SystemProxyParseTest, ReadsTheTopLevelSettings) {
    struct Case {
        const char* name;
        std::string text;
        SystemProxySettings expected;
    };
    const std::vector<std::string> fresh_exceptions = {"*.local", "169.254/16"};
    const Case cases[] = {
        {"a fresh Mac", kFreshMac, {std::nullopt, std::nullopt, fresh_exceptions, false, false}},
        {"both proxies",
         "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 8080\n  HTTPProxy : web.corp\n"
         "  HTTPSEnable : 1\n  HTTPSPort : 3128\n  HTTPSProxy : 10.0.0.8\n}\n",
         {ProxyServer{"10.0.0.8", 3128}, ProxyServer{"web.corp", 8080}, {}, false, false}},
        {"a proxy named but switched off",
         "<dictionary> {\n  HTTPSEnable : 0\n  HTTPSPort : 3128\n  HTTPSProxy : p\n}",
         {}},
        {"switched on without a host",
         "<dictionary> {\n  HTTPSEnable : 1\n  HTTPSPort : 3128\n}",
         {}},
        {"no port is the http default",
         "<dictionary> {\n  HTTPSEnable : 1\n  HTTPSProxy : p\n}",
         {ProxyServer{"p", 80}, std::nullopt, {}, false, false}},
        {"a port that is no port",
         "<dictionary> {\n  HTTPSEnable : 1\n  HTTPSProxy : p\n  HTTPSPort : 0\n"
         "  HTTPEnable : 1\n  HTTPProxy : p\n  HTTPPort : 65536\n}",
         {}},
        {"the per-interface copies do not count",
         "<dictionary> {\n  HTTPSEnable : 0\n  __SCOPED__ : <dictionary> {\n"
         "    en0 : <dictionary> {\n      HTTPSEnable : 1\n      HTTPSPort : 1\n"
         "      HTTPSProxy : scoped\n      ExceptionsList : <array> {\n        0 : x\n"
         "      }\n    }\n  }\n}\n",
         {}},
        {"simple host names and automatic configuration",
         "<dictionary> {\n  ExcludeSimpleHostnames : 1\n  ProxyAutoConfigEnable : 1\n"
         "  ProxyAutoConfigURLString : http://wpad/proxy.pac\n}",
         {std::nullopt, std::nullopt, {}, true, true}},
        {"auto discovery",
         "<dictionary> {\n  ProxyAutoDiscoveryEnable : 1\n}",
         {std::nullopt, std::nullopt, {}, false, true}},
        {"an empty exception is kept for the translation to drop",
         "<dictionary> {\n  ExceptionsList : <array> {\n    0 : \n    1 : a.b\n  }\n}",
         {std::nullopt, std::nullopt, {"", "a.b"}, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_scutil_proxy(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(SystemProxyParseTest, RefusesTextOfAnotherShape) {
    for (const char* text :
         {"", "No proxy configuration\n", "<dictionary> {\n  HTTPSEnable : 1\n",
          "<dictionary> {\n  HTTPSEnable\n}", "<dictionary> {\n}\n}\n", "<array> {\n}"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_scutil_proxy(text).has_value());
    }
}

TEST(SystemProxyExceptionsTest, WhatLibcurlCanCarryAndWhatItCannot) {
    struct Case {
        std::vector<std::string> exceptions;
        ProxyExceptions expected;
    };
    const Case cases[] = {
        {{"*.local", "169.254/16"}, {".local,169.254.0.0/16", {}}},
        {{"10/8", "192.168.1.*", "172.16.*.*", "10.1.2.3", "10.1.2.0/24"},
         {"10.0.0.0/8,192.168.1.0/24,172.16.0.0/16,10.1.2.3,10.1.2.0/24", {}}},
        {{" Example.COM ", ".corp.example", "localhost", "10.1"},
         {"example.com,.corp.example,localhost,10.1", {}}},
        {{"fe80::/10", "[::1]"}, {"fe80::/10,::1", {}}},
        {{"*"}, {"*", {}}},
        {{"*.example.*", "www.*.com", "*corp", "1.*.3.*"},
         {"", {"*.example.*", "www.*.com", "*corp", "1.*.3.*"}}},
        // A port, a URL, blanks, a range too wide, or nothing: no host is named.
        {{"host:8080", "http://x/", "a b", "1.2.3.4/33", "", "a,b"}, {"", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.exceptions));
        const auto translated = translate_exceptions(c.exceptions);
        EXPECT_EQ(translated.no_proxy, c.expected.no_proxy);
        EXPECT_EQ(translated.patterns, c.expected.patterns);
    }
}

TEST(SystemProxyDecisionTest, RoutesEachRequest) {
    const ProxyServer corp{"proxy.corp", 3128};
    const auto with = [&](std::vector<std::string> exceptions, bool simple = false) {
        return SystemProxySettings{corp, ProxyServer{"web.corp", 8080}, std::move(exceptions),
                                   simple, false};
    };
    const auto proxied = [](std::string url, std::string shown, std::string no_proxy = {}) {
        return ProxyDecision{ProxyDecision::Route::Proxy, std::move(url), std::move(shown),
                             std::move(no_proxy), false};
    };
    const ProxyDecision direct{};
    const ProxyDecision excepted{ProxyDecision::Route::Direct, {}, {}, {}, true};
    struct Case {
        const char* name;
        SystemProxySettings settings;
        const char* scheme;
        const char* host;
        ProxyDecision expected;
    };
    const Case cases[] = {
        {"https through the https proxy", with({"*.local", "169.254/16"}), "https", "pkg.example",
         proxied("http://proxy.corp:3128", "proxy.corp:3128", ".local,169.254.0.0/16")},
        {"http through the http proxy", with({}), "http", "127.0.0.1",
         proxied("http://web.corp:8080", "web.corp:8080")},
        {"no proxy for the scheme", {corp, std::nullopt, {}, false, false}, "http", "h", direct},
        {"no proxy at all", {}, "https", "h", direct},
        {"automatic configuration goes direct",
         {corp, corp, {}, false, true},
         "https",
         "h",
         direct},
        {"a host in an excepted domain", with({"*.corp.example"}), "https", "PKG.Corp.Example",
         excepted},
        {"the domain itself, as libcurl reads it", with({"*.corp.example"}), "https",
         "corp.example", excepted},
        {"a name that only ends alike", with({"*.corp.example"}), "https", "othercorp.example",
         proxied("http://proxy.corp:3128", "proxy.corp:3128", ".corp.example")},
        {"an address in an excepted range", with({"10/8"}), "https", "10.9.8.7", excepted},
        {"an address outside it", with({"10/8"}), "https", "11.0.0.1",
         proxied("http://proxy.corp:3128", "proxy.corp:3128", "10.0.0.0/8")},
        {"a wildcard libcurl cannot carry", with({"*.example.*"}), "https", "dl.example.org",
         excepted},
        {"a simple host name when they are excluded", with({}, true), "https", "intranet",
         excepted},
        {"a simple host name otherwise", with({}), "https", "intranet",
         proxied("http://proxy.corp:3128", "proxy.corp:3128")},
        {"an IPv6 literal is no simple host name", with({}, true), "https", "[fd00::2]",
         proxied("http://proxy.corp:3128", "proxy.corp:3128")},
        {"an IPv6 proxy",
         {ProxyServer{"fd00::1", 8080}, std::nullopt, {}, false, false},
         "https",
         "h",
         proxied("http://[fd00::1]:8080", "[fd00::1]:8080")},
        {"credentials never reach the log",
         {ProxyServer{"user:secret@proxy.corp", 8080}, std::nullopt, {}, false, false},
         "https",
         "h",
         proxied("http://user:secret@proxy.corp:8080", "proxy.corp:8080")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide_proxy(c.settings, c.scheme, c.host), c.expected);
    }
}

TEST(SystemProxyEnvironmentTest, TheVariablesLibcurlReads) {
    struct Case {
        std::map<std::string, std::string> env;
        bool set;
    };
    const Case cases[] = {
        {{}, false},
        {{{"https_proxy", "http://p:1"}}, true},
        {{{"HTTPS_PROXY", "http://p:1"}}, true},
        {{{"http_proxy", "http://p:1"}}, true},
        {{{"ALL_PROXY", "socks5://p:1"}}, true},
        {{{"all_proxy", "socks5://p:1"}}, true},
        {{{"no_proxy", "*"}}, true},
        {{{"NO_PROXY", "example.com"}}, true},
        {{{"https_proxy", ""}}, true},            // set empty: libcurl goes direct, as asked
        {{{"HTTP_PROXY", "http://p:1"}}, false},  // libcurl never reads it
        {{{"PROXY", "http://p:1"}, {"ftp_proxy", "http://p:1"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.env));
        EXPECT_EQ(proxy_environment_set([&](const char* name) -> const char* {
                      const auto it = c.env.find(name);
                      return it == c.env.end() ? nullptr : it->second.c_str();
                  }),
                  c.set);
    }
}

// --- requests of the engine through a forward proxy ------------------------

constexpr const char* kArchiveTarget = "/packages/korvel-suite-arm64.zip";

// The demo's own scutil stand-in on PATH, no proxy variables in the
// environment, and each case a new run that reads the settings anew
// (new_run), as the command makes one for each run.
class SystemProxyTest : public ::testing::Test {
  protected:
    SystemProxyTest() {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY", "KORVEL_DEMO_PROXY",
                                 "KORVEL_DEMO_PROXY_EXCEPTIONS", "KORVEL_DEMO_PROXY_PAC"}) {
            env_.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
        }
        stand_ins.add("scutil", "exec '" + (test::source_dir() / "tools/demo/bin/scutil").string() +
                                    "' \"$@\"");
        new_run();
    }
    ~SystemProxyTest() override {
        run_.reset();
        // Newest first, so a variable set twice ends as it began.
        while (!env_.empty()) env_.pop_back();
    }

    // Ends the test's run and starts another: its first request reads the
    // settings as they are now.
    void new_run() {
        run_.reset();
        run_.emplace();
    }

    void set_env(const std::string& name, const std::string& value) {
        env_.push_back(std::make_unique<test::ScopedEnv>(name, value));
    }
    // The system's settings name `through` for http and https.
    void system_proxy(const ForwardProxy& through, const std::string& exceptions = "*.local") {
        set_env("KORVEL_DEMO_PROXY", "127.0.0.1:" + std::to_string(through.port()));
        set_env("KORVEL_DEMO_PROXY_EXCEPTIONS", exceptions);
    }

    Settings serve(fixture::FixtureServer& server, const std::string& ca_bundle = {}) {
        server.set_version_document(
            R"([{"OS":"korvel-suite-macos-arm64","stVer":"1","stUrl":"u","exVer":"2.4.1",)"
            R"("exUrl":")" +
            server.url(kArchiveTarget) + R"(","exPercent":100}])");
        fixture::Resource archive;
        archive.body = payload(4000);
        archive.etag = "\"tag\"";
        server.set(kArchiveTarget, archive);
        Settings settings = settings_for(server, home / "Applications");
        settings.ca_bundle = ca_bundle;
        return settings;
    }

    // The version document and then the archive, as a run asks for them.
    Result<fs::path> fetch_both(const Settings& settings, const std::string& archive_url) {
        auto list = fetch_version_info(settings, quick_limits());
        if (!list)
            return fail(list.error());
        fs::create_directories(cache);
        auto archive = download_package(settings, archive_url, "2.4.1", cache, progress_to(sink),
                                        quick_limits());
        if (!archive)
            return fail(archive.error().text);
        return *archive;
    }

    std::vector<std::string> proxy_lines() const {
        std::vector<std::string> out;
        for (const auto& line : logs.lines()) {
            if (line.find("proxy") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }

    test::TempDir home;
    fs::path cache = home / "Library/Caches/Korvel-Downloader";
    test::PathStandIns stand_ins;
    test::RecordingSink sink;
    test::LogCapture logs;

  private:
    std::vector<std::unique_ptr<test::ScopedEnv>> env_;
    std::optional<SystemProxyRun> run_;
};

TEST_F(SystemProxyTest, DocumentAndArchiveGoThroughTheProxy) {
    TestCertificate certificate;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https: CONNECT tunnels" : "http: absolute URLs");
        new_run();
        logs.clear();
        fs::remove_all(cache);  // no archive to reuse from the other case
        ForwardProxy proxy;
        system_proxy(proxy);
        fixture::FixtureServer server(tls ? certificate.server_options()
                                          : fixture::ServerOptions{});
        const Settings settings = serve(server, tls ? certificate.cert.string() : "");

        const auto archive = fetch_both(settings, server.url(kArchiveTarget));
        ASSERT_TRUE(archive.has_value()) << archive.error();
        EXPECT_EQ(test::read_file(*archive), payload(4000));

        const std::string authority = "127.0.0.1:" + std::to_string(server.port());
        const std::vector<ProxyRequest> expected =
            tls ? std::vector<ProxyRequest>(3, {"CONNECT", authority})
                : std::vector<ProxyRequest>{
                      {"GET", server.url(fixture::kVersionTarget)},
                      {"HEAD", server.url(kArchiveTarget)},
                      {"GET", server.url(kArchiveTarget)},
                  };
        EXPECT_EQ(proxy.requests(), expected);
        EXPECT_EQ(server.requests().size(), 3u);
        // Named once per run, by host and port.
        EXPECT_EQ(proxy_lines(), std::vector<std::string>{"INFO Using the system proxy 127.0.0.1:" +
                                                          std::to_string(proxy.port())});
    }
}

// The settings are read once per run, not once per process: a user who
// fixes the proxy in the system settings and starts again gets the new one.
TEST_F(SystemProxyTest, EachRunReadsTheSettingsAnew) {
    fixture::FixtureServer server;
    // No package for any machine: each run ends once it has the document.
    server.set_version_document(
        R"([{"OS":"korvel-suite-windows","stVer":"1","stUrl":"u","exVer":"2.4.1","exUrl":"u",)"
        R"("exPercent":100}])");
    test::ScopedEnv home_env("HOME", home.path().string());
    CommandEnv env;
    env.settings = settings_for(server, home / "Applications");
    env.limits = quick_limits();
    ForwardProxy first, second;
    for (const ForwardProxy* proxy : {&first, &second}) {
        system_proxy(*proxy);
        const auto run = download_app_and_install(env, std::make_shared<test::RecordingSink>());
        ASSERT_FALSE(run);
        EXPECT_EQ(proxy->requests(),
                  (std::vector<ProxyRequest>{{"GET", server.url(fixture::kVersionTarget)}}));
    }
    EXPECT_EQ(proxy_lines(),
              (std::vector<std::string>{
                  "INFO Using the system proxy 127.0.0.1:" + std::to_string(first.port()),
                  "INFO Using the system proxy 127.0.0.1:" + std::to_string(second.port())}));
}

TEST_F(SystemProxyTest, ExceptedHostGoesDirect) {
    struct Case {
        const char* exceptions;
        bool through_proxy;
    };
    const Case cases[] = {
        {"127.0.0.1", false},         {"127/8", false},
        {"*.0.0.1", false},  // a wildcard libcurl cannot carry
        {"*.local 169.254/16", true}, {"127.0.0.2", true},
    };
    ForwardProxy proxy;
    fixture::FixtureServer server;
    const Settings settings = serve(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exceptions);
        new_run();
        system_proxy(proxy, c.exceptions);
        const auto before = proxy.requests().size();
        const auto list = fetch_version_info(settings, quick_limits());
        ASSERT_TRUE(list.has_value()) << list.error();
        EXPECT_EQ(proxy.requests().size() - before, c.through_proxy ? 1u : 0u);
    }
}

TEST_F(SystemProxyTest, RefusingProxyFailsWithItsAnswer) {
    TestCertificate certificate;
    fixture::FixtureServer server(certificate.server_options());
    const Settings settings = serve(server, certificate.cert.string());
    struct Case {
        const char* name;
        std::optional<int> refusal;  // none: nothing listens on the port
        std::string says;
    };
    ForwardProxy closed;
    closed.stop();
    const Case cases[] = {
        {"403", 403, "CONNECT tunnel failed, response 403"},
        {"502", 502, "CONNECT tunnel failed, response 502"},
        {"closed port", std::nullopt, "port " + std::to_string(closed.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        new_run();
        ForwardProxy refusing;
        refusing.refuse_with(c.refusal);
        system_proxy(c.refusal ? refusing : closed);

        const auto list = fetch_version_info(settings, quick_limits());
        ASSERT_FALSE(list.has_value());
        EXPECT_TRUE(list.error().starts_with("Failed to fetch version info: ")) << list.error();
        EXPECT_NE(list.error().find(c.says), std::string::npos) << list.error();

        fs::create_directories(cache);
        const auto archive = download_package(settings, server.url(kArchiveTarget), "2.4.1", cache,
                                              progress_to(sink), quick_limits());
        ASSERT_FALSE(archive.has_value());
        EXPECT_TRUE(archive.error().text.starts_with("Failed to get file info: "))
            << archive.error().text;
        EXPECT_NE(archive.error().text.find(c.says), std::string::npos) << archive.error().text;
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(SystemProxyTest, ProxyVariableKeepsLibcurlInCharge) {
    ForwardProxy system, environment;
    system_proxy(system);
    fixture::FixtureServer server;
    const Settings settings = serve(server);
    struct Case {
        const char* name;
        const char* variable;
        std::string value;
        std::size_t through_environment;
    };
    const Case cases[] = {
        {"a proxy variable", "http_proxy", "http://127.0.0.1:" + std::to_string(environment.port()),
         1},
        {"a no-proxy variable alone", "no_proxy", "127.0.0.1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        new_run();
        test::ScopedEnv variable(c.variable, c.value);
        const auto before = environment.requests().size();
        const auto list = fetch_version_info(settings, quick_limits());
        ASSERT_TRUE(list.has_value()) << list.error();
        EXPECT_EQ(environment.requests().size() - before, c.through_environment);
    }
    EXPECT_TRUE(system.requests().empty());
    EXPECT_TRUE(proxy_lines().empty());
}

TEST_F(SystemProxyTest, AutomaticConfigurationIsLoggedOnceAndGoesDirect) {
    ForwardProxy proxy;
    system_proxy(proxy);
    set_env("KORVEL_DEMO_PROXY_PAC", "http://wpad.corp/proxy.pac");
    fixture::FixtureServer server;
    const Settings settings = serve(server);

    const auto archive = fetch_both(settings, server.url(kArchiveTarget));
    ASSERT_TRUE(archive.has_value()) << archive.error();
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(proxy_lines(),
              std::vector<std::string>{"INFO The system's automatic proxy configuration cannot be "
                                       "followed, connecting directly"});
}

TEST_F(SystemProxyTest, UnreadableSettingsGoDirectWithOneLineAtMost) {
    const std::string failed =
        "INFO Failed to read the system proxy settings, connecting directly: ";
    struct Case {
        const char* name;
        std::optional<std::string> scutil;  // the stand-in's script; none: the demo's
        bool missing;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no proxy set", std::nullopt, false, {}},
        {"no scutil on this system", std::nullopt, true, {}},
        {"scutil fails",
         "echo 'scutil: not permitted' >&2; exit 1",
         false,
         {failed + "scutil: not permitted"}},
        {"scutil hangs", "sleep 60", false, {failed + "scutil did not finish within 5 s"}},
        {"scutil says something else",
         "echo 'No proxy configuration'",
         false,
         {failed + "the settings are not a dictionary"}},
    };
    fixture::FixtureServer server;
    const Settings settings = serve(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        new_run();
        logs.clear();
        std::optional<test::PathStandIns> own;
        if (c.missing) {
            own.emplace(false);
        } else if (c.scutil) {
            own.emplace();
            own->add("scutil", *c.scutil);
        }
        for (int run_request = 0; run_request < 2; ++run_request) {
            const auto list = fetch_version_info(settings, quick_limits());
            ASSERT_TRUE(list.has_value()) << list.error();
        }
        EXPECT_EQ(proxy_lines(), c.lines);
    }
}

}  // namespace
}  // namespace korvel::engine
