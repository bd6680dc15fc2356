/*
 * Sets up libcurl requests under one policy for schemes, TLS, redirects and proxy, and asks a
 * server about a file with a HEAD. For a HEAD, head_request hands head_once to the start-of-run
 * retry helper; an attempt builds its own handle, adds limits and a silence listener, performs the
 * transfer and turns the reply's headers into typed facts. The reply readers take their answers
 * from the handle, so they belong after a transfer and before the handle is freed. A failed
 * attempt carries a text and a flag telling network trouble from other causes.
 */
#include "http.hpp"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include "log.hpp"
#include "outage.hpp"
#include "system_proxy.hpp"

namespace korvel::engine {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl's global set-up has to come before its other calls, and requests run on worker threads.
// The once flag lets the first request do it while others arriving at the same moment wait.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::string> read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // A file that cannot be opened has the fail bit set without end-of-file and is refused here.
    // An empty file sets the fail bit on `content` only, so it comes back as an empty string, not
    // as a failure.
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
    // The path string belongs to libcurl and must not be freed here, unlike the URL parts in
    // new_request.
    if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &default_file) == CURLE_OK &&
        default_file != nullptr) {
        if (auto system = read_text_file(default_file))
            bundle = std::move(*system);
    }
    // The first bundle may end without a line break. Its last END line would then run into the
    // extra bundle's first BEGIN line and spoil the PEM text; a blank line does no harm.
    bundle += '\n';
    bundle += *extra;
    // `bundle` is gone when this function returns, long before the transfer, so libcurl must take
    // its own copy.
    curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
    if (curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
        return fail("Failed to use CA bundle " + extra_path);
    }
    return {};
}

// Header values as HTTP carries them: visible ASCII, spaces and tabs.
bool is_visible_ascii(std::string_view value) {
    for (const char c : value) {
        // As an unsigned value a UTF-8 byte such as 0xC3 is 195, above 0x7E, and is refused
        // whether or not char is signed. An empty value passes the loop.
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E))
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> reply_header(CURL* curl, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr) {
        return std::nullopt;
    }
    // Copied at once, because libcurl owns the header and the next header lookup on this handle
    // may overwrite it.
    return std::string(header->value);
}

long reply_status(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

Result<CurlHandle> new_request(const Settings& settings, const std::string& url,
                               const std::string& user_agent) {
    init_curl_once();

    // Decide on the host libcurl will actually contact, with libcurl's own URL
    // parser rather than by looking at the text.
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed)
        return fail("Out of memory");
    // With no flags set libcurl does not guess a scheme, so "example.com/file" already fails here.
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
    // An eleventh redirect fails the transfer with a code that is_network_failure does not list.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Requests run on worker threads: no signals for name-resolution time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Behind a company proxy the Mac's network settings name it.
    use_system_proxy(h, scheme, host);
    // A bundle that is configured but unusable fails the request here, where the text can name the
    // file, instead of later as a certificate error.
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
    // No limit is set on the whole transfer, so a long download may go on while it keeps above
    // this speed. The time options take whole seconds and get the bare count: a duration type
    // counting milliseconds would turn 30 seconds into 30000.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
}

bool is_network_failure(CURLcode code) {
    // A stall caught by the low-speed limit arrives as CURLE_OPERATIONTIMEDOUT, and a body shorter
    // than announced as CURLE_PARTIAL_FILE. Failed certificate checks and refused protocols fall
    // to the default.
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

SilenceListener::SilenceListener(CURL* curl, StartNotice& notice) : curl_(curl), notice_(notice) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &SilenceListener::on_look);
    // The handle keeps this bare pointer, so the listener must stay alive and in place for as long
    // as a transfer runs on it.
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    // libcurl leaves progress calls off by default; without this line on_look would not be called.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

int SilenceListener::on_look(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* listener = static_cast<SilenceListener*>(self);
    // A reply that is nothing but headers (a HEAD's) counts as heard too.
    long header_bytes = 0;
    curl_easy_getinfo(listener->curl_, CURLINFO_HEADER_SIZE, &header_bytes);
    // With 300 header bytes and no body, the first look compares 300 with 0 and reports news; the
    // next finds 300 again and reports silence.
    const curl_off_t heard = received + header_bytes;
    listener->notice_.look(heard != listener->heard_);
    listener->heard_ = heard;
    // Any other ordinary value would make libcurl abort the transfer.
    return 0;
}

std::string curl_error_text(CURLcode code, const char* error_buffer) {
    if (error_buffer != nullptr && error_buffer[0] != '\0') {
        std::string text = error_buffer;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    return curl_easy_strerror(code);
}

ServerFileInfo server_file_info_from_headers(std::optional<std::string_view> etag,
                                             std::optional<std::string_view> content_length,
                                             std::optional<std::string_view> accept_ranges) {
    ServerFileInfo info;
    // A tag with other bytes counts as absent. Otherwise "abc" in quotes becomes abc, and a pair
    // of quotes alone gives an empty tag, which is still set.
    if (etag && is_visible_ascii(*etag)) {
        std::string_view tag = *etag;
        while (tag.starts_with('"')) tag.remove_prefix(1);
        while (tag.ends_with('"')) tag.remove_suffix(1);
        info.etag = std::string(tag);
    }
    if (content_length && is_visible_ascii(*content_length)) {
        std::string_view digits = *content_length;
        if (digits.starts_with('+'))
            digits.remove_prefix(1);
        std::uint64_t value = 0;
        // from_chars takes no plus sign, hence the step before: "+1024" gives 1024. The whole text
        // must be used up, so "12 34", "-1", an empty value or a number beyond 64 bits leaves the
        // length unknown, not 0.
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size()) {
            info.length = value;
        }
    }
    // The match is exact: "none", "Bytes" or a missing header all mean no ranges.
    info.accepts_ranges = accept_ranges && *accept_ranges == "bytes";
    return info;
}

namespace {

Attempted<HeadReply> head_once(const Settings& settings, const std::string& url,
                               const std::string& user_agent, const TransferLimits& limits,
                               StartNotice& notice) {
    // A request that cannot even be built is flagged as no network failure, since the network had
    // no part in it.
    auto request = new_request(settings, url, user_agent);
    if (!request)
        return std::unexpected(RequestFailure{request.error(), false});
    CURL* curl = request->get();
    // Zeroed, so that a buffer libcurl never wrote to reads as empty and curl_error_text falls
    // back on the general description.
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    apply_transfer_limits(curl, limits);
    // It needs a name although nothing reads it: an unnamed temporary would be destroyed before
    // the transfer starts, leaving the handle with a dangling pointer.
    const SilenceListener listener(curl, notice);
    if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
        return std::unexpected(
            RequestFailure{curl_error_text(code, error_buffer), is_network_failure(code)});
    }
    // Some hosts refuse HEAD (links signed for GET alone answer 403 or 405).
    // An error page's headers describe the error page, not the file, so the
    // facts stay unknown and the GET's own reply decides.
    if (const long status = reply_status(curl); status < 200 || status > 299) {
        log_info("HEAD request answered with HTTP status " + std::to_string(status) +
                 ", going on without the server's file information");
        // This is a success with nothing filled in, so a 405 does not become an error in
        // head_request.
        return HeadReply{};
    }
    HeadReply reply;
    reply.raw_etag = reply_header(curl, "etag");
    const auto length = reply_header(curl, "content-length");
    const auto ranges = reply_header(curl, "accept-ranges");
    reply.info = server_file_info_from_headers(reply.raw_etag, length, ranges);
    return reply;
}

}  // namespace

Result<HeadReply> head_request(const Settings& settings, const std::string& url,
                               const std::string& user_agent, const TransferLimits& limits,
                               const Progress& progress) {
    auto reply = ride_out_at_start<HeadReply>(
        limits, progress, "HEAD request",
        [&](StartNotice& notice) { return head_once(settings, url, user_agent, limits, notice); });
    // Only the text goes on to the caller; the network flag stays behind with the attempt.
    if (!reply)
        return fail(std::move(reply.error().text));
    return std::move(*reply);
}

}  // namespace korvel::engine
