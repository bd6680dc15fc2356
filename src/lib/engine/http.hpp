// Internal to src/lib/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_LIB_ENGINE
#error "lib/engine/http.hpp is internal to src/lib/engine"
#endif

#include <curl/curl.h>

#include <memory>
#include <string>

#include "lib/engine/limits.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"

namespace korvel::engine {

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A request handle carrying what every request of ours shares: the URL, the
// User-Agent, verified TLS (plus the settings' extra CA bundle), and the
// allowed protocols (https only; plain http only to 127.0.0.1 where the
// settings allow it), also for redirects. Fails with a text saying why the URL
// is refused.
Result<CurlHandle> new_request(const Settings& settings, const std::string& url,
                               const std::string& user_agent);

// The connect and stall time-outs of `limits` on a request.
void apply_transfer_limits(CURL* curl, const TransferLimits& limits);

// libcurl's description of a failed transfer: the error buffer when filled,
// otherwise curl_easy_strerror.
std::string curl_error_text(CURLcode code, const char* error_buffer);

}  // namespace korvel::engine
