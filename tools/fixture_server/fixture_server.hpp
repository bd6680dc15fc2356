#pragma once

// A package server for tests, demos and benchmarks: HTTP/1.1 (optionally over
// TLS) on 127.0.0.1, serving a version document and archives with ETag,
// Content-Length, Accept-Ranges and byte ranges, plus the misbehaviours real
// servers and networks show. It records every request so tests can check what
// the client sent.
//
// The header keeps to standard types so test code does not pull in Beast.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::fixture {

inline constexpr std::string_view kVersionTarget = "/static/exe/latestVersion";

// What the server answers for one target. The defaults describe a well
// behaved server; each fault field makes it misbehave in one way.
struct Resource {
    // Content: `body`, or when `file` is set, the file streamed from disk in
    // `write_chunk` pieces (never read whole, so it may be gigabytes).
    std::string body;
    std::filesystem::path file;
    // ETag header value exactly as sent, quotes included (e.g. "\"abc\"" or
    // "W/\"abc\""); no ETag header when absent.
    std::optional<std::string> etag;
    bool accept_ranges = true;  // "Accept-Ranges: bytes" and Range support
    std::string content_type = "application/zip";
    std::size_t write_chunk = 64 * 1024;

    // --- faults -----------------------------------------------------------
    // Answer every request (GET, and HEAD unless error_on_head is false) with
    // this status and a small HTML page, e.g. 404 or 500.
    std::optional<int> error_status;
    bool error_on_head = true;
    // Answer HEAD alone with this status and no archive headers (e.g. 405 or
    // 403, as links signed for GET only do); GETs are served as usual.
    std::optional<int> head_error_status;
    // Answer ranged GETs with 416 and "Content-Range: bytes */<size>".
    bool range_not_satisfiable = false;
    // Answer ranged GETs with 200 and the whole body.
    bool ignore_range = false;
    // Serve a range whatever If-Range names, as some caches and mirrors do:
    // a 206 of the current content even when the client's tag is another.
    bool ignore_if_range = false;
    // Content-Range sent with a 206 instead of the true one.
    std::optional<std::string> content_range_override;
    // Close the connection after this many body bytes of a GET.
    std::optional<std::uint64_t> drop_after;
    // After this many body bytes of a GET, send nothing for `stall_for`.
    std::optional<std::uint64_t> stall_after;
    std::chrono::milliseconds stall_for{0};
    // Instead of going silent at stall_after, send one byte every this long:
    // a download that crawls without ever stalling, frozen at a percentage.
    std::chrono::milliseconds trickle_every{0};
    // drop_after and stall_after apply to the first this many GETs that are
    // served content (error and 416 answers do not count); later GETs are
    // served in full. Unset: every GET. set() starts the count anew.
    std::optional<unsigned> faulty_gets;
    // Read the request and never answer it; the connection stays open until
    // the client gives up or the server stops.
    bool never_answer = false;
    // Send the headers without a length, then `body` (or spaces) over and
    // over, for good.
    bool endless_body = false;
    // Content-Length announced (HEAD and GET) instead of the true one. The true
    // bytes are sent; when fewer than announced, the connection is closed.
    std::optional<std::uint64_t> announced_length;
    // No Content-Length at all: the body ends when the connection closes.
    bool omit_content_length = false;
    // Bytes sent after the body (only meaningful with omit_content_length).
    std::string trailing_bytes;
    // Upper bound on body bytes per second of a GET; 0 = as fast as possible.
    std::uint64_t bytes_per_second = 0;
    // Answer with 302 and this Location instead of content.
    std::optional<std::string> redirect_to;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    // Case-insensitive header lookup; nullopt when the header is absent.
    std::optional<std::string> header(std::string_view name) const;
};

struct ServerOptions {
    std::uint16_t port = 0;  // 0 = an ephemeral port
    // Serve HTTPS with this PEM certificate chain and key when both are set.
    std::filesystem::path tls_certificate;
    std::filesystem::path tls_private_key;
};

// Runs on its own thread from construction until stop() or destruction.
class FixtureServer {
  public:
    FixtureServer();  // plain HTTP on an ephemeral port
    explicit FixtureServer(const ServerOptions& options);
    ~FixtureServer();
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" (or https)
    std::string base_url() const;
    std::string url(std::string_view target) const { return base_url() + std::string(target); }

    // Adds or replaces what `target` serves (e.g. a new ETag between runs).
    void set(std::string target, Resource resource);
    void remove(const std::string& target);
    // Edits the stored resource in place; does nothing for an unknown target.
    void update(const std::string& target, const std::function<void(Resource&)>& edit);
    // The version document at /static/exe/latestVersion.
    void set_version_document(std::string body);

    // Called for every request after it is recorded and before it is
    // answered (on the server's thread), e.g. to change the archive between
    // a client's HEAD and its GET. Must not call requests()/clear_requests().
    void on_request(std::function<void(const RecordedRequest&)> hook);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_for(std::string_view target) const;
    void clear_requests();

    // --- outages -----------------------------------------------------------
    // The network going away and coming back, as a Wi-Fi switch or a router
    // restart looks to the client. Each call returns once done and may come
    // from any thread, the on_request hook included; none does anything
    // after stop().
    //
    // go_down() closes the listener and every open connection at once: a
    // download in the middle of its body is cut after the bytes written so
    // far (the client sees the connection closed), and so are requests
    // waiting in a fault (stall_after, never_answer). New connections are
    // refused until come_back() listens again on the same port. Going down
    // while down changes nothing but cancels a pending return (down_for,
    // outage_after); coming back while up does nothing. come_back() throws
    // std::system_error when it cannot listen (the port was taken meanwhile).
    void go_down();
    void come_back();
    // Goes down now and comes back by itself after `length`. When the port
    // cannot be had then, it tries again every 100 ms.
    void down_for(std::chrono::milliseconds length);
    // Goes down once `body_bytes` more bytes of GET bodies have been sent,
    // counted over every target from this call on, and comes back after
    // `length` (none: only on come_back()). The count is checked after each
    // write of at most Resource::write_chunk bytes, so the connection is cut
    // at the end of the write that reaches it. Happens once; a later call
    // replaces one that has not happened yet.
    void outage_after(std::uint64_t body_bytes,
                      std::optional<std::chrono::milliseconds> length = std::nullopt);
    // Called on the server's thread whenever it goes down (true) or comes
    // back (false), e.g. for a line in a demo's output.
    void on_outage(std::function<void(bool down)> hook);

    // Closes the listener and every connection; idempotent.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A strong ETag for a file on disk from its size and modification time, the
// way common static file servers form one.
std::string file_etag(const std::filesystem::path& file);

}  // namespace korvel::fixture
