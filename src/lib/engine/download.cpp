#include "download.hpp"
#include "lib/engine/log.hpp"
#include "lib/process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <system_error>
#include <utility>

#include "lib/engine/cache.hpp"
#include "lib/engine/http.hpp"
#include "lib/engine/progress.hpp"
#include "lib/engine/version_info.hpp"
#include "lib/logging.hpp"

namespace korvel::engine {

namespace {

constexpr ProgressStep kStep = ProgressStep::Downloading;

float percent_of(std::uint64_t downloaded, std::uint64_t total) {
    return std::floor(static_cast<float>(downloaded) / static_cast<float>(total) * 100.0f);
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void apply_limits(CURL* curl, const TransferLimits& limits) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
}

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
    apply_limits(curl, limits);
    if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
        return failed(curl_error_text(code, error_buffer));
    }
    // An error page's headers describe the error page, not the archive.
    if (const long status = reply_status(curl); status < 200 || status > 299) {
        return failed("HTTP status " + std::to_string(status));
    }
    HeadReply reply;
    reply.raw_etag = reply_header(curl, "etag");
    const auto length = reply_header(curl, "content-length");
    const auto ranges = reply_header(curl, "accept-ranges");
    reply.info = server_file_info_from_headers(reply.raw_etag, length, ranges);
    return reply;
}

// One GET into the archive file. The file is opened only once the reply's
// headers show it is usable, so an error page or a refused range never
// touches what is already cached.
class Transfer {
  public:
    Transfer(EventSink& window, fs::path archive, std::uint64_t start,
             std::optional<std::uint64_t> head_length)
        : window_(window), archive_(std::move(archive)), start_(start), head_length_(head_length) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    Result<void> run(CURL* curl) {
        curl_ = curl;
        char error_buffer[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        const CURLcode code = curl_easy_perform(curl);
        if (failure_)
            return fail(*failure_);
        if (code != CURLE_OK) {
            const std::string description = curl_error_text(code, error_buffer);
            if (began_)
                return report(window_, kStep, "Failed to get chunk: " + description);
            return report(window_, kStep, "download failed: " + description);
        }
        if (!began_) {
            // An empty body: the headers still decide what it means.
            began_ = true;
            if (auto ok = begin(); !ok)
                return ok;
        }
        // libcurl holds a body to its Content-Length, but a reply without one
        // ends whenever the connection does; only the full size is an archive.
        if (progress_->downloaded() != total_) {
            return report(window_, kStep,
                          "Failed to get chunk: the transfer ended after " +
                              std::to_string(progress_->downloaded()) + " of " +
                              std::to_string(total_) + " bytes");
        }
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0)
            return report(window_, kStep, "Failed to write to file: " + os_error(errno));
        return {};
    }

  private:
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        if (auto ok = transfer->chunk(data, size * count); !ok) {
            transfer->failure_ = ok.error();
            return 0;  // makes libcurl abort the transfer
        }
        return size * count;
    }

    // The reply's status and headers are complete once its body begins.
    Result<void> begin() {
        const long status = reply_status(curl_);
        curl_off_t announced = -1;
        curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        const std::uint64_t announced_length =
            announced > 0 ? static_cast<std::uint64_t>(announced) : 0;

        if (start_ > 0 && status == 200) {
            // The server ignored the range (or the If-Range guard found the
            // file changed): this is the whole archive, so it replaces the
            // partial file instead of being appended to it.
            log_info("Server sent the whole file instead of the requested range, starting over");
            start_ = 0;
        }
        if (start_ > 0) {
            if (status != 206)
                return report(window_, kStep,
                              "download failed: HTTP status " + std::to_string(status));
            total_ = head_length_ ? *head_length_ : announced_length + start_;
            const auto header = reply_header(curl_, "content-range");
            const auto range = header ? parse_content_range(*header) : std::nullopt;
            const bool continues = range && range->first == start_ && range->complete == total_ &&
                                   (announced < 0 || static_cast<std::uint64_t>(announced) ==
                                                         range->last - range->first + 1);
            if (!continues) {
                return report(window_, kStep,
                              "download failed: the reply does not continue the file at byte " +
                                  std::to_string(start_) + " of " + std::to_string(total_) +
                                  " (Content-Range: " +
                                  (header ? printable(*header) : std::string("none")) + ")");
            }
        } else {
            if (status != 200)
                return report(window_, kStep,
                              "download failed: HTTP status " + std::to_string(status));
            total_ = announced_length;
        }
        if (total_ == 0)
            return fail("Cannot determine file size for download");

        if (start_ == 0) {
            fd_ = ::open(archive_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd_ < 0)
                return report(window_, kStep, "Failed to create file: " + os_error(errno));
        } else {
            fd_ = ::open(archive_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd_ < 0)
                return report(window_, kStep, "Failed to open file for resume: " + os_error(errno));
        }
        progress_.emplace(start_, total_);
        return {};
    }

    Result<void> chunk(const char* data, std::size_t size) {
        if (!began_) {
            began_ = true;
            if (auto ok = begin(); !ok)
                return ok;
        }
        // More than the archive's size cannot be the archive; keep what is
        // there for the next run rather than append what does not belong.
        if (size > total_ - progress_->downloaded()) {
            return report(window_, kStep,
                          "Failed to get chunk: the server sent more than the expected " +
                              std::to_string(total_) + " bytes");
        }
        for (std::size_t written = 0; written < size;) {
            const ssize_t n = ::write(fd_, data + written, size - written);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return report(window_, kStep, "Failed to write to file: " + os_error(errno));
            }
            written += static_cast<std::size_t>(n);
        }
        if (const auto percent = progress_->add(size)) {
            const std::string message = localized("Downloading... ", "正在下载... ") +
                                        std::to_string(static_cast<unsigned>(*percent)) + "%";
            if (auto sent = emit_progress(window_, {kStep, *percent, message, std::nullopt});
                !sent) {
                return fail(sent.error());
            }
        }
        return {};
    }

    EventSink& window_;
    fs::path archive_;
    std::uint64_t start_;
    std::optional<std::uint64_t> head_length_;
    CURL* curl_ = nullptr;
    bool began_ = false;
    std::uint64_t total_ = 0;
    int fd_ = -1;
    std::optional<PercentProgress> progress_;
    std::optional<std::string> failure_;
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
    save_etag_at_start(*archive, info.etag);
    auto decision = decide_download(*archive, info);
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

    auto request = new_request(settings, url, user_agent);
    if (!request)
        return report(window, kStep, "download failed: " + request.error());
    CURL* curl = request->get();
    apply_limits(curl, limits);
    HeaderList headers;
    if (start > 0) {
        log_info("Resuming download from byte " + std::to_string(start));
        const std::string range = std::to_string(start) + "-";
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());  // "Range: bytes=<start>-"
        // Should the archive have changed since the HEAD, the server sends it
        // whole (200) instead of a range of the new one.
        headers.reset(curl_slist_append(nullptr, ("If-Range: " + *head->raw_etag).c_str()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    } else {
        log_info("Starting new download");
    }

    Transfer transfer(window, *archive, start, info.length);
    if (auto done = transfer.run(curl); !done)
        return fail(done.error());

    if (info.etag) {
        if (auto saved = write_etag_file(*archive, *info.etag); !saved) {
            log_error("Failed to save ETag: " + saved.error());
        }
    }
    return *archive;
}

}  // namespace korvel::engine
