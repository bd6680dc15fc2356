/*
 * Points a curl handle at the proxy that `scutil --proxy` reports, or leaves the handle as it is.
 * use_system_proxy hands the request to the thread's innermost SystemProxyRun, or to one made for
 * that call alone, and its route reads and parses the settings once and keeps them. For each
 * request decide_proxy picks the proxy by scheme and tests the host against the exceptions, which
 * translate_exceptions has split into a list for libcurl and patterns matched here. A failure to
 * read the settings is no error for the caller: the handle stays untouched.
 */
#include "system_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include "lib/process.hpp"
#include "log.hpp"

namespace korvel::engine {
namespace {

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    // Without this exit a blank text would call substr with npos as its start, which throws.
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Only ASCII letters change, whatever the locale; bytes of a UTF-8 name pass through as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The whole text must be the number: from_chars stops at the first other character, so "80x" is
// refused by the comparison of `end`, and so are signs and blanks. Overflow comes back in `ec`.
// `max` itself is still allowed.
std::optional<unsigned> parse_number(std::string_view text, unsigned max) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

// The proxy of one scheme: "<prefix>Enable : 1" with a host. A port left
// empty in the settings is the http default, the scheme we speak to the
// proxy in; a port that is no port leaves the proxy unusable.
std::optional<ProxyServer> proxy_of(const std::map<std::string, std::string, std::less<>>& keys,
                                    const std::string& prefix) {
    // A missing key reads like an empty value. The view points into the map, which stays unchanged
    // while it is used.
    const auto get = [&](const std::string& key) -> std::string_view {
        const auto it = keys.find(key);
        return it == keys.end() ? std::string_view() : std::string_view(it->second);
    };
    if (get(prefix + "Enable") != "1" || get(prefix + "Proxy").empty())
        return std::nullopt;
    ProxyServer server{std::string(get(prefix + "Proxy")), 80};
    // Port 0 is refused here and parse_number caps the value at 65535, so the cast below loses
    // nothing.
    if (const auto port = get(prefix + "Port"); !port.empty()) {
        const auto value = parse_number(port, 65535);
        if (!value || *value == 0)
            return std::nullopt;
        server.port = static_cast<std::uint16_t>(*value);
    }
    return server;
}

// Expects text already lowered, as capitals are refused. A comma is refused too, which keeps one
// entry from becoming two in the comma-separated list.
bool is_host_text(std::string_view text, bool wildcards) {
    if (text.empty())
        return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                        c == '_' || (wildcards && c == '*');
        if (!ok)
            return false;
    }
    return true;
}

// Looks at the characters only, not at the form of the address. The colon is required because a
// name like "cafe" consists of hex digits as well.
bool is_ipv6_text(std::string_view text) {
    if (text.find(':') == std::string_view::npos)
        return false;
    for (const char c : text) {
        const bool ok =
            (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.' || c == '/';
        if (!ok)
            return false;
    }
    return true;
}

// The Mac writes address ranges short ("169.254/16", "192.168.1.*"); libcurl
// wants the whole address with its prefix length ("169.254.0.0/16").
std::optional<std::string> ipv4_range(std::string_view entry) {
    std::optional<unsigned> prefix;
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
        prefix = parse_number(entry.substr(slash + 1), 32);
        if (!prefix)
            return std::nullopt;
        entry = entry.substr(0, slash);
    }
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto dot = entry.find('.', start);
        // For the last part `dot` is npos and the count is huge; substr cuts it to what is left.
        // Empty parts, as in "10..1", are kept here and refused as octets below.
        parts.push_back(entry.substr(start, dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<unsigned> octets;
    std::size_t stars = 0;
    for (const auto part : parts) {
        if (part == "*") {
            ++stars;
            continue;
        }
        // The length cap refuses long zero-padded parts such as "0010", which parse_number alone
        // would take as 10.
        const auto octet = part.size() <= 3 ? parse_number(part, 255) : std::nullopt;
        if (!octet || stars > 0)  // numbers after a wildcard match no range
            return std::nullopt;
        octets.push_back(*octet);
    }
    // Stars alone name no network, and a star together with a slash would give two prefix lengths.
    if (octets.empty() || (stars > 0 && prefix))
        return std::nullopt;
    if (stars > 0) {
        // Each octet written out fixes 8 bits: "10.*" gives 8, "172.16.*.*" gives 16.
        prefix = static_cast<unsigned>(8 * octets.size());
    } else if (!prefix && octets.size() < 4) {
        return std::nullopt;  // "10.1" is a host name, not an address
    }
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0)
            out += '.';
        out += std::to_string(i < octets.size() ? octets[i] : 0);
    }
    if (prefix)
        out += "/" + std::to_string(*prefix);
    return out;
}

// The Mac's wildcard: '*' stands for any run of characters, dots included.
bool glob_matches(std::string_view pattern, std::string_view text) {
    // `star` is the place of the last '*' met and `resume` the text position where its run
    // currently ends. On a mismatch the run grows by one character and matching restarts behind
    // the star. For "a*c" on "abcc" the first 'c' uses up the pattern too early, so the run grows
    // to "bc" and the second 'c' completes the match.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Going back to the last star is enough: an earlier star with a longer run would only
            // leave less text for the rest.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Stars left over match the empty run, so only a remaining literal makes the match fail.
    return p == pattern.size();
}

// Takes dotted addresses of four numbers only; host names and IPv6 give nothing. Host byte order
// puts the first octet in the high bits, where the prefix mask needs it.
std::optional<std::uint32_t> ipv4_address(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

// libcurl's reading of one no-proxy entry, so the log can say which way a
// request goes: a name covers itself and every host under it, a range its
// addresses.
bool no_proxy_entry_matches(std::string_view entry, const std::string& host) {
    if (entry == "*")
        return true;
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
        const auto network = ipv4_address(std::string(entry.substr(0, slash)));
        const auto address = ipv4_address(host);
        const auto bits = parse_number(entry.substr(slash + 1), 32);
        if (!network || !address || !bits)
            return false;
        const std::uint32_t mask = *bits == 0 ? 0 : ~std::uint32_t{0} << (32 - *bits);
        return (*network & mask) == (*address & mask);
    }
    // The suffix test below checks for the dot itself, so ".example.com" and "example.com" act
    // alike.
    if (entry.starts_with('.'))
        entry.remove_prefix(1);
    // The character before the suffix must be a dot, or "notexample.com" would fall under
    // "example.com". The strict size comparison keeps that index from wrapping below zero.
    return host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                             host[host.size() - entry.size() - 1] == '.');
}

// An IPv6 address in a URL goes in brackets; a colon before an '@' belongs
// to credentials, not to the host.
std::string bracketed(const std::string& server) {
    // The last '@' counts, so one inside a password stays with the credentials: "user:pw@fe80::1"
    // becomes "user:pw@[fe80::1]".
    const auto at = server.rfind('@');
    const std::size_t host = at == std::string::npos ? 0 : at + 1;
    if (server.find(':', host) != std::string::npos && server[host] != '[')
        return server.substr(0, host) + "[" + server.substr(host) + "]";
    return server;
}

// The run of the thread's requests, innermost first.
thread_local SystemProxyRun* current_run = nullptr;

// The system's settings, or nothing when the environment or a failure leaves
// the connection to libcurl.
std::optional<SystemProxySettings> read_system_settings() {
    // Asked first, so that no process is started when the environment already decides.
    if (proxy_environment_set([](const char* name) { return std::getenv(name); }))
        return std::nullopt;
    // A hung scutil must not hold up the run: the settings are a nicety,
    // the direct connection is the fallback.
    ProcessLimits limits;
    limits.deadline = std::chrono::seconds(5);
    const auto output = run_process("scutil", {"--proxy"}, limits);
    const std::string failed = "Failed to read the system proxy settings, connecting directly: ";
    if (!output) {
        // Without scutil (any system but a Mac) there are no such settings
        // to miss, so nothing is said.
        if (output.error() != os_error(ENOENT))
            log_info(failed + output.error());
        return std::nullopt;
    }
    if (!output->success()) {
        log_info(failed + failure_message("scutil", *output));
        return std::nullopt;
    }
    auto parsed = parse_scutil_proxy(output->out);
    if (!parsed) {
        log_info(failed + parsed.error());
        return std::nullopt;
    }
    return std::move(*parsed);
}

}  // namespace

// Goes line by line and tracks the nesting: depth 1 is the top-level dictionary, where "key :
// value" lines are collected, and depth 2 counts only inside the top-level ExceptionsList, whose
// lines read "index : entry". Deeper or other nested lines are passed over but must still be well
// formed. The proxies are put together at the end, so the order of the keys does not matter.
Result<SystemProxySettings> parse_scutil_proxy(std::string_view text) {
    std::map<std::string, std::string, std::less<>> keys;
    SystemProxySettings settings;
    int depth = 0;
    bool started = false;
    bool in_exceptions = false;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty())
            continue;
        if (!started) {
            if (line != "<dictionary> {")
                return fail("the settings are not a dictionary");
            started = true;
            depth = 1;
            continue;
        }
        // Coming before the "}" test, this also stops a surplus brace from taking the depth below
        // zero.
        if (depth == 0)
            return fail("text after the settings");
        if (line == "}") {
            --depth;
            // Only a return to the top level ends the list; a block closed further down leaves the
            // flag alone.
            if (depth == 1)
                in_exceptions = false;
            continue;
        }
        // The first " :" splits the line, so a value may hold colons of its own, as an IPv6
        // address does. When the value is empty, colon + 2 is the line's length, which substr
        // still accepts.
        const auto colon = line.find(" :");
        if (colon == std::string_view::npos)
            return fail("a line without a key");
        const std::string_view key = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 2));
        // Every nested block has to be counted, wanted or not, or its "}" would close the outer
        // dictionary.
        if (value.ends_with("{")) {
            if (depth == 1 && key == "ExceptionsList" && value.starts_with("<array>"))
                in_exceptions = true;
            ++depth;
            continue;
        }
        // When a key comes twice, the later value wins.
        if (depth == 1)
            keys.insert_or_assign(std::string(key), std::string(value));
        else if (depth == 2 && in_exceptions)
            settings.exceptions.emplace_back(value);
    }
    if (!started)
        return fail("no settings");
    // A text cut short is refused as a whole, since its missing part could have held exceptions.
    if (depth != 0)
        return fail("the settings end early");

    settings.https = proxy_of(keys, "HTTPS");
    settings.http = proxy_of(keys, "HTTP");
    const auto on = [&](std::string_view key) {
        const auto it = keys.find(key);
        return it != keys.end() && it->second == "1";
    };
    settings.exclude_simple_hostnames = on("ExcludeSimpleHostnames");
    settings.automatic = on("ProxyAutoConfigEnable") || on("ProxyAutoDiscoveryEnable");
    return settings;
}

ProxyExceptions translate_exceptions(const std::vector<std::string>& exceptions) {
    ProxyExceptions out;
    const auto add = [&](const std::string& entry) {
        if (!out.no_proxy.empty())
            out.no_proxy += ',';
        out.no_proxy += entry;
    };
    for (const auto& raw : exceptions) {
        std::string entry = lower(trim(raw));
        // An address in brackets is compared without them, and decide_proxy strips the request's
        // host the same way.
        if (entry.size() > 2 && entry.starts_with('[') && entry.ends_with(']'))
            entry = entry.substr(1, entry.size() - 2);
        if (entry == "*") {
            add(entry);
        } else if (auto range = ipv4_range(entry)) {
            add(*range);
        } else if (is_ipv6_text(entry)) {
            add(entry);
        } else if (is_host_text(entry, false)) {
            add(entry);  // libcurl also takes it as a domain suffix
        } else if (entry.starts_with("*.") && is_host_text(entry.substr(2), false)) {
            add(entry.substr(1));  // ".domain": the domain and every host in it
        } else if (is_host_text(entry, true)) {
            out.patterns.push_back(entry);
        }
        // Anything else (a port, a URL, blanks) can match no host name.
    }
    return out;
}

ProxyDecision decide_proxy(const SystemProxySettings& settings, std::string_view scheme,
                           std::string_view host) {
    ProxyDecision decision;
    if (settings.automatic)
        return decision;
    // The last branch is a temporary, which makes the whole expression a copy; binding it to the
    // reference keeps it alive until the function returns. Schemes are compared as written, in
    // lower case.
    const auto& server = scheme == "https"  ? settings.https
                         : scheme == "http" ? settings.http
                                            : std::optional<ProxyServer>();
    if (!server)
        return decision;

    std::string name = lower(host);
    if (name.size() > 2 && name.starts_with('[') && name.ends_with(']'))
        name = name.substr(1, name.size() - 2);
    // The colon test keeps an IPv6 address such as "::1", which has no dots either, from counting
    // as a simple name.
    const bool simple = name.find('.') == std::string::npos && name.find(':') == std::string::npos;
    const ProxyExceptions exceptions = translate_exceptions(settings.exceptions);
    bool excepted = settings.exclude_simple_hostnames && simple;
    for (const auto& pattern : exceptions.patterns)
        excepted = excepted || glob_matches(pattern, name);
    // Walks the same list that libcurl will get, so the logged route comes from the translated
    // entries and not from the raw ones.
    for (std::size_t start = 0; start < exceptions.no_proxy.size();) {
        auto end = exceptions.no_proxy.find(',', start);
        if (end == std::string::npos)
            end = exceptions.no_proxy.size();
        excepted =
            excepted || no_proxy_entry_matches(
                            std::string_view(exceptions.no_proxy).substr(start, end - start), name);
        start = end + 1;
    }
    if (excepted) {
        decision.excepted = true;
        return decision;
    }

    const std::string port = std::to_string(server->port);
    decision.route = ProxyDecision::Route::Proxy;
    decision.proxy_url = "http://" + bracketed(server->host) + ":" + port;
    // The credentials stay in proxy_url, which libcurl needs, and are cut off here with the same
    // last '@' that bracketed looks for.
    std::string shown = server->host;
    if (const auto at = shown.rfind('@'); at != std::string::npos)
        shown = shown.substr(at + 1);
    decision.shown = bracketed(shown) + ":" + port;
    // This host is already known not to be excepted; the list still goes along for other hosts the
    // handle may reach, such as after a redirect.
    decision.no_proxy = exceptions.no_proxy;
    return decision;
}

bool proxy_environment_set(const std::function<const char*(const char*)>& get_env) {
    // The names libcurl itself reads (it ignores HTTP_PROXY in capitals);
    // one set even empty is the environment's say.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        if (get_env(name) != nullptr)
            return true;
    }
    return false;
}

// The outer run is saved before current_run is replaced, so runs form a stack. They must end on
// the thread that made them, innermost first, or current_run would point to a dead run.
SystemProxyRun::SystemProxyRun() : outer_(current_run) {
    current_run = this;
}

SystemProxyRun::~SystemProxyRun() {
    current_run = outer_;
}

void SystemProxyRun::log_once(const std::string& line) {
    // insert reports true only for a line not yet in the set. Lines that name a host therefore
    // appear once for each host.
    if (logged_.insert(line).second)
        log_info(line);
}

void SystemProxyRun::route(CURL* curl, std::string_view scheme, std::string_view host) {
    if (!read_) {
        auto settings = read_system_settings();
        // Set after a failure too, so a missing or hanging scutil costs the run one attempt and
        // not one for each request.
        read_ = true;
        from_system_ = settings.has_value();
        if (settings)
            settings_ = std::move(*settings);
    }
    if (!from_system_)
        return;
    if (settings_.automatic) {
        log_once(
            "The system's automatic proxy configuration cannot be followed, connecting directly");
        return;
    }
    // A direct route without an exception, such as a scheme with no proxy set, matches neither
    // branch below: the handle stays as it is and nothing is logged.
    const ProxyDecision decision = decide_proxy(settings_, scheme, host);
    if (decision.route == ProxyDecision::Route::Proxy) {
        // libcurl copies string options, so the strings may go away with `decision` when this
        // returns.
        curl_easy_setopt(curl, CURLOPT_PROXY, decision.proxy_url.c_str());
        if (!decision.no_proxy.empty())
            curl_easy_setopt(curl, CURLOPT_NOPROXY, decision.no_proxy.c_str());
        log_once("Using the system proxy " + decision.shown);
    } else if (decision.excepted) {
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        log_once("Connecting directly to " + std::string(host) +
                 ", an exception to the system proxy");
    }
}

void use_system_proxy(CURL* curl, std::string_view scheme, std::string_view host) {
    if (current_run != nullptr) {
        current_run->route(curl, scheme, host);
        return;
    }
    // Registers itself as the thread's run for the length of this call. Its settings and its
    // record of logged lines end with it, so the next such call reads the settings anew.
    SystemProxyRun alone;
    alone.route(curl, scheme, host);
}

}  // namespace korvel::engine
