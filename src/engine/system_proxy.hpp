// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/system_proxy.hpp is internal to src/engine"
#endif

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace korvel::engine {

// Apps started from the Finder or the Dock get no *_proxy variables, so the
// proxy a company sets in the Mac's network settings has to be read from the
// system itself: `scutil --proxy` prints those settings.

struct ProxyServer {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const ProxyServer&) const = default;
};

struct SystemProxySettings {
    std::optional<ProxyServer> https;  // HTTPSEnable with HTTPSProxy, HTTPSPort
    std::optional<ProxyServer> http;   // HTTPEnable with HTTPProxy, HTTPPort
    std::vector<std::string> exceptions;
    bool exclude_simple_hostnames = false;
    // A proxy auto-configuration file or auto discovery: both need a script
    // engine we do not carry.
    bool automatic = false;
    bool operator==(const SystemProxySettings&) const = default;
};

// Reads the `<dictionary> { ... }` text of `scutil --proxy`. Only the
// top-level keys count (the per-interface copies under __SCOPED__ do not).
// Fails on a text of another shape.
Result<SystemProxySettings> parse_scutil_proxy(std::string_view text);

// The exceptions as far as libcurl's no-proxy list can carry them (host and
// domain suffixes, addresses and CIDR ranges), and the wildcard patterns it
// cannot, which are matched against the request's host instead.
struct ProxyExceptions {
    std::string no_proxy;               // comma-separated, for CURLOPT_NOPROXY
    std::vector<std::string> patterns;  // lower case, '*' matches any run
    bool operator==(const ProxyExceptions&) const = default;
};
ProxyExceptions translate_exceptions(const std::vector<std::string>& exceptions);

// What one request does with the system's settings. A host among the
// exceptions (as libcurl reads its list, the wildcards it cannot carry, a
// simple host name when those are excluded) goes direct, so the log can say
// so; automatic configuration goes direct too.
struct ProxyDecision {
    enum class Route { Direct, Proxy };
    Route route = Route::Direct;
    std::string proxy_url;  // "http://host:port" when proxied
    std::string shown;      // "host:port" for the log, never credentials
    std::string no_proxy;   // libcurl's no-proxy list alongside the proxy
    bool excepted = false;  // direct because the host is one of the exceptions
    bool operator==(const ProxyDecision&) const = default;
};
ProxyDecision decide_proxy(const SystemProxySettings& settings, std::string_view scheme,
                           std::string_view host);

// Whether any proxy variable libcurl reads is present: then libcurl's own
// handling of the environment decides, and the system's settings are not read.
bool proxy_environment_set(const std::function<const char*(const char*)>& get_env);

// One run's view of the system's settings: the first request made while it
// lives reads them, the run's other requests use what it read, and each
// line about the proxy is logged once. The command makes one for the whole
// run. It is found through the thread, as a run's requests all go out from
// the thread that runs it (the command's worker, never the main one); runs
// on other threads have their own.
class SystemProxyRun {
  public:
    SystemProxyRun();
    ~SystemProxyRun();
    SystemProxyRun(const SystemProxyRun&) = delete;
    SystemProxyRun& operator=(const SystemProxyRun&) = delete;

  private:
    friend void use_system_proxy(CURL* curl, std::string_view scheme, std::string_view host);
    void route(CURL* curl, std::string_view scheme, std::string_view host);
    void log_once(const std::string& line);

    bool read_ = false;
    bool from_system_ = false;  // false: leave it to libcurl and the environment
    SystemProxySettings settings_;
    std::set<std::string> logged_;
    SystemProxyRun* outer_;  // the run this one was made inside, if any
};

// The one call every request's set-up makes: routes `curl` (about to ask
// `scheme`://`host`) as the system's settings say, as the thread's run read
// them. A request made outside any run reads them for itself.
void use_system_proxy(CURL* curl, std::string_view scheme, std::string_view host);

}  // namespace korvel::engine
