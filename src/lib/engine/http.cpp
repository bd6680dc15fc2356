#include "http.hpp"

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace korvel::engine {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::string> read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in && !in.eof()) {
        return fail("cannot read " + path);
    }
    return content.str();
}

// libcurl lets a CA bundle only replace the trust store, never extend it. The
// extra bundle (a test CA) is therefore appended to libcurl's own default
// bundle and handed over as one blob, so the system's CAs stay trusted.
Result<void> trust_extra_bundle(CURL* curl, const std::string& extra_path) {
    auto extra = read_text_file(extra_path);
    if (!extra || extra->empty()) {
        return fail("Failed to read CA bundle " + extra_path);
    }
    std::string bundle;
    char* default_file = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &default_file) == CURLE_OK &&
        default_file != nullptr) {
        if (auto system = read_text_file(default_file))
            bundle = std::move(*system);
    }
    bundle += '\n';
    bundle += *extra;
    curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
    if (curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
        return fail("Failed to use CA bundle " + extra_path);
    }
    return {};
}

}  // namespace

Result<CurlHandle> new_request(const Settings& settings, const std::string& url,
                               const std::string& user_agent) {
    init_curl_once();

    // Decide on the host libcurl will actually contact, with libcurl's own URL
    // parser rather than by looking at the text.
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed)
        return fail("Out of memory");
    if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
        rc != CURLUE_OK) {
        return fail("Invalid URL " + url + ": " + curl_url_strerror(rc));
    }
    char* scheme_part = nullptr;
    char* host_part = nullptr;
    curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_part, 0);
    curl_url_get(parsed.get(), CURLUPART_HOST, &host_part, 0);
    const std::string scheme = scheme_part ? scheme_part : "";
    const std::string host = host_part ? host_part : "";
    curl_free(scheme_part);
    curl_free(host_part);

    // Plain http is only ever for a development server on this machine.
    const bool loopback_http =
        settings.allow_loopback_http && scheme == "http" && host == "127.0.0.1";
    if (scheme != "https" && !loopback_http) {
        return fail("Refusing URL " + url + ": only https is allowed");
    }

    CurlHandle curl(curl_easy_init());
    if (!curl)
        return fail("Failed to create HTTP request");
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, loopback_http ? "http,https" : "https");
    // A redirect may never downgrade to plain http, not even from the
    // development server.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Requests run on worker threads: no signals for name-resolution time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (!settings.ca_bundle.empty()) {
        if (auto trusted = trust_extra_bundle(h, settings.ca_bundle); !trusted) {
            return fail(trusted.error());
        }
    }
    return curl;
}

void apply_transfer_limits(CURL* curl, const TransferLimits& limits) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
}

std::string curl_error_text(CURLcode code, const char* error_buffer) {
    if (error_buffer != nullptr && error_buffer[0] != '\0') {
        std::string text = error_buffer;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    return curl_easy_strerror(code);
}

}  // namespace korvel::engine
