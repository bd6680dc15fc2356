/*
 * Runs the cache functions, on temporary folders where files are involved, and checks the results,
 * the files left behind and the log lines. The tests follow the course of a download: create the
 * folder, name the archive, store the server's tag beside it, clear out older archives, then
 * decide between reusing, resuming and downloading anew. The archive's name ties the steps
 * together, since the clean-up reads version, architecture and tag back out of names that
 * archive_path builds. Results passed through settle also report a failure as a log line and a
 * progress event.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/cache.hpp"
#include "engine/instance_lock.hpp"
#include "engine/stage.hpp"
#include "support/test_support.hpp"

namespace korvel::engine {
namespace {

using test::LogCapture;
using test::PathStandIns;
using test::RecordingSink;
using test::ScopedEnv;
using test::TempDir;

using Lines = std::vector<std::string>;

// Names directly inside the folder, without descending; a set, because the iterator gives them in
// no fixed order.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Everything below `root`, as paths relative to it.
std::set<std::string> paths_under(const fs::path& root) {
    // Descends into subfolders and lists folders as entries of their own, so an expected set has
    // to name Korvel-Downloader as well as the files in it.
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        names.insert(fs::relative(entry.path(), root).string());
    }
    return names;
}

TEST(CacheFolderTest, CreatedOnceUnderHome) {
    TempDir home;
    // HOME leads ensure_cache_folder into the temporary folder, which keeps the test away from the
    // user's own Library.
    ScopedEnv env("HOME", home.path().string());
    RecordingSink sink;
    LogCapture log;
    const fs::path expected = home.path() / "Library" / "Caches" / "Korvel-Downloader";
    EXPECT_EQ(cache_folder_for(home.path()), expected);

    EXPECT_EQ(settle(sink, ensure_cache_folder()), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(log.lines(),
              Lines{"INFO Created Korvel-Downloader cache directory: " + expected.string()});

    log.clear();
    EXPECT_EQ(settle(sink, ensure_cache_folder()), expected);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(sink.events().empty());
}

TEST(CacheFolderTest, CreationFailureIsReported) {
    TempDir home;
    // With a plain file called Library, no folder can be made below it, whatever rights the test
    // runs with.
    test::write_file(home / "Library", "a file where a folder belongs");
    ScopedEnv env("HOME", home.path().string());
    RecordingSink sink;
    LogCapture log;
    const std::string text = "Failed to create Korvel-Downloader cache directory: Not a directory";
    EXPECT_EQ(settle(sink, ensure_cache_folder()).error(), text);
    EXPECT_EQ(log.lines(), Lines{"ERROR " + text});
    // The failure text appears twice in the event, as message and as error, and the progress is
    // 0.0.
    EXPECT_EQ(sink.payloads("progress"),
              Lines{R"({"step":"Downloading","progress":0.0,"message":")" + text +
                    R"(","error":")" + text + "\"}"});
}

// The file name is built from the version, a label found in the URL and the tag's first eight
// characters. arm64 wins over x64 when both occur, and unknown is used when neither does. Slashes
// and control characters become underscores, so server text cannot add a folder to the path; dots
// stay as they are.
TEST(ArchivePathTest, NamesFromVersionUrlAndTag) {
    struct Case {
        const char* name;
        std::string version, url;
        std::optional<std::string> etag;
        std::string file;
    };
    // The cut counts characters, not bytes: eight two-byte letters survive as 16 bytes and only
    // the z behind them is lost. W/"abcdef becomes W_"abcde, eight characters with the slash
    // replaced. An empty tag still leaves its dash, as in x64-.zip, while a missing one leaves
    // none.
    const Case cases[] = {
        {"ordinary", "2.4.1", "https://h/Korvel-Suite-arm64.zip", "0a1b2c3d4e5f6a7b",
         "Korvel-Suite-2.4.1-arm64-0a1b2c3d.zip"},
        {"no tag", "2.4.1", "https://h/x64/pkg.zip", std::nullopt, "Korvel-Suite-2.4.1-x64.zip"},
        {"short tag", "2.4.1", "https://h/x64/pkg.zip", "abc", "Korvel-Suite-2.4.1-x64-abc.zip"},
        {"empty tag", "2.4.1", "https://h/x64/pkg.zip", "", "Korvel-Suite-2.4.1-x64-.zip"},
        {"neither label", "2.4.1", "https://h/universal.zip", std::nullopt,
         "Korvel-Suite-2.4.1-unknown.zip"},
        {"both labels", "2.4.1", "https://h/x64/arm64.zip", std::nullopt,
         "Korvel-Suite-2.4.1-arm64.zip"},
        {"dashed", "3.0-beta", "https://h/arm64.zip", "ab-cd-ef-gh",
         "Korvel-Suite-3.0-beta-arm64-ab-cd-ef.zip"},
        {"weak tag", "2.4.1", "https://h/arm64.zip", "W/\"abcdef",
         "Korvel-Suite-2.4.1-arm64-W_\"abcde.zip"},
        {"separator in version", "../../../etc/x", "https://h/arm64.zip", std::nullopt,
         "Korvel-Suite-.._.._.._etc_x-arm64.zip"},
        {"dot dot", "..", "https://h/arm64.zip", "..", "Korvel-Suite-..-arm64-...zip"},
        {"control characters",
         std::string("1\n2\0"
                     "3\x7f",
                     6),
         "https://h/arm64.zip", "/a\tb", "Korvel-Suite-1_2_3_-arm64-_a_b.zip"},
        {"multi-byte tag", "2", "https://h/arm64.zip",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9z",
         "Korvel-Suite-2-arm64-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9."
         "zip"},
    };
    const fs::path cache = "/cache/Korvel-Downloader";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = archive_path(cache, c.version, c.url, c.etag);
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(path->parent_path(), cache);
        EXPECT_EQ(path->filename().string(), c.file);
    }
    // Only the extension differs, so an archive's tag file can be found by name alone.
    EXPECT_EQ(etag_path(cache / "Korvel-Suite-2.4.1-arm64-0a1b2c3d.zip"),
              cache / "Korvel-Suite-2.4.1-arm64-0a1b2c3d.etag");
}

TEST(SaveEtagTest, WritesTheTagExactly) {
    TempDir cache;
    const fs::path archive = cache / "Korvel-Suite-2.4.1-arm64-0a1b2c3d.zip";
    LogCapture log;

    save_etag_at_start(archive, std::nullopt);
    EXPECT_TRUE(entries(cache.path()).empty());
    EXPECT_TRUE(log.lines().empty());

    // The old text has 23 characters and the new tag 16, so a write that did not truncate would
    // leave a tail behind.
    test::write_file(etag_path(archive), "an older and longer tag");
    save_etag_at_start(archive, "0a1b2c3d4e5f6a7b");
    EXPECT_EQ(test::read_file(etag_path(archive)), "0a1b2c3d4e5f6a7b");
    EXPECT_EQ(log.lines(), Lines{"INFO ETag saved: 0a1b2c3d4e5f6a7b"});

    log.clear();
    save_etag_at_start(cache / "missing" / "Korvel-Suite-1-x64.zip", "t");
    EXPECT_EQ(log.lines(), Lines{"ERROR Failed to save ETag at start: No such file or directory"});
}

struct CleanCase {
    const char* name;
    std::vector<std::string> files;  // created with content "x"; a trailing "/" makes a folder
    std::string version;
    std::optional<std::string> etag;
    std::set<std::string> remaining;
    Lines lines;  // after the opening line; "%" stands for the cache folder
};

// A name is read as version, architecture label and optional tag. An archive of another version
// goes; one of the same version goes only if the server sent a non-empty tag and the name carries
// a different one. A tag file goes when its archive is absent. Names that do not fit the pattern
// stay, such as Korvel-Suite-2.4.0.zip, which has no architecture.
TEST(CleanOldVersionsTest, RemovesOnlyOtherVersionsTagsAndOrphans) {
    const std::string head = "INFO Checking cache directory for old version files to clean up...";
    // The tag is compared in its shortened form: 0a1b2c3d4e5f6a7b matches a name ending in
    // 0a1b2c3d, but "0a1b2c3d (1)" counts as a different tag, so that copy is deleted. The version
    // has to match in full up to the architecture label: for 3.0-beta, both 3.0 and 3.0-beta.2 are
    // other versions, and a dash alone does not tell where a version ends.
    const CleanCase cases[] = {
        {"empty folder", {}, "2.4.1", "0a1b2c3d4e5f6a7b", {}, {}},
        {"other version",
         {"Korvel-Suite-2.4.0-arm64-0a1b2c3d.zip", "Korvel-Suite-2.4.1-arm64-0a1b2c3d.zip"},
         "2.4.1",
         "0a1b2c3d4e5f6a7b",
         {"Korvel-Suite-2.4.1-arm64-0a1b2c3d.zip"},
         {"INFO Found different version file: Korvel-Suite-2.4.0-arm64-0a1b2c3d.zip",
          "INFO Cleaning old file: %/Korvel-Suite-2.4.0-arm64-0a1b2c3d.zip"}},
        {"same version, other tag",
         {"Korvel-Suite-2.4.1-arm64-99999999.zip", "Korvel-Suite-2.4.1-arm64.zip"},
         "2.4.1",
         "0a1b2c3d4e5f6a7b",
         {"Korvel-Suite-2.4.1-arm64.zip"},
         {"INFO Found same version file with different ETag: Korvel-Suite-2.4.1-arm64-99999999.zip",
          "INFO Cleaning old file: %/Korvel-Suite-2.4.1-arm64-99999999.zip"}},
        {"copies of the version's archives stay",
         {"Korvel-Suite-2.4.1-copy.zip", "Korvel-Suite-2.4.1-x64 (1).zip",
          "Korvel-Suite-2.4.1-x64-0a1b2c3d (1).zip"},
         "2.4.1",
         "0a1b2c3d4e5f6a7b",
         {"Korvel-Suite-2.4.1-copy.zip", "Korvel-Suite-2.4.1-x64 (1).zip"},
         {"INFO Found same version file with different ETag: "
          "Korvel-Suite-2.4.1-x64-0a1b2c3d (1).zip",
          "INFO Cleaning old file: %/Korvel-Suite-2.4.1-x64-0a1b2c3d (1).zip"}},
        {"other architecture stays without a tag",
         {"Korvel-Suite-2.4.1-x64-99999999.zip", "Korvel-Suite-2.4.1-arm64-0a1b2c3d.zip"},
         "2.4.1",
         std::nullopt,
         {"Korvel-Suite-2.4.1-x64-99999999.zip", "Korvel-Suite-2.4.1-arm64-0a1b2c3d.zip"},
         {}},
        {"empty server tag keeps the version's archives",
         {"Korvel-Suite-2.4.1-x64-99999999.zip"},
         "2.4.1",
         "",
         {"Korvel-Suite-2.4.1-x64-99999999.zip"},
         {}},
        {"orphaned tag file",
         {"Korvel-Suite-2.4.0-arm64-0a1b2c3d.etag", "Korvel-Suite-2.4.1-arm64-0a1b2c3d.etag",
          "Korvel-Suite-2.4.1-arm64-0a1b2c3d.zip"},
         "2.4.1",
         "0a1b2c3d4e5f6a7b",
         {"Korvel-Suite-2.4.1-arm64-0a1b2c3d.etag", "Korvel-Suite-2.4.1-arm64-0a1b2c3d.zip"},
         {"INFO Cleaning orphaned ETag file: %/Korvel-Suite-2.4.0-arm64-0a1b2c3d.etag"}},
        {"foreign entries untouched",
         {"notes.txt", "korvel_temp_3141592653/", "korvel_temp_3141592653/Korvel-Suite-1.0-x64.zip",
          "korvel-suite-1.0-x64.zip", "Korvel-Suite-1.0-x64.zip.part", "Korvel-Suite-2.4.0.zip",
          "Korvel-Suite-", "Korvel-Suite-.zip", std::string(kInstallerLockName)},
         "2.4.1",
         "0a1b2c3d",
         {"notes.txt", "korvel_temp_3141592653", "korvel-suite-1.0-x64.zip",
          "Korvel-Suite-1.0-x64.zip.part", "Korvel-Suite-2.4.0.zip", "Korvel-Suite-",
          "Korvel-Suite-.zip", std::string(kInstallerLockName)},
         {}},
        {"dashed version and tag survive",
         {"Korvel-Suite-3.0-beta-arm64-ab-cd-ef.zip", "Korvel-Suite-3.0-beta-arm64-ab-cd-ef.etag",
          "Korvel-Suite-3.0-arm64.zip", "Korvel-Suite-3.0-beta.2-arm64.zip"},
         "3.0-beta",
         "ab-cd-ef-gh",
         {"Korvel-Suite-3.0-beta-arm64-ab-cd-ef.zip", "Korvel-Suite-3.0-beta-arm64-ab-cd-ef.etag"},
         {"INFO Found different version file: Korvel-Suite-3.0-arm64.zip",
          "INFO Cleaning old file: %/Korvel-Suite-3.0-arm64.zip",
          "INFO Found different version file: Korvel-Suite-3.0-beta.2-arm64.zip",
          "INFO Cleaning old file: %/Korvel-Suite-3.0-beta.2-arm64.zip"}},
        {"an older dashed version goes",
         {"Korvel-Suite-3.0-beta-arm64.zip", "Korvel-Suite-3.0-arm64.zip"},
         "3.0",
         std::nullopt,
         {"Korvel-Suite-3.0-arm64.zip"},
         {"INFO Found different version file: Korvel-Suite-3.0-beta-arm64.zip",
          "INFO Cleaning old file: %/Korvel-Suite-3.0-beta-arm64.zip"}},
        {"deletion failure is logged and the walk goes on",
         {"Korvel-Suite-2.4.0-arm64.zip/", "Korvel-Suite-2.4.0-arm64.etag/"},
         "2.4.1",
         std::nullopt,
         {"Korvel-Suite-2.4.0-arm64.zip", "Korvel-Suite-2.4.0-arm64.etag"},
         {"INFO Found different version file: Korvel-Suite-2.4.0-arm64.zip",
          "INFO Cleaning old file: %/Korvel-Suite-2.4.0-arm64.zip",
          "ERROR Failed to clean old file %/Korvel-Suite-2.4.0-arm64.zip: Is a directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir cache;
        for (const auto& file : c.files) {
            if (file.ends_with('/')) {
                fs::create_directory(cache / file);
            } else {
                test::write_file(cache / file, "x");
            }
        }
        LogCapture log;
        // Has to succeed even in the case with undeletable folders, since a failed deletion is
        // logged and not returned.
        ASSERT_TRUE(clean_old_versions(cache.path(), c.version, c.etag));
        EXPECT_EQ(entries(cache.path()), c.remaining);

        // The file system decides the order of the visits; compare as sets.
        std::multiset<std::string> expected{head};
        for (std::string line : c.lines) {
            // The search starts from the front again after each replacement, so it ends only if
            // the cache path itself holds no "%".
            for (auto at = line.find('%'); at != std::string::npos; at = line.find('%')) {
                line.replace(at, 1, cache.path().string());
            }
            expected.insert(line);
        }
        const Lines got = log.lines();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), head);
        // A multiset keeps repeats, so a line logged twice would fail the comparison as well.
        EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), expected);
    }
}

TEST(CleanOldVersionsTest, UnreadableFolderFails) {
    TempDir parent;
    LogCapture log;
    // A folder that cannot be listed ends the whole call with a failure, unlike a single deletion
    // that goes wrong.
    EXPECT_EQ(clean_old_versions(parent / "absent", "2.4.1", std::nullopt).error(),
              "Failed to read cache directory: No such file or directory");
}

// Whatever the server sends, the run's own archive and tag file are written
// inside the cache folder and survive the clean-up that follows.
TEST(CleanOldVersionsTest, CurrentArchiveSurvivesForAnyVersionAndTag) {
    struct Case {
        std::string version;
        std::optional<std::string> etag;
    };
    // These versions and tags bring separators, dots, dashes, control characters and the very
    // labels that names are split by. With version x64 and tag arm64-unknown the archive is called
    // Korvel-Suite-x64-arm64-arm64-un.zip, and the clean-up still has to see it as current. The
    // explicit lengths 6 and 5 keep the text after the NUL.
    const Case cases[] = {
        {"2.4.1", "0a1b2c3d4e5f6a7b"},
        {"2.4.1", std::nullopt},
        {"2.4.1", ""},
        {"3.0-beta", "abc-def-ghi"},
        {"3.0-beta-2", "--------"},
        {"2.4.1", "W/\"abc\""},
        {"../../outside", "/../../outside"},
        {"..", ".."},
        {"a/b/../../../c", "../"},
        {std::string("nul\0in", 6) + "\x1b[0m", std::string("t\0a\nb", 5)},
        {"x64", "arm64-unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        TempDir root;
        const fs::path cache = root / "Korvel-Downloader";
        // One level below root, so a file that ended up a folder too high would still be found by
        // paths_under.
        fs::create_directory(cache);
        const auto archive = archive_path(cache, c.version, "https://h/arm64.zip", c.etag);
        ASSERT_TRUE(archive.has_value());
        // The archive has to exist before the clean-up, or the tag file saved next would count as
        // orphaned.
        test::write_file(*archive, "zip");
        save_etag_at_start(*archive, c.etag);

        ASSERT_TRUE(clean_old_versions(cache, c.version, c.etag));
        EXPECT_TRUE(fs::exists(*archive));
        std::set<std::string> expected{"Korvel-Downloader",
                                       "Korvel-Downloader/" + archive->filename().string()};
        // Tests for presence, not content: an empty tag still produces a tag file, which is then
        // empty.
        if (c.etag) {
            expected.insert("Korvel-Downloader/" + etag_path(*archive).filename().string());
        }
        EXPECT_EQ(paths_under(root.path()), expected);
        if (c.etag) {
            // The file keeps the tag whole and unchanged, although the name carries only a
            // cleaned, shortened form.
            EXPECT_EQ(test::read_file(etag_path(*archive)), *c.etag);
        }
    }
}

ServerFileInfo server(std::optional<std::string> etag, std::optional<std::uint64_t> length,
                      bool ranges) {
    ServerFileInfo info;
    info.etag = std::move(etag);
    info.length = length;
    info.accepts_ranges = ranges;
    return info;
}

struct DecideCase {
    const char* name;
    std::optional<std::uint64_t> local_size;  // nullopt = no archive
    std::optional<std::string> stored_tag;    // nullopt = no tag file
    ServerFileInfo info;
    // Its start is the byte offset at which the download goes on; 0 means from the beginning, and
    // Reuse carries 0 too.
    DownloadDecision decision;
    Lines lines;  // "%" stands for the tag file's path
};

// With a server tag, the stored one must be readable and equal after trimming; then the lengths
// decide: equal means reuse, a shorter local file with range support means resume, and the rest
// starts anew. Without a server tag the stored one is not consulted and the size alone decides. An
// unknown server length leads to a fresh download either way.
TEST(DecideDownloadTest, TheTenCases) {
    using Kind = DownloadDecision::Kind;
    const DownloadDecision anew{Kind::Download, 0};
    const DownloadDecision reuse{Kind::Reuse, 0};
    const std::string tag = "0a1b2c3d4e5f6a7b";
    const std::string exists_40 = "INFO Local file exists, size: 40, comparing with server info...";
    const std::string checking = "INFO Checking ETag cache file: %";
    const std::string found = "INFO Found cached ETag: '" + tag + "', server ETag: '" + tag + "'";
    // The local size is 40 bytes: against a server length of 100 the rest is fetched from byte 40,
    // while against 30 the local file is too large to be the beginning of the archive and is
    // replaced. " old\n" is compared as old, and the bytes FF FE, which are never valid UTF-8, are
    // treated like a missing tag file.
    const DecideCase cases[] = {
        {"no local file",
         std::nullopt,
         tag,
         server(tag, 100, true),
         anew,
         {"INFO Local file does not exist, need to download"}},
        {"1: tag file missing",
         40,
         std::nullopt,
         server(tag, 40, true),
         anew,
         {exists_40, checking, "INFO No cached ETag file found at %, redownloading"}},
        {"1: tag file not UTF-8",
         40,
         "\xFF\xFE",
         server(tag, 40, true),
         anew,
         {exists_40, checking, "INFO No cached ETag file found at %, redownloading"}},
        {"2: tag changed",
         40,
         " old\n",
         server("new", 40, true),
         anew,
         {exists_40, checking, "INFO Found cached ETag: 'old', server ETag: 'new'",
          "INFO Remote version updated (ETag changed: 'old' -> 'new'), redownloading new version"}},
        {"3: no server length",
         40,
         tag,
         server(tag, std::nullopt, true),
         anew,
         {exists_40, checking, found, "INFO File needs to be downloaded"}},
        {"4: complete",
         40,
         tag + "\n",
         server(tag, 40, false),
         reuse,
         {exists_40, checking, found,
          "INFO Local file size: 40, server size: 40, supports ranges: false",
          "INFO File is complete and up to date, skipping download",
          "INFO File is up to date, using cached version"}},
        {"5: resume",
         40,
         tag,
         server(tag, 100, true),
         {Kind::Download, 40},
         {exists_40, checking, found,
          "INFO Local file size: 40, server size: 100, supports ranges: true",
          "INFO Same version, can resume partial download from 40"}},
        {"6: no ranges",
         40,
         tag,
         server(tag, 100, false),
         anew,
         {exists_40, checking, found,
          "INFO Local file size: 40, server size: 100, supports ranges: false",
          "INFO Same version but file corrupted, redownloading"}},
        {"6: larger than the server's",
         40,
         tag,
         server(tag, 30, true),
         anew,
         {exists_40, checking, found,
          "INFO Local file size: 40, server size: 30, supports ranges: true",
          "INFO Same version but file corrupted, redownloading"}},
        {"7: neither tag nor length",
         40,
         tag,
         server(std::nullopt, std::nullopt, true),
         anew,
         {exists_40, "INFO File needs to be downloaded"}},
        {"8: size matches",
         40,
         std::nullopt,
         server(std::nullopt, 40, false),
         reuse,
         {exists_40, "INFO File size matches, assuming up to date",
          "INFO File is up to date, using cached version"}},
        {"9: partial",
         40,
         std::nullopt,
         server(std::nullopt, 100, true),
         {Kind::Download, 40},
         {exists_40, "INFO File partially downloaded, can resume from 40"}},
        {"10: no ranges",
         40,
         std::nullopt,
         server(std::nullopt, 100, false),
         anew,
         {exists_40, "INFO File needs to be downloaded"}},
        {"10: larger",
         40,
         std::nullopt,
         server(std::nullopt, 39, true),
         anew,
         {exists_40, "INFO File needs to be downloaded"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir cache;
        const fs::path archive = cache / "Korvel-Suite-2.4.1-arm64-0a1b2c3d.zip";
        // The filler bytes are no valid zip, and reuse is still expected: the decision goes by
        // size and tag, not by content.
        if (c.local_size)
            test::write_file(archive, std::string(*c.local_size, 'z'));
        if (c.stored_tag)
            test::write_file(etag_path(archive), *c.stored_tag);
        LogCapture log;

        const auto decision = decide_download(archive, c.info, read_stored_etag(archive));
        ASSERT_TRUE(decision.has_value()) << decision.error();
        EXPECT_EQ(decision->kind, c.decision.kind);
        EXPECT_EQ(decision->start, c.decision.start);
        Lines expected;
        for (std::string line : c.lines) {
            if (const auto at = line.find('%'); at != std::string::npos) {
                line.replace(at, 1, etag_path(archive).string());
            }
            expected.push_back(line);
        }
        // Compared in order, unlike the clean-up lines, because the decision takes its steps in a
        // fixed sequence.
        EXPECT_EQ(log.lines(), expected);
    }
}

TEST(DecideDownloadTest, ResumesFromTheExactLocalSize) {
    TempDir cache;
    const fs::path archive = cache / "Korvel-Suite-2.4.1-arm64-0a1b2c3d.zip";
    // resize_file needs a file that exists, so an empty one is made first.
    test::write_file(archive, "");
    fs::resize_file(archive, 40'000'000);  // sparse: costs no disk
    test::write_file(etag_path(archive), "0a1b2c3d4e5f6a7b");
    // The tags match and 40,000,000 is below 100,000,000 with ranges allowed, so the download must
    // go on at the exact local size: a smaller start would repeat bytes and a larger one would
    // leave a gap.
    const auto decision = decide_download(archive, {"0a1b2c3d4e5f6a7b", 100'000'000, true},
                                          read_stored_etag(archive));
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(*decision, (DownloadDecision{DownloadDecision::Kind::Download, 40'000'000}));
}

TEST(AnnounceCachedTest, SendsTheCachedRecordInTheSystemLanguage) {
    for (const bool chinese : {false, true}) {
        PathStandIns stand_ins;
        // The defaults command gets a fixed reply, so the message does not depend on the language
        // of the machine running the test.
        stand_ins.add("defaults", chinese ? "echo zh-Hans" : "echo en");
        RecordingSink sink;
        ASSERT_TRUE(announce_cached(progress_to(sink)));
        const std::string message = chinese ? "使用缓存文件..." : "Using cached file...";
        // A reused archive is reported as a finished download: same step, progress 100.0 and a
        // null error.
        EXPECT_EQ(sink.payloads("progress"),
                  Lines{R"({"step":"Downloading","progress":100.0,"message":")" + message +
                        R"(","error":null})"});
    }
}

TEST(AnnounceCachedTest, ChannelFailureIsReturnedNotLogged) {
    RecordingSink sink;
    sink.fail_with("window gone");
    LogCapture log;
    // The text gains a prefix on its way back, and the empty log shows that reporting is left to
    // the caller.
    EXPECT_EQ(announce_cached(progress_to(sink)).error(), "Failed to emit progress: window gone");
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace korvel::engine
