#include "ranged_get.hpp"
#include "log.hpp"

#include <charconv>
#include <memory>
#include <system_error>
#include <utility>

#include "archive_file.hpp"
#include "http.hpp"
#include "outage.hpp"

namespace korvel::engine {
namespace {

// libcurl's default receives in 16 KiB pieces, one recv and poll call each;
// with room for more, a fast link hands over what has arrived at once.
constexpr long kReceiveBlock = 512 * 1024;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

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

GetStop fail_with(std::string text, bool reported = true) {
    return GetStop{GetStop::Then::Fail, std::move(text), reported, {}};
}

// One GET of FileGet::path; see get_into_file.
class SingleGet {
  public:
    SingleGet(FileGet& get, std::uint64_t from, std::optional<std::uint64_t> known_total,
              GetObserver& observer)
        : get_(get), from_(from), known_total_(known_total), observer_(observer) {}
    SingleGet(const SingleGet&) = delete;
    SingleGet& operator=(const SingleGet&) = delete;

    GetOutcome run() {
        auto request = new_request(get_.settings, get_.url, get_.user_agent);
        if (!request)
            return std::unexpected(fail_with("download failed: " + request.error()));
        curl_ = request->get();
        apply_transfer_limits(curl_, get_.limits);
        curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kReceiveBlock);
        HeaderList headers;
        if (from_ > 0) {
            log_info("Resuming download from byte " + std::to_string(from_));
            const std::string range = std::to_string(from_) + "-";
            curl_easy_setopt(curl_, CURLOPT_RANGE, range.c_str());  // "Range: bytes=<from>-"
            // Should the file have changed since, the server sends it whole
            // (200) instead of a range of the new one.
            headers.reset(curl_slist_append(nullptr, ("If-Range: " + *get_.guard).c_str()));
            curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.get());
        } else {
            log_info("Starting new download");
        }
        char error_buffer[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &SingleGet::on_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &SingleGet::on_tick);
        curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
        last_look_ = awake_now();
        const CURLcode code = curl_easy_perform(curl_);

        // Every way out closes the file with what it accepted written out.
        auto closed = file_.close();
        if (failure_)
            return std::unexpected(std::move(*failure_));
        if (!closed)
            return std::unexpected(fail_with("Failed to write to file: " + closed.error()));
        if (code != CURLE_OK) {
            const std::string description = curl_error_text(code, error_buffer);
            GetStop stop = fail_with(
                (get_.body_seen ? "Failed to get chunk: " : "download failed: ") + description);
            if (is_network_failure(code)) {
                stop.then = GetStop::Then::Retry;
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
        // ends whenever the connection does; only the full size is the file.
        if (position_ != total_) {
            const std::string cause = "the transfer ended after " + std::to_string(position_) +
                                      " of " + std::to_string(total_) + " bytes";
            return std::unexpected(
                GetStop{GetStop::Then::Retry, "Failed to get chunk: " + cause, true, cause});
        }
        return {};
    }

  private:
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* get = static_cast<SingleGet*>(self);
        if (auto ok = get->chunk(data, size * count); !ok) {
            get->failure_ = std::move(ok.error());
            return 0;  // makes libcurl abort the transfer
        }
        return size * count;
    }

    // libcurl's progress callback: it runs between receives and about once a
    // second while nothing arrives, so gathered bytes reach the file even
    // when the server stalls.
    static int on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* get = static_cast<SingleGet*>(self);
        if (auto woke = get->woke(); woke) {
            get->failure_ = std::move(*woke);
            return 1;  // makes libcurl abort the transfer
        }
        if (auto written = get->file_.write_if_due(); !written) {
            get->failure_ = fail_with("Failed to write to file: " + written.error());
            return 1;
        }
        if (auto looked = get->observer_.ticked(); !looked) {
            get->failure_ = fail_with(looked.error(), false);
            return 1;
        }
        return 0;
    }

    // A process that was frozen (the Mac slept) comes back to a connection
    // that the server or a router has most likely dropped meanwhile, without
    // a word reaching us; waiting out the stall rule on it would only hold
    // the bar still. A connection that still delivers is kept: the system
    // may have taken in much of the file while we were away. But once a
    // look soon after waking finds nothing new, the connection is given up
    // at once, with what arrived written out.
    std::optional<GetStop> woke() {
        const AwakeTime now = awake_now();
        const AwakeTime gap = now - last_look_;
        last_look_ = now;
        const bool fresh = received_ != received_at_look_;
        received_at_look_ = received_;
        if (gap >= get_.limits.wake_gap) {
            woke_after_ = gap;
            waking_until_ = now + get_.limits.wake_gap;
        }
        // Everything in hand: libcurl is about to finish.
        const bool whole = began_ && position_ == total_;
        if (!waking_until_ || fresh || whole)
            return std::nullopt;
        if (now >= *waking_until_) {
            waking_until_.reset();
            return std::nullopt;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(woke_after_).count();
        std::string cause = "nothing heard for " + std::to_string(seconds) +
                            " s: the Mac slept or the installer was stopped";
        GetStop stop{GetStop::Then::Retry,
                     (get_.body_seen ? "Failed to get chunk: " : "download failed: ") + cause, true,
                     cause};
        stop.at_once = true;
        return stop;
    }

    // The reply's status and headers are complete once its body begins.
    GetOutcome begin() {
        const long status = reply_status(curl_);
        curl_off_t announced = -1;
        curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        const std::uint64_t announced_length =
            announced > 0 ? static_cast<std::uint64_t>(announced) : 0;
        // What the range was asked under, before this reply's tag replaces it.
        const std::optional<std::string> asked_under = get_.guard;
        get_.reply_tag = reply_header(curl_, "etag");
        if (get_.reply_tag) {
            // The bytes that follow belong to this tag; only a strong one can
            // vouch for them when the rest is asked for later.
            get_.guard = is_strong_etag(*get_.reply_tag) ? get_.reply_tag : std::nullopt;
        }

        std::uint64_t total = 0;
        if (from_ > 0 && status == 200) {
            // The server ignored the range (or the If-Range guard found the
            // file changed): this is the whole file, so it replaces the
            // partial file instead of being appended to it.
            log_info("Server sent the whole file instead of the requested range, starting over");
            from_ = 0;
        }
        if (from_ > 0) {
            if (status == 416) {
                const std::string cause = "HTTP status 416";
                return std::unexpected(
                    GetStop{GetStop::Then::StartOver, "download failed: " + cause, true, cause});
            }
            if (status != 206) {
                return std::unexpected(
                    fail_with("download failed: HTTP status " + std::to_string(status)));
            }
            // A host that ignores If-Range, as some caches and mirrors do,
            // sends a range of whatever it holds now. A tag other than the
            // one the range was asked under names another build, whose bytes
            // cannot continue ours. No tag, or a weak form of the same one,
            // is no sign of that: the server had our If-Range to go by.
            if (get_.reply_tag && asked_under && !same_etag_weakly(*get_.reply_tag, *asked_under)) {
                const std::string cause = "the range came under ETag " +
                                          printable(*get_.reply_tag) + ", not " +
                                          printable(*asked_under);
                return std::unexpected(
                    GetStop{GetStop::Then::StartOver, "download failed: " + cause, true, cause});
            }
            total = known_total_ ? *known_total_ : announced_length + from_;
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
                    GetStop{GetStop::Then::StartOver, "download failed: " + cause, true, cause});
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

        if (auto accepted = observer_.accepted(from_, total); !accepted)
            return std::unexpected(fail_with(accepted.error()));
        if (auto opened = file_.open(get_.path, from_ > 0); !opened) {
            return std::unexpected(fail_with(
                (from_ > 0 ? "Failed to open file for resume: " : "Failed to create file: ") +
                opened.error()));
        }
        total_ = total;
        position_ = from_;
        return {};
    }

    GetOutcome chunk(const char* data, std::size_t size) {
        if (!began_) {
            began_ = true;
            if (auto ok = begin(); !ok)
                return ok;
        }
        get_.body_seen = true;
        received_ += size;
        // More than the file's size cannot be the file; keep what is there
        // for the next run rather than append what does not belong.
        if (size > total_ - position_) {
            return std::unexpected(
                fail_with("Failed to get chunk: the server sent more than the expected " +
                          std::to_string(total_) + " bytes"));
        }
        if (auto written = file_.write(data, size); !written)
            return std::unexpected(fail_with("Failed to write to file: " + written.error()));
        position_ += size;
        if (observer_.arrived(size)) {
            // What the caller shows is on disk.
            if (auto flushed = file_.flush(); !flushed)
                return std::unexpected(fail_with("Failed to write to file: " + flushed.error()));
            if (auto shown = observer_.written(); !shown)
                return std::unexpected(fail_with(shown.error(), false));
        }
        return {};
    }

    FileGet& get_;
    std::uint64_t from_;
    std::optional<std::uint64_t> known_total_;
    GetObserver& observer_;
    CURL* curl_ = nullptr;
    bool began_ = false;
    std::uint64_t total_ = 0;
    std::uint64_t position_ = 0;  // bytes of the file in hand, from byte 0
    ArchiveFile file_;
    std::optional<GetStop> failure_;
    AwakeTime last_look_{};                  // when libcurl last looked in (or the GET began)
    std::uint64_t received_ = 0;             // body bytes of this GET so far
    std::uint64_t received_at_look_ = 0;     // and at the last look
    std::optional<AwakeTime> waking_until_;  // a look after a gap, until then, checks the line
    AwakeTime woke_after_{};                 // the last gap
};

}  // namespace

// A weak tag (W/"...") cannot promise byte-identical content, so it is never
// echoed back to the server (If-Range).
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

std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E)
            c = '?';
    }
    return out;
}

bool same_etag_weakly(std::string_view a, std::string_view b) {
    constexpr std::string_view weak = "W/";
    if (a.starts_with(weak))
        a.remove_prefix(weak.size());
    if (b.starts_with(weak))
        b.remove_prefix(weak.size());
    return a == b;
}

GetOutcome get_into_file(FileGet& get, std::uint64_t from, std::optional<std::uint64_t> known_total,
                         GetObserver& observer) {
    SingleGet single(get, from, known_total, observer);
    return single.run();
}

}  // namespace korvel::engine
