/*
 * Manages the download cache: names archives, removes outdated ones and decides whether a cached
 * archive is reused, resumed or fetched again. The server's entity tag is kept in a file beside
 * the archive, and only the shared name links the two. decide_download judges a stored tag handed
 * to it, so read_stored_etag has to run before save_etag_at_start; otherwise the server's tag
 * would be compared with itself. Failures to delete single files during cleaning are logged and do
 * not stop it.
 */
#include "cache.hpp"
#include "lib/process.hpp"
#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "lib/home.hpp"
#include "lib/language.hpp"
#include "lib/logging.hpp"
#include "lib/utf8.hpp"
#include "progress.hpp"

namespace korvel::engine {

namespace {

// archive_path writes this prefix and clean_old_versions looks for it. After a change, archives
// under the former prefix would no longer be cleaned up.
constexpr std::string_view kArchivePrefix = "Korvel-Suite-";
constexpr std::string_view kArchiveExtension = ".zip";
constexpr std::string_view kEtagExtension = ".etag";
// Has to list every value arch_label can return. With a label missing, judge_archive would take a
// tagged archive of the current version for another version, and it would be deleted.
constexpr std::array<std::string_view, 3> kArchLabels = {"arm64", "x64", "unknown"};
constexpr std::size_t kTagPrefixLength = 8;

// The version and the entity tag come from the server and become part of a
// file name in the cache folder. A "/" would lead out of the folder and
// control characters make names nobody can handle, so both turn into "_".
// Every name the server normally sends is left byte for byte as it is; a weak
// tag (W/"abc") thereby names the file W_abc.
std::string file_name_part(std::string_view text) {
    std::string part(text);
    for (char& c : part) {
        // Where char is signed, the bytes of non-ASCII UTF-8 characters are negative and would
        // pass the test for control characters; the cast keeps them intact.
        const auto b = static_cast<unsigned char>(c);
        if (c == '/' || b < 0x20 || b == 0x7F)
            c = '_';
    }
    return part;
}

// The first eight characters (code points, not bytes) of the tag.
std::string_view tag_prefix(std::string_view tag) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. The cut falls where
        // the ninth character starts, so "abcdefghij" gives "abcdefgh" and a character is never
        // split; a tag of eight or fewer comes back whole.
        const bool starts_character = (static_cast<unsigned char>(tag[i]) & 0xC0) != 0x80;
        if (starts_character && count++ == kTagPrefixLength)
            return tag.substr(0, i);
    }
    return tag;
}

// Searches the whole URL, with arm64 taking precedence if both occur. A URL that only says
// "x86_64" does not contain "x64" and gets "unknown".
std::string_view arch_label(std::string_view url) {
    if (url.find("arm64") != std::string_view::npos)
        return "arm64";
    if (url.find("x64") != std::string_view::npos)
        return "x64";
    return "unknown";
}

Result<void> remove_file(const fs::path& path) {
    // unlink, not remove(): an empty folder that happens to carry one of our
    // names is not ours to delete.
    if (::unlink(path.c_str()) != 0)
        return fail(os_error(errno));
    return {};
}

Result<std::string> read_whole_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error(errno));
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // Only a read of zero bytes ends the loop normally; an interrupted read (EINTR)
            // matches no branch and is tried again.
            break;
        } else if (errno != EINTR) {
            // Saved first because close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            return fail(os_error(err));
        }
    }
    ::close(fd);
    return content;
}

Result<std::uint64_t> local_file_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail(os_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

// Keep also covers names that do not look like archives of this program; the other two verdicts
// lead to deletion.
enum class ArchiveVerdict { Keep, OtherVersion, OtherTag };

// Judges a cached archive name against the names this program gives archives
// of the offered version: "Korvel-Suite-" + version + "-" + label, optionally
// followed by "-" + tag prefix. Matching the whole structure (rather than
// splitting at "-") keeps versions like 3.0-beta and tags with dashes intact.
ArchiveVerdict judge_archive(std::string_view name, std::string_view version,
                             const std::optional<std::string>& etag) {
    // The caller has checked that the name has both the prefix and the extension. They cannot
    // overlap, as one ends in "-" and the other begins with ".", so both cuts stay within the
    // name.
    std::string_view rest = name.substr(kArchivePrefix.size());
    rest.remove_suffix(kArchiveExtension.size());

    // Cleaned in the same way as in archive_path, or a version containing "/" would not match its
    // own file.
    const std::string current = file_name_part(version) + "-";
    if (rest.starts_with(current)) {
        const std::string_view tail = rest.substr(current.size());
        for (const std::string_view label : kArchLabels) {
            if (tail == label)
                return ArchiveVerdict::Keep;
            if (tail.starts_with(label) && tail.substr(label.size()).starts_with("-")) {
                const std::string_view tag_part = tail.substr(label.size() + 1);
                // Without a server tag nothing speaks against the file. Otherwise the full tag
                // must begin with the shortened one in the name; cleaning replaces byte for byte,
                // so it does not matter that archive_path shortens first and this cleans first.
                if (!etag || etag->empty() || file_name_part(*etag).starts_with(tag_part)) {
                    return ArchiveVerdict::Keep;
                }
                return ArchiveVerdict::OtherTag;
            }
        }
        // The version and one more part: a copy Finder or a browser made of
        // an archive ("…-copy", "…-x64 (1)"). The user's, not ours to delete.
        if (tail.find('-') == std::string_view::npos)
            return ArchiveVerdict::Keep;
    }
    // A name without any "-" after the prefix is no archive name of ours.
    if (rest.find('-') == std::string_view::npos)
        return ArchiveVerdict::Keep;
    // With 3.0 on offer, "2.9-arm64" ends here, and so does "3.0-beta-arm64": it begins with
    // "3.0-", but the tail "beta-arm64" matches no label and contains a "-".
    return ArchiveVerdict::OtherVersion;
}

void remove_old_file(const fs::path& path) {
    log_info("Cleaning old file: " + path.string());
    if (auto removed = remove_file(path); !removed) {
        log_error("Failed to clean old file " + path.string() + ": " + removed.error());
    }
}

}  // namespace

fs::path cache_folder_for(const fs::path& home) {
    return home / "Library" / "Caches" / "Korvel-Downloader";
}

StageResult<fs::path> ensure_cache_folder() {
    const auto home = home_dir();
    if (!home) {
        return stage_failed(ProgressStep::Downloading,
                            "Failed to get cache directory: Failed to get cache directory");
    }
    const fs::path folder = cache_folder_for(*home);
    fs_error ec;
    // exists() also gives false when the check itself fails; creating the folder is then
    // attempted, and that error is the one reported.
    if (!fs::exists(folder, ec)) {
        ec = make_directories(folder);
        if (ec) {
            return stage_failed(
                ProgressStep::Downloading,
                "Failed to create Korvel-Downloader cache directory: " + ec.message());
        }
        log_info("Created Korvel-Downloader cache directory: " + folder.string());
    }
    return folder;
}

// Version 3.0, a URL containing "arm64" and the tag abcdef1234 give
// "Korvel-Suite-3.0-arm64-abcdef12.zip". Quotes that are part of the tag count towards its eight
// characters. judge_archive parses this layout, so the two have to change together.
Result<fs::path> archive_path(const fs::path& cache, std::string_view version, std::string_view url,
                              const std::optional<std::string>& etag) {
    std::string name(kArchivePrefix);
    name += file_name_part(version);
    name += '-';
    name += arch_label(url);
    if (etag) {
        name += '-';
        name += file_name_part(tag_prefix(*etag));
    }
    name += kArchiveExtension;
    return cache / name;
}

fs::path etag_path(const fs::path& archive) {
    fs::path path = archive;
    // Replaces only what follows the last dot, so the dots in a version survive:
    // "Korvel-Suite-3.0-arm64.zip" becomes "Korvel-Suite-3.0-arm64.etag".
    path.replace_extension(kEtagExtension);
    return path;
}

Result<void> write_etag_file(const fs::path& archive, std::string_view etag) {
    const fs::path path = etag_path(archive);
    // O_TRUNC drops the former tag before the first byte is written, so a failure midway leaves an
    // incomplete tag, not the old one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(os_error(errno));
    std::size_t written = 0;
    // write() may accept fewer bytes than asked, so the loop continues from where it stopped.
    while (written < etag.size()) {
        const ssize_t n = ::write(fd, etag.data() + written, etag.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return fail(os_error(err));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return fail(os_error(errno));
    return {};
}

// Fails only when the folder cannot be opened; an error later in the listing ends the loop and
// still counts as success.
Result<void> clean_old_versions(const fs::path& cache, std::string_view version,
                                const std::optional<std::string>& etag) {
    log_info("Checking cache directory for old version files to clean up...");
    fs_error ec;
    fs::directory_iterator it(cache, ec);
    if (ec)
        return fail("Failed to read cache directory: " + ec.message());

    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        // Files that do not carry the prefix, or whose names are not valid UTF-8, are left
        // untouched.
        if (!is_valid_utf8(name) || !name.starts_with(kArchivePrefix))
            continue;

        if (name.ends_with(kArchiveExtension)) {
            switch (judge_archive(name, version, etag)) {
                case ArchiveVerdict::Keep:
                    break;
                case ArchiveVerdict::OtherTag:
                    log_info("Found same version file with different ETag: " + name);
                    remove_old_file(path);
                    break;
                case ArchiveVerdict::OtherVersion:
                    log_info("Found different version file: " + name);
                    remove_old_file(path);
                    break;
            }
        } else if (name.ends_with(kEtagExtension)) {
            // Reverses etag_path to find the archive this tag belongs to. Listing order is
            // unspecified, so a tag seen before its archive is deleted stays until a later
            // cleaning.
            fs::path archive = path;
            archive.replace_extension(kArchiveExtension);
            fs_error exists_ec;
            if (!fs::exists(archive, exists_ec)) {
                log_info("Cleaning orphaned ETag file: " + path.string());
                if (auto removed = remove_file(path); !removed) {
                    log_error("Failed to clean orphaned ETag file " + path.string() + ": " +
                              removed.error());
                }
            }
        }
    }
    return {};
}

// An interrupted download can be resumed only if its tag is already stored, since decide_download
// wants a matching tag whenever the server sends one. A failure is just logged: the cost is a full
// download next time.
void save_etag_at_start(const fs::path& archive, const std::optional<std::string>& etag) {
    if (!etag)
        return;
    if (auto saved = write_etag_file(archive, *etag); saved) {
        log_info("ETag saved: " + *etag);
    } else {
        log_error("Failed to save ETag at start: " + saved.error());
    }
}

Result<std::string> read_stored_etag(const fs::path& archive) {
    return read_whole_file(etag_path(archive));
}

// Reuse means the file is complete; Download carries the offset to start from, with 0 for a fresh
// start. With a server length of 1000 and range support, a local file of 1000 bytes is reused, 400
// resumes from 400, and 1200 starts again from 0.
Result<DownloadDecision> decide_download(const fs::path& archive, const ServerFileInfo& info,
                                         const Result<std::string>& stored) {
    const DownloadDecision anew{DownloadDecision::Kind::Download, 0};
    const DownloadDecision reuse{DownloadDecision::Kind::Reuse, 0};
    // Any failure of stat counts as a missing file here, so the error return below is reached only
    // if the file becomes unavailable between the two calls.
    if (!local_file_size(archive)) {
        log_info("Local file does not exist, need to download");
        return anew;
    }
    const auto size = local_file_size(archive);
    if (!size)
        return fail("Failed to get local file size: " + size.error());
    const std::uint64_t local = *size;
    log_info("Local file exists, size: " + std::to_string(local) +
             ", comparing with server info...");

    // Dereferences info.length, so call it only after the length has been checked.
    const auto size_line = [&] {
        log_info("Local file size: " + std::to_string(local) +
                 ", server size: " + std::to_string(*info.length) +
                 ", supports ranges: " + (info.accepts_ranges ? "true" : "false"));
    };

    // When the server sends a tag, a matching size alone is not enough: a missing, unreadable or
    // different stored tag forces a fresh download.
    if (info.etag) {
        const fs::path tag_file = etag_path(archive);
        log_info("Checking ETag cache file: " + tag_file.string());
        if (!stored || !is_valid_utf8(*stored)) {
            log_info("No cached ETag file found at " + tag_file.string() + ", redownloading");
            return anew;
        }
        // Both sides are trimmed, so a trailing newline in the tag file does not count as a new
        // version.
        const std::string cached(trim_unicode_whitespace(*stored));
        const std::string server(trim_unicode_whitespace(*info.etag));
        log_info("Found cached ETag: '" + cached + "', server ETag: '" + server + "'");
        if (cached != server) {
            log_info("Remote version updated (ETag changed: '" + cached + "' -> '" + server +
                     "'), redownloading new version");
            return anew;
        }
        if (!info.length) {
            log_info("File needs to be downloaded");
            return anew;
        }
        size_line();
        if (local == *info.length) {
            log_info("File is complete and up to date, skipping download");
            log_info("File is up to date, using cached version");
            return reuse;
        }
        // Resuming needs both conditions: the file must be shorter than the server's, and the
        // server must accept ranges.
        if (local < *info.length && info.accepts_ranges) {
            log_info("Same version, can resume partial download from " + std::to_string(local));
            return DownloadDecision{DownloadDecision::Kind::Download, local};
        }
        log_info("Same version but file corrupted, redownloading");
        return anew;
    }

    // Without a server tag the size is the only evidence, so a changed archive of the same length
    // would still be reused.
    if (!info.length) {
        log_info("File needs to be downloaded");
        return anew;
    }
    if (local == *info.length) {
        log_info("File size matches, assuming up to date");
        log_info("File is up to date, using cached version");
        return reuse;
    }
    if (local < *info.length && info.accepts_ranges) {
        log_info("File partially downloaded, can resume from " + std::to_string(local));
        return DownloadDecision{DownloadDecision::Kind::Download, local};
    }
    log_info("File needs to be downloaded");
    return anew;
}

// Stands in for the download's own progress when the archive is reused; a record that cannot be
// delivered is returned as a failure.
Result<void> announce_cached(const Progress& progress) {
    const ProgressRecord record{ProgressStep::Downloading, 100.0f,
                                localized("Using cached file...", "使用缓存文件..."), std::nullopt};
    if (auto sent = progress(record); !sent) {
        return fail("Failed to emit progress: " + sent.error());
    }
    return {};
}

// An archive that unzip cannot read would otherwise be found complete and
// up to date by every later run and fail the same way forever; dropping it
// (with its tag) lets the next run download it anew.
void discard_damaged_archive(const fs::path& archive) {
    // The error code overloads do not throw on file system errors, so the tag is still removed
    // when removing the archive fails; a file that is already gone is no error.
    fs_error ec;
    fs::remove(archive, ec);
    fs::remove(etag_path(archive), ec);
    log_info("Removed the damaged archive so the next run downloads it anew: " + archive.string());
}

}  // namespace korvel::engine
