// Internal to src/engine: only that folder's files and tests include it.
#pragma once

#ifndef KORVEL_INTERNAL_ENGINE
#error "engine/http.hpp is internal to src/engine"
#endif

#include <curl/curl.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/fs.hpp"
#include "lib/result.hpp"
#include "lib/settings.hpp"
#include "limits.hpp"
#include "outage.hpp"
#include "progress.hpp"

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

// The first value of the header `name` of the reply in hand (the last reply
// after redirects), as libcurl received it; nothing when it is absent.
std::optional<std::string> reply_header(CURL* curl, const char* name);

// The HTTP status of the reply in hand; 0 before any reply.
long reply_status(CURL* curl);

// Failures of the network itself, as opposed to what the server answered: a
// connection that cannot be made, drops, stalls or times out, or a name that
// cannot be resolved. Trying again later may help.
bool is_network_failure(CURLcode code);

// libcurl's description of a failed transfer: the error buffer when filled,
// otherwise curl_easy_strerror.
std::string curl_error_text(CURLcode code, const char* error_buffer);

// Set on one attempt of a request at the start of a run, for as long as it
// is performed: passes each of libcurl's looks (about once a second while
// nothing comes, during the connect too) on to `notice`, with whether any of
// the reply came since the last, so that the page hears when the attempt
// stays silent.
class SilenceListener {
  public:
    SilenceListener(CURL* curl, StartNotice& notice);
    SilenceListener(const SilenceListener&) = delete;
    SilenceListener& operator=(const SilenceListener&) = delete;

  private:
    static int on_look(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t);

    CURL* curl_;
    StartNotice& notice_;
    curl_off_t heard_ = 0;  // header and body bytes at the last look
};

// What the server says about a file before it is asked for.
struct ServerFileInfo {
    std::optional<std::string> etag;
    std::optional<std::uint64_t> length;
    bool accepts_ranges = false;
};

// Reads the three facts from the raw header values (nullopt = header absent).
ServerFileInfo server_file_info_from_headers(std::optional<std::string_view> etag,
                                             std::optional<std::string_view> content_length,
                                             std::optional<std::string_view> accept_ranges);

struct HeadReply {
    ServerFileInfo info;
    std::optional<std::string> raw_etag;  // as sent, quotes and all
};

// A HEAD for `url`. While the network fails it is sent again, up to the
// limits' start_patience, with the waiting record sent to `progress` (when
// set) before each wait. Fails with the description of why no reply came
// (the refused URL or libcurl's words). A reply outside 2xx leaves every fact
// unknown.
Result<HeadReply> head_request(const Settings& settings, const std::string& url,
                               const std::string& user_agent, const TransferLimits& limits,
                               const Progress& progress = {});

}  // namespace korvel::engine
