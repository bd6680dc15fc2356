#include "download.hpp"
#include "lib/process.hpp"
#include "log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "cache.hpp"
#include "http.hpp"
#include "lib/language.hpp"
#include "lib/logging.hpp"
#include "outage.hpp"
#include "progress.hpp"
#include "ranged_get.hpp"
#include "user_agent.hpp"

namespace korvel::engine {

namespace {
constexpr std::uint64_t kBytesPerMB = 1000 * 1000;  // as Finder counts
}  // namespace

Result<std::uint64_t> free_space_of(const fs::path& folder, const TransferLimits& limits) {
    if (limits.free_space)
        return limits.free_space(folder);
    fs_error ec;
    const auto space = fs::space(folder, ec);
    if (ec)
        return fail(ec.message());
    return static_cast<std::uint64_t>(space.available);
}

// Whole megabytes are rounded so that the message never shows enough room
// where there is none.
Result<void> check_room(const fs::path& folder, std::uint64_t needed,
                        const TransferLimits& limits) {
    const auto available = free_space_of(folder, limits);
    if (!available) {
        // Not knowing is no reason to refuse; the writes will tell.
        log_error("Failed to check free disk space: " + available.error());
        return {};
    }
    if (*available >= needed)
        return {};
    const std::uint64_t needed_mb = needed / kBytesPerMB + (needed % kBytesPerMB != 0 ? 1 : 0);
    return fail("Not enough disk space: " + std::to_string(needed_mb) + " MB needed, " +
                std::to_string(*available / kBytesPerMB) + " MB available");
}

namespace {

constexpr ProgressStep kStep = ProgressStep::Downloading;

float percent_of(std::uint64_t downloaded, std::uint64_t total) {
    return std::floor(static_cast<float>(downloaded) / static_cast<float>(total) * 100.0f);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// The rest of the archive has to fit, and then what unzip writes beside it,
// estimated from the archive's size. Only before a transfer: an archive in
// hand has its exact unpacked total checked before unzip runs.
Result<void> check_free_space(const fs::path& folder, std::uint64_t remaining,
                              std::uint64_t archive_size, const TransferLimits& limits) {
    const std::uint64_t unpacked =
        archive_size > std::numeric_limits<std::uint64_t>::max() / limits.unpacked_per_archive_byte
            ? std::numeric_limits<std::uint64_t>::max()
            : archive_size * limits.unpacked_per_archive_byte;
    return check_room(folder, saturating_add(remaining, unpacked), limits);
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

// Brings the archive from byte `start` to its end: one GET, and more when the
// connection drops or stalls (resumed under the same strong tag) or when the
// server cannot continue the partial file (started over once). Progress
// carries on across them: one record per whole percent, never the same one
// twice while the bytes keep building on each other.
class Transfer : private GetObserver {
  public:
    // `head_tag` is the tag, as sent, that names the archive and that the
    // tag file holds; nothing when the name carries none.
    Transfer(const Progress& progress, FileGet get, std::optional<std::uint64_t> head_length,
             std::optional<std::string> head_tag, std::uint64_t start, bool space_checked)
        : progress_(progress),
          get_(std::move(get)),
          head_length_(head_length),
          head_tag_(std::move(head_tag)),
          start_(start),
          space_checked_(space_checked) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Whether every reply whose bytes went into the file came under the
    // HEAD's tag (or under none), so that a later run may take the file for
    // the build the HEAD named.
    bool under_head_tag() const { return under_head_tag_; }

    StageResult<void> run() {
        const TransferLimits& limits = get_.limits;
        bool started_over = false;
        Backoff backoff(limits);
        for (;;) {
            // A size learnt from an earlier reply counts over the HEAD's.
            const auto known_total = total_ != 0 ? std::optional(total_) : head_length_;
            const std::uint64_t before = position();
            GetOutcome done = get_into_file(get_, before, known_total, *this);
            if (done)
                return {};
            const GetStop& stop = done.error();
            if (position() != before)
                backoff.reset();
            if (stop.then == GetStop::Then::StartOver) {
                drop_partial_file();
                if (!started_over) {
                    started_over = true;
                    log_info("Cannot resume (" + stop.cause +
                             "), removed the partial file and its ETag, downloading anew");
                    continue;
                }
            }
            if (stop.then == GetStop::Then::Retry && can_resume()) {
                if (stop.at_once) {
                    // Not the network's doing: its patience starts anew, as
                    // the Wi-Fi may take a moment to come back after a sleep.
                    quiet_.heard();
                    log_info("Download interrupted (" + stop.cause + "), resuming at once");
                    continue;
                }
                if (awake_now() - quiet_.last_heard() < limits.download_patience) {
                    const auto delay = backoff.next();
                    log_info("Download interrupted (" + stop.cause + "), resuming in " +
                             describe_wait(delay));
                    if (auto shown = show_waiting(resuming_message(delay)); !shown)
                        return stage_failed(kStep, shown.error(), false);
                    std::this_thread::sleep_for(delay);
                    continue;
                }
                log_info("No data for " +
                         describe_wait(std::chrono::duration_cast<std::chrono::milliseconds>(
                             awake_now() - quiet_.last_heard())) +
                         ", giving up on the download");
            }
            return stage_failed(kStep, stop.text, stop.reported);
        }
    }

  private:
    // Bytes of the archive already in the file (all flushed between GETs).
    std::uint64_t position() const { return percent_ ? percent_->downloaded() : start_; }

    // A range may only be asked for under a strong tag; from byte 0 nothing
    // needs guarding.
    bool can_resume() const { return position() == 0 || get_.guard.has_value(); }

    void drop_partial_file() {
        for (const fs::path& path : {get_.path, etag_path(get_.path)}) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                log_error("Failed to remove " + path.string() + ": " + os_error(errno));
        }
        start_ = 0;
        percent_.reset();
    }

    // The file is named, and the next run decides, by the HEAD's tag. A reply
    // under a tag that differs from it, even with weakness set aside, brings
    // another build than the one named (it changed between the two
    // requests): its tag file goes before the first of these bytes is
    // written, so that no later run reuses or resumes them under that name.
    Result<void> disown_another_build() {
        const auto& tag = get_.reply_tag;
        if (!under_head_tag_ || !head_tag_ || !tag || same_etag_weakly(*tag, *head_tag_))
            return {};
        const fs::path tag_file = etag_path(get_.path);
        if (::unlink(tag_file.c_str()) != 0 && errno != ENOENT)
            return fail("Failed to remove " + tag_file.string() + ": " + os_error(errno));
        under_head_tag_ = false;
        log_info("The server sent the file under ETag " + printable(*tag) +
                 " where the HEAD said " + printable(*head_tag_) +
                 ", so no later run will reuse or resume it");
        return {};
    }

    Result<void> accepted(std::uint64_t from, std::uint64_t total) override {
        if (!space_checked_) {
            space_checked_ = true;
            if (auto room =
                    check_free_space(get_.path.parent_path(), total - from, total, get_.limits);
                !room) {
                return room;
            }
        }
        if (auto disowned = disown_another_build(); !disowned)
            return disowned;
        total_ = total;
        if (from == 0 || !percent_)
            percent_.emplace(from, total_);
        return {};
    }

    bool arrived(std::uint64_t bytes) override {
        quiet_.heard();
        due_ = percent_->add(bytes);
        // Once the page said the run waits, the first bytes say it no longer
        // does, whether or not they make a new percent.
        if (!due_ && quiet_.telling())
            due_ = percent_->last();
        return due_.has_value();
    }

    // What the page shows is on disk by now.
    Result<void> written() override {
        const std::string message = localized("Downloading... ", "正在下载... ") +
                                    std::to_string(static_cast<unsigned>(*due_)) + "%";
        quiet_.untold();
        return progress_({kStep, *due_, message, std::nullopt});
    }

    // No byte for quiet_notice: the page says the run waits for the network,
    // and says it again each quiet_notice while nothing comes, so that it is
    // never older than that. The log gets one line per silence.
    Result<void> ticked() override {
        if (!quiet_.due())
            return {};
        return show_waiting(waiting_message(shown_percent()));
    }

    // The percentage the bar shows now; a waiting record keeps it.
    float shown_percent() const {
        if (percent_)
            return std::max(percent_->last(), 0.0f);
        if (start_ > 0 && head_length_ && *head_length_ > 0)
            return percent_of(start_, *head_length_);
        return 0.0f;
    }

    Result<void> show_waiting(const std::string& message) {
        quiet_.told();
        return progress_({kStep, shown_percent(), message, std::nullopt});
    }

    const Progress& progress_;
    FileGet get_;
    std::optional<std::uint64_t> head_length_;
    std::optional<std::string> head_tag_;
    bool under_head_tag_ = true;
    std::uint64_t start_;  // where the first GET begins (the decision's offset)
    bool space_checked_;
    std::uint64_t total_ = 0;  // the archive's size once a reply told it
    std::optional<PercentProgress> percent_;
    std::optional<float> due_;  // the percentage arrived() found due
    // When the last byte came (or the transfer began), and whether the page
    // was told the run waits since.
    QuietWatch quiet_{get_.limits, "No data"};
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

StageResult<fs::path> download_package(const Settings& settings, const std::string& url,
                                       const std::string& version, const fs::path& cache,
                                       const Progress& progress, const TransferLimits& limits) {
    // The command reports these only with its own prefix.
    const auto passed_on = [](std::string text) {
        return stage_failed(kStep, std::move(text), false);
    };
    const std::string user_agent = build_user_agent(settings);
    log_info("Starting download process...");

    auto head = head_request(settings, url, user_agent, limits, progress);
    if (!head) {
        return logged_failure(kStep, "Failed to get file info: " + head.error(),
                              "HEAD request failed: " + head.error());
    }
    const ServerFileInfo& info = head->info;

    auto archive = archive_path(cache, version, url, info.etag);
    if (!archive)
        return passed_on(archive.error());
    log_info("Download file path: " + archive->string());

    if (auto cleaned = clean_old_versions(cache, version, info.etag); !cleaned)
        return passed_on(cleaned.error());
    // What the tag file said before this run: the file names share only the
    // tag's first characters, so only the whole stored tag tells whether the
    // local bytes belong to the archive the server holds now.
    const auto stored_tag = read_stored_etag(*archive);
    save_etag_at_start(*archive, info.etag);
    auto decision = decide_download(*archive, info, stored_tag);
    if (!decision)
        return passed_on(decision.error());
    if (decision->kind == DownloadDecision::Kind::Reuse) {
        // No estimate of the space unzip needs here: the archive's own
        // directory gives the exact total before unpacking, and an archive
        // of already compressed resources, close to 1:1, would be refused
        // where it fits.
        if (auto announced = announce_cached(progress); !announced)
            return passed_on(announced.error());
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
            return stage_failed(kStep, room.error());
    }

    // A resume is sent only when the stored tag equals the server's whole tag,
    // so the HEAD's tag is the stored one, quoted as HTTP writes it.
    FileGet get{settings, url,      user_agent,
                limits,   *archive, strong_tag ? head->raw_etag : std::nullopt};
    Transfer transfer(progress, std::move(get), info.length,
                      info.etag ? head->raw_etag : std::nullopt, start, info.length.has_value());
    if (auto done = transfer.run(); !done)
        return std::unexpected(std::move(done.error()));

    // The HEAD's tag, as the name and the next run's decision read it; a
    // start over in between removed it. Bytes of another build keep none.
    if (info.etag && transfer.under_head_tag()) {
        if (auto saved = write_etag_file(*archive, *info.etag); !saved) {
            log_error("Failed to save ETag: " + saved.error());
        }
    }
    return *archive;
}

}  // namespace korvel::engine
