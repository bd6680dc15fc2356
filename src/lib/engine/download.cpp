#include "download.hpp"
#include "lib/engine/log.hpp"
#include "lib/process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <expected>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lib/engine/cache.hpp"
#include "lib/engine/http.hpp"
#include "lib/engine/progress.hpp"
#include "lib/engine/version_info.hpp"
#include "lib/logging.hpp"

namespace korvel::engine {

namespace {

constexpr ProgressStep kStep = ProgressStep::Downloading;
// libcurl's default receives in 16 KiB pieces, one recv and poll call each;
// with room for more, a fast link hands over what has arrived at once.
constexpr long kReceiveBlock = 512 * 1024;
// libcurl hands the body over in pieces of at most 16 KiB whatever it
// received; they are gathered and written this much at a time. Measured on
// loopback, 64 to 256 KiB halved the system time of writing every piece, and
// 1 MiB lost much of that again (the buffer no longer stays in the cache).
constexpr std::size_t kWriteBlock = 256 * 1024;
// Gathered bytes wait no longer than this for the rest of their block: a
// stalled or slow server still finds everything it sent in the file, ready
// to resume. libcurl's progress callback, which writes them out, runs at
// least about once a second even when nothing arrives.
constexpr std::chrono::milliseconds kWriteDelay{250};
constexpr std::uint64_t kBytesPerMB = 1000 * 1000;  // as Finder counts

float percent_of(std::uint64_t downloaded, std::uint64_t total) {
    return std::floor(static_cast<float>(downloaded) / static_cast<float>(total) * 100.0f);
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The first value of a header of the reply in hand (the last one after
// redirects), as libcurl received it.
std::optional<std::string> reply_header(CURL* curl, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr) {
        return std::nullopt;
    }
    return std::string(header->value);
}

long reply_status(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Server text that ends up in our messages stays printable.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E)
            c = '?';
    }
    return out;
}

// A strong entity tag as HTTP writes it: a quoted run of visible ASCII other
// than the quote. Only such a tag is ever echoed back to the server (If-Range);
// a weak tag (W/"...") cannot promise byte-identical content, so it cannot
// guard a resumed range.
bool is_strong_etag(std::string_view raw) {
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"')
        return false;
    for (const char c : raw.substr(1, raw.size() - 2)) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b > 0x7E || c == '"')
            return false;
    }
    return true;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
    std::uint64_t complete = 0;
};

// "bytes first-last/complete" with a known complete length; nothing else can
// be merged into a partial file.
std::optional<ContentRange> parse_content_range(std::string_view value) {
    constexpr std::string_view unit = "bytes ";
    if (!value.starts_with(unit))
        return std::nullopt;
    value.remove_prefix(unit.size());
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    const auto first = parse_decimal(value.substr(0, dash));
    const auto last = parse_decimal(value.substr(dash + 1, slash - dash - 1));
    const auto complete = parse_decimal(value.substr(slash + 1));
    if (!first || !last || !complete || *last < *first || *last >= *complete)
        return std::nullopt;
    return ContentRange{*first, *last, *complete};
}

struct HeadReply {
    ServerFileInfo info;
    std::optional<std::string> raw_etag;
};

Result<HeadReply> head_request(const Settings& settings, const std::string& url,
                               const std::string& user_agent, const TransferLimits& limits) {
    const auto failed = [](const std::string& description) {
        log_error("HEAD request failed: " + description);
        return fail("Failed to get file info: " + description);
    };
    auto request = new_request(settings, url, user_agent);
    if (!request)
        return failed(request.error());
    CURL* curl = request->get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    apply_transfer_limits(curl, limits);
    if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
        return failed(curl_error_text(code, error_buffer));
    }
    // Some hosts refuse HEAD (links signed for GET alone answer 403 or 405).
    // An error page's headers describe the error page, not the archive, so
    // the facts stay unknown and the GET's own reply decides.
    if (const long status = reply_status(curl); status < 200 || status > 299) {
        log_info("HEAD request answered with HTTP status " + std::to_string(status) +
                 ", going on without the server's file information");
        return HeadReply{};
    }
    HeadReply reply;
    reply.raw_etag = reply_header(curl, "etag");
    const auto length = reply_header(curl, "content-length");
    const auto ranges = reply_header(curl, "accept-ranges");
    reply.info = server_file_info_from_headers(reply.raw_etag, length, ranges);
    return reply;
}

Result<std::uint64_t> free_space_of(const fs::path& folder) {
    fs_error ec;
    const auto space = fs::space(folder, ec);
    if (ec)
        return fail(ec.message());
    return static_cast<std::uint64_t>(space.available);
}

// The rest of the archive has to fit, and then the archive's size once more:
// unzip writes the unpacked bundle beside the archive. Whole megabytes are
// rounded so that the message never shows enough room where there is none.
Result<void> check_free_space(const fs::path& folder, std::uint64_t remaining,
                              std::uint64_t archive_size, const TransferLimits& limits) {
    const auto available = limits.free_space ? limits.free_space(folder) : free_space_of(folder);
    if (!available) {
        // Not knowing is no reason to refuse; the writes will tell.
        log_error("Failed to check free disk space: " + available.error());
        return {};
    }
    const std::uint64_t needed =
        remaining > std::numeric_limits<std::uint64_t>::max() - archive_size
            ? std::numeric_limits<std::uint64_t>::max()
            : remaining + archive_size;
    if (*available >= needed)
        return {};
    const std::uint64_t needed_mb = needed / kBytesPerMB + (needed % kBytesPerMB != 0 ? 1 : 0);
    return fail("Not enough disk space: " + std::to_string(needed_mb) + " MB needed, " +
                std::to_string(*available / kBytesPerMB) + " MB available");
}

// A local archive that a new download is about to replace goes before the
// GET: the server's tag is already saved for it, and should the download fail
// before its first byte, the next run would take the old bytes for a partial
// file of the new archive. A link that leads nowhere is left for the create
// to report.
void drop_stale_archive(const fs::path& archive) {
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0)
        return;
    if (::unlink(archive.c_str()) != 0)
        log_error("Failed to remove outdated file " + archive.string() + ": " + os_error(errno));
}

std::string describe_delay(std::chrono::milliseconds delay) {
    if (delay.count() % 1000 == 0)
        return std::to_string(delay.count() / 1000) + " s";
    return std::to_string(delay.count()) + " ms";
}

// Failures of the network itself, as opposed to what the server answered:
// a connection that drops, stalls or cannot be made again.
bool is_interruption(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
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

// The archive file as one GET writes it: pieces are gathered into large
// writes, and nothing waits longer than kWriteDelay (see write_if_due).
// Whatever was accepted is on disk once flush() or close() succeeded; after
// a failed write the rest is dropped, so the file always holds an unbroken
// beginning of the body.
class ArchiveFile {
  public:
    ArchiveFile() = default;
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    ~ArchiveFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Fails with the system's description.
    Result<void> open(const fs::path& path, bool append) {
        fd_ = append ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                     : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0)
            return fail(os_error(errno));
        return {};
    }

    Result<void> write(const char* data, std::size_t size) {
        if (pending_.size() + size > kWriteBlock) {
            if (auto flushed = flush(); !flushed)
                return flushed;
        }
        if (size >= kWriteBlock)
            return write_all(data, size);
        if (pending_.empty()) {
            if (pending_.capacity() == 0)
                pending_.reserve(kWriteBlock);
            pending_since_ = std::chrono::steady_clock::now();
        }
        pending_.insert(pending_.end(), data, data + size);
        return {};
    }

    // Writes out gathered bytes that have waited kWriteDelay or longer.
    Result<void> write_if_due() {
        if (pending_.empty() || std::chrono::steady_clock::now() - pending_since_ < kWriteDelay) {
            return {};
        }
        return flush();
    }

    Result<void> flush() {
        auto written = write_all(pending_.data(), pending_.size());
        pending_.clear();
        return written;
    }

    // Flushes and closes; the file is closed whatever happens.
    Result<void> close() {
        if (fd_ < 0)
            return {};
        auto flushed = flush();
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && flushed)
            return fail(os_error(errno));
        return flushed;
    }

  private:
    Result<void> write_all(const char* data, std::size_t size) {
        for (std::size_t written = 0; written < size;) {
            const ssize_t n = ::write(fd_, data + written, size - written);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fail(os_error(errno));
            }
            written += static_cast<std::size_t>(n);
        }
        return {};
    }

    int fd_ = -1;
    std::vector<char> pending_;
    std::chrono::steady_clock::time_point pending_since_;
};

// Why one GET ended without the whole archive, and what may follow.
struct Stop {
    enum class Then {
        Fail,       // the stage fails with `text`
        Retry,      // the network gave way: the same bytes may be asked for again
        StartOver,  // the server cannot continue the partial file
    };
    Then then = Then::Fail;
    std::string text;      // the stage's failure text should nothing follow
    bool reported = true;  // logged and sent as an error record when final
    std::string cause;     // for the log line of a retry or a new start
};

using Attempt = std::expected<void, Stop>;

Stop fail_with(std::string text, bool reported = true) {
    return Stop{Stop::Then::Fail, std::move(text), reported, {}};
}

struct TransferTarget {
    const Settings& settings;
    std::string url;
    std::string user_agent;
    fs::path archive;
    std::optional<std::uint64_t> head_length;
    // The strong tag (as sent, quoted) that guards every ranged request.
    std::optional<std::string> guard;
};

// Brings the archive from byte `start` to its end: one GET, and more when the
// connection drops or stalls (resumed under the same strong tag) or when the
// server cannot continue the partial file (started over once). Progress
// carries on across them: one record per whole percent, never the same one
// twice while the bytes keep building on each other.
class Transfer {
  public:
    Transfer(EventSink& window, const TransferLimits& limits, TransferTarget target,
             std::uint64_t start, bool space_checked)
        : window_(window),
          limits_(limits),
          target_(std::move(target)),
          start_(start),
          space_checked_(space_checked) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    Result<void> run() {
        std::size_t retries = 0;
        bool started_over = false;
        for (;;) {
            Attempt done = attempt();
            if (done)
                return {};
            const Stop& stop = done.error();
            if (stop.then == Stop::Then::StartOver) {
                drop_partial_file();
                if (!started_over) {
                    started_over = true;
                    log_info("Cannot resume (" + stop.cause +
                             "), removed the partial file and its ETag, downloading anew");
                    continue;
                }
            }
            if (stop.then == Stop::Then::Retry && retries < limits_.retry_delays.size() &&
                can_resume()) {
                const auto delay = limits_.retry_delays[retries++];
                log_info("Download interrupted (" + stop.cause + "), retry " +
                         std::to_string(retries) + " of " +
                         std::to_string(limits_.retry_delays.size()) + " in " +
                         describe_delay(delay));
                std::this_thread::sleep_for(delay);
                continue;
            }
            return stop.reported ? report(window_, kStep, stop.text) : fail(stop.text);
        }
    }

  private:
    // Bytes of the archive already in the file (all flushed between GETs).
    std::uint64_t position() const { return progress_ ? progress_->downloaded() : start_; }

    // A range may only be asked for under a strong tag; from byte 0 nothing
    // needs guarding.
    bool can_resume() const { return position() == 0 || target_.guard.has_value(); }

    void drop_partial_file() {
        for (const fs::path& path : {target_.archive, etag_path(target_.archive)}) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                log_error("Failed to remove " + path.string() + ": " + os_error(errno));
        }
        start_ = 0;
        progress_.reset();
    }

    Attempt attempt() {
        from_ = position();
        began_ = false;
        failure_.reset();
        auto request = new_request(target_.settings, target_.url, target_.user_agent);
        if (!request)
            return std::unexpected(fail_with("download failed: " + request.error()));
        curl_ = request->get();
        apply_transfer_limits(curl_, limits_);
        curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kReceiveBlock);
        HeaderList headers;
        if (from_ > 0) {
            log_info("Resuming download from byte " + std::to_string(from_));
            const std::string range = std::to_string(from_) + "-";
            curl_easy_setopt(curl_, CURLOPT_RANGE, range.c_str());  // "Range: bytes=<from>-"
            // Should the archive have changed since, the server sends it whole
            // (200) instead of a range of the new one.
            headers.reset(curl_slist_append(nullptr, ("If-Range: " + *target_.guard).c_str()));
            curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.get());
        } else {
            log_info("Starting new download");
        }
        char error_buffer[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_tick);
        curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
        const CURLcode code = curl_easy_perform(curl_);

        // Every way out closes the file with what it accepted written out.
        auto closed = file_.close();
        if (failure_)
            return std::unexpected(std::move(*failure_));
        if (!closed)
            return std::unexpected(fail_with("Failed to write to file: " + closed.error()));
        if (code != CURLE_OK) {
            const std::string description = curl_error_text(code, error_buffer);
            Stop stop = fail_with((body_seen_ ? "Failed to get chunk: " : "download failed: ") +
                                  description);
            if (is_interruption(code)) {
                stop.then = Stop::Then::Retry;
                stop.cause = description;
            }
            return std::unexpected(std::move(stop));
        }
        if (!began_) {
            // An empty body: the headers still decide what it means.
            began_ = true;
            if (auto ok = begin(); !ok)
                return ok;
            if (auto empty = file_.close(); !empty)
                return std::unexpected(fail_with("Failed to write to file: " + empty.error()));
        }
        // libcurl holds a body to its Content-Length, but a reply without one
        // ends whenever the connection does; only the full size is an archive.
        if (progress_->downloaded() != total_) {
            const std::string cause = "the transfer ended after " +
                                      std::to_string(progress_->downloaded()) + " of " +
                                      std::to_string(total_) + " bytes";
            return std::unexpected(
                Stop{Stop::Then::Retry, "Failed to get chunk: " + cause, true, cause});
        }
        return {};
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        if (auto ok = transfer->chunk(data, size * count); !ok) {
            transfer->failure_ = std::move(ok.error());
            return 0;  // makes libcurl abort the transfer
        }
        return size * count;
    }

    // libcurl's progress callback: it runs between receives and about once a
    // second while nothing arrives, so gathered bytes reach the file even
    // when the server stalls.
    static int on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* transfer = static_cast<Transfer*>(self);
        if (auto written = transfer->file_.write_if_due(); !written) {
            transfer->failure_ = fail_with("Failed to write to file: " + written.error());
            return 1;  // makes libcurl abort the transfer
        }
        return 0;
    }

    // The reply's status and headers are complete once its body begins.
    Attempt begin() {
        const long status = reply_status(curl_);
        curl_off_t announced = -1;
        curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        const std::uint64_t announced_length =
            announced > 0 ? static_cast<std::uint64_t>(announced) : 0;
        if (const auto tag = reply_header(curl_, "etag")) {
            // The bytes that follow belong to this tag; only a strong one can
            // vouch for them when the rest is asked for later.
            target_.guard = is_strong_etag(*tag) ? std::optional(*tag) : std::nullopt;
        }

        std::uint64_t total = 0;
        if (from_ > 0 && status == 200) {
            // The server ignored the range (or the If-Range guard found the
            // file changed): this is the whole archive, so it replaces the
            // partial file instead of being appended to it.
            log_info("Server sent the whole file instead of the requested range, starting over");
            from_ = 0;
        }
        if (from_ > 0) {
            if (status == 416) {
                const std::string cause = "HTTP status 416";
                return std::unexpected(
                    Stop{Stop::Then::StartOver, "download failed: " + cause, true, cause});
            }
            if (status != 206) {
                return std::unexpected(
                    fail_with("download failed: HTTP status " + std::to_string(status)));
            }
            total = total_ != 0
                        ? total_
                        : (target_.head_length ? *target_.head_length : announced_length + from_);
            const auto header = reply_header(curl_, "content-range");
            const auto range = header ? parse_content_range(*header) : std::nullopt;
            const bool continues = range && range->first == from_ && range->complete == total &&
                                   (announced < 0 || static_cast<std::uint64_t>(announced) ==
                                                         range->last - range->first + 1);
            if (!continues) {
                const std::string cause =
                    "the reply does not continue the file at byte " + std::to_string(from_) +
                    " of " + std::to_string(total) +
                    " (Content-Range: " + (header ? printable(*header) : std::string("none")) + ")";
                return std::unexpected(
                    Stop{Stop::Then::StartOver, "download failed: " + cause, true, cause});
            }
        } else {
            if (status != 200) {
                return std::unexpected(
                    fail_with("download failed: HTTP status " + std::to_string(status)));
            }
            total = announced_length;
        }
        if (total == 0)
            return std::unexpected(fail_with("Cannot determine file size for download", false));

        if (!space_checked_) {
            space_checked_ = true;
            if (auto room =
                    check_free_space(target_.archive.parent_path(), total - from_, total, limits_);
                !room) {
                return std::unexpected(fail_with(room.error()));
            }
        }
        if (auto opened = file_.open(target_.archive, from_ > 0); !opened) {
            return std::unexpected(fail_with(
                (from_ > 0 ? "Failed to open file for resume: " : "Failed to create file: ") +
                opened.error()));
        }
        total_ = total;
        if (from_ == 0 || !progress_)
            progress_.emplace(from_, total_);
        return {};
    }

    Attempt chunk(const char* data, std::size_t size) {
        if (!began_) {
            began_ = true;
            if (auto ok = begin(); !ok)
                return ok;
        }
        body_seen_ = true;
        // More than the archive's size cannot be the archive; keep what is
        // there for the next run rather than append what does not belong.
        if (size > total_ - progress_->downloaded()) {
            return std::unexpected(
                fail_with("Failed to get chunk: the server sent more than the expected " +
                          std::to_string(total_) + " bytes"));
        }
        if (auto written = file_.write(data, size); !written)
            return std::unexpected(fail_with("Failed to write to file: " + written.error()));
        if (const auto percent = progress_->add(size)) {
            // What the page shows is on disk.
            if (auto flushed = file_.flush(); !flushed)
                return std::unexpected(fail_with("Failed to write to file: " + flushed.error()));
            const std::string message = localized("Downloading... ", "正在下载... ") +
                                        std::to_string(static_cast<unsigned>(*percent)) + "%";
            if (auto sent = emit_progress(window_, {kStep, *percent, message, std::nullopt});
                !sent) {
                return std::unexpected(fail_with(sent.error(), false));
            }
        }
        return {};
    }

    EventSink& window_;
    const TransferLimits& limits_;
    TransferTarget target_;
    std::uint64_t start_;  // where the first GET begins (the decision's offset)
    bool space_checked_;
    std::uint64_t total_ = 0;  // the archive's size once a reply told it
    std::optional<PercentProgress> progress_;
    bool body_seen_ = false;  // any body byte in this stage

    // One GET.
    CURL* curl_ = nullptr;
    std::uint64_t from_ = 0;
    bool began_ = false;
    ArchiveFile file_;
    std::optional<Stop> failure_;
};

}  // namespace

PercentProgress::PercentProgress(std::uint64_t start, std::uint64_t total)
    : downloaded_(start), total_(total), last_(start == 0 ? -1.0f : percent_of(start, total)) {}

std::optional<float> PercentProgress::add(std::uint64_t bytes) {
    downloaded_ += bytes;
    const float percent = percent_of(downloaded_, total_);
    if (percent == last_)
        return std::nullopt;
    last_ = percent;
    return percent;
}

Result<fs::path> download_package(const Settings& settings, const std::string& url,
                                  const std::string& version, const fs::path& cache,
                                  EventSink& window, const TransferLimits& limits) {
    const std::string user_agent = build_user_agent(settings);
    log_info("Starting download process...");

    auto head = head_request(settings, url, user_agent, limits);
    if (!head)
        return fail(head.error());
    const ServerFileInfo& info = head->info;

    auto archive = archive_path(cache, version, url, info.etag);
    if (!archive)
        return fail(archive.error());
    log_info("Download file path: " + archive->string());

    if (auto cleaned = clean_old_versions(cache, version, info.etag); !cleaned)
        return fail(cleaned.error());
    // What the tag file said before this run: the file names share only the
    // tag's first characters, so only the whole stored tag tells whether the
    // local bytes belong to the archive the server holds now.
    const auto stored_tag = read_stored_etag(*archive);
    save_etag_at_start(*archive, info.etag);
    auto decision = decide_download(*archive, info, stored_tag);
    if (!decision)
        return fail(decision.error());
    if (decision->kind == DownloadDecision::Kind::Reuse) {
        if (auto announced = announce_cached(window); !announced)
            return fail(announced.error());
        return *archive;
    }

    std::uint64_t start = decision->start;
    const bool strong_tag = head->raw_etag && is_strong_etag(*head->raw_etag);
    if (start > 0 && !strong_tag) {
        // Without a strong tag nothing tells us the bytes we have belong to
        // the file the server holds now; splicing two versions together would
        // give an archive that is neither.
        log_info("Cannot resume without a strong ETag to guard the byte range, downloading anew");
        start = 0;
    }
    if (start == 0)
        drop_stale_archive(*archive);

    // With the size known the check comes before the GET; otherwise the GET's
    // announced length decides it before the first byte is written.
    if (info.length) {
        if (auto room = check_free_space(cache, *info.length - start, *info.length, limits); !room)
            return report(window, kStep, room.error());
    }

    // A resume is sent only when the stored tag equals the server's whole tag,
    // so the HEAD's tag is the stored one, quoted as HTTP writes it.
    TransferTarget target{settings, url,         user_agent,
                          *archive, info.length, strong_tag ? head->raw_etag : std::nullopt};
    Transfer transfer(window, limits, std::move(target), start, info.length.has_value());
    if (auto done = transfer.run(); !done)
        return fail(done.error());

    if (info.etag) {
        if (auto saved = write_etag_file(*archive, *info.etag); !saved) {
            log_error("Failed to save ETag: " + saved.error());
        }
    }
    return *archive;
}

}  // namespace korvel::engine
