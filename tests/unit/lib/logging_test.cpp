/*
 * Drives the logging facility by real records and then reads back what reached its destinations:
 * the log file, standard output, the capture that stands for the page, and standard error for
 * failure reports. The fixture's start() opens the log in a temporary home, a Redirect swaps a
 * standard stream for a file or a broken target, and test::LogCapture collects the records. The
 * order matters: a stream is redirected before start(), and its capture file is read only after
 * the Redirect has gone out of scope and flushed. The facility is state of the whole process, so a
 * start() in one test replaces what an earlier one left behind.
 */
#include "lib/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "lib/process.hpp"
#include "support/test_support.hpp"

namespace korvel {
namespace {

using logging::Level;

using test::split_lines;

// Points one of the process's standard streams somewhere else for the scope
// (a capture file, /dev/full, a pipe nobody reads).
class Redirect {
  public:
    // Takes ownership of target: once dup2 has made fd_ refer to it, the extra descriptor is
    // closed, so a caller must hand over a fresh one each time.
    Redirect(int fd, int target) : fd_(fd) {
        // Text still buffered for the old destination has to leave first, or it would turn up in
        // the new one.
        flush();
        saved_ = dup(fd_);
        dup2(target, fd_);
        close(target);
    }
    ~Redirect() { restore(); }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

    void restore() {
        // A second call finds saved_ at -1 and does nothing, so an explicit restore() followed by
        // the destructor closes the saved descriptor once.
        if (saved_ < 0)
            return;
        // Must come before the dup2 below: what is still buffered belongs to the redirected
        // target, and later it would land on the original stream.
        flush();
        // A failed write, as to /dev/full, leaves the error flag set on the FILE, and it would
        // outlast the redirection and still show on the restored stream.
        std::clearerr(fd_ == STDOUT_FILENO ? stdout : stderr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }

    static int file(const fs::path& path) {
        return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    // Opening this device works, but each write to it fails with ENOSPC, which gives a full disk
    // without filling one.
    static int full_device() { return open("/dev/full", O_WRONLY | O_CLOEXEC); }
    static int pipe_without_reader() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        // With the read end closed before anything is written, a write fails with EPIPE. It also
        // raises SIGPIPE, so the process gets as far as seeing that error only while the signal is
        // ignored or blocked.
        close(fds[0]);
        return fds[1];
    }

  private:
    void flush() { std::fflush(fd_ == STDOUT_FILENO ? stdout : stderr); }
    int fd_;
    int saved_ = -1;
};

// The facility is one per process: every test starts it afresh in its own
// temporary home, so no test depends on another having run.
class LoggingTest : public ::testing::Test {
  protected:
    // Built with the facility's own path function, so the tests follow its folder layout instead
    // of repeating it.
    fs::path log_dir() const { return logging::log_dir_for(home_.path(), "com.korvel.installer"); }
    fs::path log_file() const { return log_dir() / std::string(logging::kLogFileName); }
    std::vector<std::string> file_lines() const { return split_lines(test::read_file(log_file())); }

    // An ASSERT in a helper leaves only the helper: after a failed start the calling test is
    // marked failed but goes on running.
    void start(bool to_stdout = false) {
        const auto started = logging::init({log_dir(), to_stdout});
        ASSERT_TRUE(started.has_value()) << started.error();
    }

    // Made anew for each test by the fixture, so log_dir() differs from test to test and no old
    // records are found there.
    test::TempDir home_;
};

// Group 1 is the level, 2 the target, 3 the text. DEBUG and TRACE are left out on purpose of
// matching, so a line with either fails the match. The dot matches neither a line feed nor a
// carriage return, so a raw break in the text fails it too.
const std::regex kLinePattern(
    R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[(ERROR|WARN|INFO)\]\[([^\]]+)\] (.*)$)");

TEST_F(LoggingTest, LineFormatUsesLocalTimeAndShortLevelNames) {
    struct Case {
        Level level;
        const char* expected;
    };
    // 2025-03-07 01:05:00 UTC, shown in a zone eight hours ahead.
    const auto when = std::chrono::system_clock::from_time_t(1741309500);
    {
        // POSIX writes the offset with the sign turned round: CST-8 is eight hours ahead of UTC,
        // so 01:05 becomes 09:05. The C library takes up the new TZ for certain only after
        // tzset().
        const test::ScopedEnv zone("TZ", "CST-8");
        tzset();
        for (const Case& c : {
                 Case{Level::error,
                      "[2025-03-07][09:05:00][ERROR][korvel_downloader_lib] Log file exported "
                      "successfully"},
                 Case{Level::warn,
                      "[2025-03-07][09:05:00][WARN][korvel_downloader_lib] Log file exported "
                      "successfully"},
                 Case{Level::info,
                      "[2025-03-07][09:05:00][INFO][korvel_downloader_lib] Log file exported "
                      "successfully"},
                 Case{Level::debug,
                      "[2025-03-07][09:05:00][DEBUG][korvel_downloader_lib] Log file exported "
                      "successfully"},
                 Case{Level::trace,
                      "[2025-03-07][09:05:00][TRACE][korvel_downloader_lib] Log file exported "
                      "successfully"},
             }) {
            // format_line is called without start(), so it also formats the two levels that are
            // never written to a destination.
            EXPECT_EQ(logging::format_line(c.level, logging::kLibTarget,
                                           "Log file exported successfully", when),
                      c.expected);
        }
    }
    // Runs after the ScopedEnv has ended, so that the C library rereads TZ and the test zone does
    // not linger in later tests.
    tzset();
}

TEST_F(LoggingTest, RecordReachesFileAndStdoutAsTheSameLine) {
    const test::TempDir out;
    {
        Redirect stdout_to(STDOUT_FILENO, Redirect::file(out / "stdout"));
        start(/*to_stdout=*/true);
        logging::info(logging::kServerTarget, "Server started on port 10089");
    }
    const auto lines = file_lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLinePattern)) << lines[0];
    EXPECT_EQ(m[1], "INFO");
    EXPECT_EQ(m[2], "korvel_downloader_lib::server");
    EXPECT_EQ(m[3], "Server started on port 10089");
    // Comparing the whole capture, not searching in it, also shows that nothing else was printed.
    EXPECT_EQ(test::read_file(out / "stdout"), lines[0] + "\n");
    EXPECT_EQ(logging::current_log_file(), log_file());
}

TEST_F(LoggingTest, StartCreatesFoldersAndFileReadableByEveryone) {
    // With no mask the modes found on disk are exactly those the facility asked for; a usual mask
    // of 022 would turn 0777 into 0755. The mask belongs to the whole process, so it is put back
    // right after start().
    const mode_t old_mask = umask(0);
    start();
    umask(old_mask);
    EXPECT_EQ(fs::status(log_dir()).permissions(), fs::perms::all_all);
    // The parent did not exist either, so this covers the folders made on the way and not just the
    // last one.
    EXPECT_EQ(fs::status(log_dir().parent_path()).permissions(), fs::perms::all_all);
    const auto file_perms = fs::status(log_file()).permissions();
    EXPECT_EQ(file_perms, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read |
                              fs::perms::others_write);
}

TEST_F(LoggingTest, OversizedFileIsDeletedAtStartOnly) {
    struct Case {
        std::size_t existing_size;
        bool kept;
    };
    // The limit itself is still allowed: 40000 bytes stay and 40001 go. The order counts for the
    // end of the test: the last case leaves a file with one short record, which the next start()
    // keeps.
    for (const Case& c : {Case{40000, true}, Case{40001, false}, Case{0, true}}) {
        SCOPED_TRACE(c.existing_size);
        fs::create_directories(log_dir());
        const std::string old_content(c.existing_size, 'x');
        test::write_file(log_file(), old_content);
        start();
        logging::info(logging::kLibTarget, "first record");
        const std::string content = test::read_file(log_file());
        if (c.kept) {
            ASSERT_GT(content.size(), old_content.size());
            EXPECT_EQ(content.substr(0, old_content.size()), old_content);
            EXPECT_TRUE(content.ends_with("] first record\n"));
        } else {
            // One line means that the old content is gone and the file holds just the new record.
            EXPECT_EQ(split_lines(content).size(), 1u);
            EXPECT_TRUE(content.starts_with("[")) << content.substr(0, 40);
        }
    }
    // While running, the file grows past the limit without being cut.
    start();
    const std::string big(1000, 'y');
    // 60 records of 1000 characters make at least 60000 bytes, well over the limit, with no
    // start() in between that could delete the file.
    for (int i = 0; i < 60; ++i) logging::info(logging::kLibTarget, big);
    EXPECT_GT(fs::file_size(log_file()), logging::kMaxLogFileSize);
    // The 60 records from the loop and the "first record" left by the last case above.
    EXPECT_EQ(file_lines().size(), 61u);
}

TEST_F(LoggingTest, DebugAndTraceReachNoDestination) {
    const test::TempDir out;
    test::LogCapture capture;
    {
        Redirect stdout_to(STDOUT_FILENO, Redirect::file(out / "stdout"));
        start(/*to_stdout=*/true);
        for (const std::string_view target :
             {logging::kLibTarget, logging::kServerTarget, std::string_view("webview")}) {
            logging::debug(target, "debug record");
            logging::write(Level::trace, target, "trace record");
        }
        logging::warn(logging::kLibTarget, "warn record");
        logging::error("webview:app.js", "error record");
    }
    // The capture is checked as well as the file and standard output, so a dropped level may not
    // slip through to the page either.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"WARN warn record", "ERROR error record"}));
    const auto lines = file_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("[WARN][korvel_downloader_lib] warn record")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[ERROR][webview:app.js] error record")) << lines[1];
    EXPECT_EQ(split_lines(test::read_file(out / "stdout")), lines);
}

TEST_F(LoggingTest, PageRecordPayloadIsMessageThenLevel) {
    struct Case {
        Level level;
        int number;
    };
    // The numbers rise with severity, from 1 for trace to 5 for error. The "m" in the record does
    // not appear in the expected text: the payload's message is the formatted line, with its
    // quotes escaped for JSON.
    for (const Case& c : {Case{Level::trace, 1}, Case{Level::debug, 2}, Case{Level::info, 3},
                          Case{Level::warn, 4}, Case{Level::error, 5}}) {
        const logging::Record record{c.level, "t", "m", "[x][INFO][t] say \"hi\""};
        EXPECT_EQ(
            logging::record_event_payload(record),
            R"({"message":"[x][INFO][t] say \"hi\"","level":)" + std::to_string(c.number) + "}");
    }

    // A record as the page receives it carries exactly the line of the file.
    start();
    test::LogCapture capture;
    logging::warn(logging::kLibTarget, "Using cached file");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(file_lines().size(), 1u);
    EXPECT_EQ(records[0].line, file_lines()[0]);
    // The line can be pasted into the JSON unescaped only because this record has no quote,
    // backslash or control character.
    EXPECT_EQ(logging::record_event_payload(records[0]),
              R"({"message":")" + file_lines()[0] + R"(","level":4})");

    // Bytes that are not UTF-8 (a file name, a server's text) must not cost
    // the page its record.
    const logging::Record odd{Level::info, "t", "m", "bad \xff byte"};
    // The bytes EF BF BD are U+FFFD, the replacement character, standing in for the one invalid
    // byte; the text around it survives.
    EXPECT_EQ(logging::record_event_payload(odd),
              "{\"message\":\"bad \xEF\xBF\xBD byte\",\"level\":3}");
}

// A program's or a server's words may hold line breaks (unzip writes one
// line per problem); in the file and on standard output each record stays
// one line, while the page gets the line as it was.
TEST_F(LoggingTest, LineBreaksNeverSplitARecord) {
    struct Case {
        const char* name;
        std::string target;
        std::string message;
        std::string shown;  // the end of the line in the file
    };
    // In the file a line feed becomes \n, a carriage return \r and a backslash two backslashes,
    // while a tab stays. The target goes through the same change, since a break there would split
    // the line just as well.
    const Case cases[] = {
        {"two lines of unzip's stderr", std::string(logging::kLibTarget),
         "Extract failed: unzip: first problem\nunzip: second problem\n",
         "[korvel_downloader_lib] Extract failed: unzip: first problem\\nunzip: second "
         "problem\\n"},
        {"a server's CR LF", std::string(logging::kServerTarget), "Bad Request\r\nDetails",
         "[korvel_downloader_lib::server] Bad Request\\r\\nDetails"},
        {"a lone carriage return", std::string(logging::kLibTarget), "50%\r100%",
         "[korvel_downloader_lib] 50%\\r100%"},
        {"a page's location", logging::webview_target("app.js\n[fake][INFO]"), "clicked",
         "[webview:app.js\\n[fake][INFO]] clicked"},
        {"a backslash doubled, a tab as it is", std::string(logging::kLibTarget), "C:\\n\tx",
         "[korvel_downloader_lib] C:\\\\n\tx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir out;
        // Clears the record of the round before, so that exactly one line can be expected; start()
        // then creates the folder again.
        fs::remove_all(log_dir());
        test::LogCapture capture;
        {
            Redirect stdout_to(STDOUT_FILENO, Redirect::file(out / "stdout"));
            start(/*to_stdout=*/true);
            logging::warn(c.target, c.message);
        }
        const auto lines = file_lines();
        ASSERT_EQ(lines.size(), 1u) << test::read_file(log_file());
        EXPECT_TRUE(lines[0].ends_with("[WARN]" + c.shown)) << lines[0];
        EXPECT_EQ(test::read_file(out / "stdout"), lines[0] + "\n");
        ASSERT_EQ(capture.records().size(), 1u);
        const logging::Record record = capture.records()[0];
        EXPECT_EQ(record.message, c.message);
        // The record for the page keeps the real break, both in its message and in its formatted
        // line.
        EXPECT_TRUE(record.line.ends_with("[" + c.target + "] " + c.message)) << record.line;
        // Ties the two forms together: single_line applied to the page's line gives the file's
        // line.
        EXPECT_EQ(logging::single_line(record.line), lines[0]);
    }

    // The report of a record that could not be written is one line as well.
    const test::TempDir out;
    fs::remove_all(log_dir());
    fs::create_directories(log_dir());
    // The link lets start() open the log file normally and makes the failure come at the write.
    // The old folder is removed first because create_symlink fails if the name is taken.
    fs::create_symlink("/dev/full", log_file());
    {
        Redirect stderr_to(STDERR_FILENO, Redirect::file(out / "stderr"));
        start();
        logging::error(logging::kLibTarget, "Failed to move app: mv: first\nmv: second");
    }
    const auto report = split_lines(test::read_file(out / "stderr"));
    ASSERT_EQ(report.size(), 1u);
    EXPECT_TRUE(report[0].ends_with("] Failed to move app: mv: first\\nmv: second")) << report[0];
}

// Whoever reads the file must be able to tell what a record said: a message
// that spells an escape out is never shown like one that holds the break.
TEST_F(LoggingTest, DifferentMessagesGiveDifferentLines) {
    // In each pair the first holds the break and the second spells it out. Without doubled
    // backslashes the last pair would collide: a backslash plus a line feed, and two backslashes
    // plus n, would both show as C:\\n. With doubling they show three and four backslashes before
    // the n.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"unzip: a\nb", "unzip: a\\nb"},
        {"50%\r100%", "50%\\r100%"},
        {"Bad Request\r\n", "Bad Request\\r\\n"},
        {"C:\\\n", "C:\\\\n"},
    };
    start();
    for (const auto& [first, second] : pairs) {
        ASSERT_NE(first, second);
        logging::info(logging::kLibTarget, first);
        logging::info(logging::kLibTarget, second);
    }
    // The messages as the file shows them; the time stamps may differ anyway.
    std::vector<std::string> shown;
    for (const auto& line : file_lines()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLinePattern)) << line;
        shown.push_back(m[3]);
    }
    // Four pairs give eight lines in the order written, so pair i sits at 2i and 2i+1. The ASSERT
    // also keeps the indexing below within range.
    ASSERT_EQ(shown.size(), 2 * pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        SCOPED_TRACE(pairs[i].second);
        EXPECT_NE(shown[2 * i], shown[2 * i + 1]);
    }
}

#ifdef __linux__
// The log file is close-on-exec itself, whoever starts a program (a library
// may, with a plain spawn).
TEST_F(LoggingTest, ChildProgramsHoldNoDescriptorOfTheLogFile) {
    start();
    logging::info(logging::kLibTarget, "before the child");

    const std::string listing = test::plain_child_descriptors();
    const auto held = split_lines(listing);
    // An empty listing would make the count of zero below true without proving anything.
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(std::count(held.begin(), held.end(), log_file().string()), 0) << listing;
}
#endif

TEST_F(LoggingTest, PageLinesCarryTheirLocation) {
    // Without a location the target is the bare word, with no colon left hanging.
    EXPECT_EQ(logging::webview_target(""), "webview");
    EXPECT_EQ(logging::webview_target("http://tauri.localhost/assets/index.js:12:7"),
              "webview:http://tauri.localhost/assets/index.js:12:7");
}

TEST_F(LoggingTest, ConcurrentWritersNeverMixLines) {
    constexpr int kThreads = 8;
    constexpr int kRecords = 400;
    // Long lines make it likelier that a write made in pieces shows up as mixed text.
    const std::string padding(200, 'p');
    const test::TempDir out;
    {
        Redirect stdout_to(STDOUT_FILENO, Redirect::file(out / "stdout"));
        start(/*to_stdout=*/true);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            // t is copied because the loop changes it; padding can be a reference because the
            // threads are joined before it goes away.
            writers.emplace_back([t, &padding] {
                for (int i = 0; i < kRecords; ++i) {
                    logging::info(logging::kLibTarget, "thread " + std::to_string(t) + " record " +
                                                           std::to_string(i) + " " + padding);
                }
            });
        }
        // The join comes before the Redirect ends, so no writer is still printing when standard
        // output is switched back.
        for (auto& w : writers) w.join();
    }
    const std::regex message(R"(thread (\d+) record (\d+) p{200})");
    for (const auto& [name, text] : {std::pair{"file", test::read_file(log_file())},
                                     std::pair{"stdout", test::read_file(out / "stdout")}}) {
        SCOPED_TRACE(name);
        std::map<std::pair<int, int>, int> seen;
        const auto lines = split_lines(text);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
        for (const auto& line : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, kLinePattern)) << line;
            // The match results point into the string they were made from, so the text needs a
            // named copy that outlives parts.
            const std::string body = m[3];
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(body, parts, message)) << line;
            ++seen[{std::stoi(parts[1]), std::stoi(parts[2])}];
        }
        // 8 threads times 400 records is 3200 lines, and 3200 different keys among them means that
        // each record arrived once: none lost, none doubled.
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
    }
}

TEST_F(LoggingTest, StartFailsWithTextNamingThePath) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& home)> arrange;  // returns the log folder to use
        std::string expected_prefix;
    };
    // Each arrange puts one obstacle in the way. The first two stop the folder from being made; in
    // the third the folder is there, but a folder holds the log file's name and cannot be opened
    // for writing.
    const Case cases[] = {
        {"a parent is a file",
         [](const fs::path& home) {
             test::write_file(home / "Library", "not a folder");
             return logging::log_dir_for(home, "com.korvel.installer");
         },
         "Failed to create log folder "},
        {"the folder is a file",
         [](const fs::path& home) {
             test::write_file(home / "logs", "not a folder");
             return home / "logs";
         },
         "Failed to create log folder "},
        {"the log file is a folder",
         [](const fs::path& home) {
             fs::create_directories(home / "logs" / std::string(logging::kLogFileName));
             return home / "logs";
         },
         "Failed to open log file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A working facility stays in place when a later start fails.
        start();
        const test::TempDir other_home;
        const fs::path dir = c.arrange(other_home.path());
        // Calls init directly, since start() would count the expected failure as a failed test.
        const auto started = logging::init({dir, false});
        ASSERT_FALSE(started.has_value());
        EXPECT_TRUE(started.error().starts_with(c.expected_prefix)) << started.error();
        EXPECT_NE(started.error().find(dir.string()), std::string::npos) << started.error();
        logging::info(logging::kLibTarget, "still logging");
        // The failed init must not have touched the running facility: it still names the old file,
        // and the record just logged is that file's last line.
        EXPECT_EQ(logging::current_log_file(), log_file());
        ASSERT_FALSE(file_lines().empty());
        EXPECT_TRUE(file_lines().back().ends_with("] still logging"));
        fs::remove(log_file());
    }
}

TEST_F(LoggingTest, FailedDestinationIsReportedOnStderrAndOthersStillWrite) {
    struct Case {
        const char* name;
        bool log_file_is_full_device;
        // A function and not a descriptor, because Redirect closes what it is given; each case
        // opens its own target when it runs.
        std::function<int()> stdout_target;  // nullptr: a capture file
        const char* reason;
    };
    const Case cases[] = {
        {"full disk under the log file", true, nullptr, "No space left on device"},
        {"standard output full", false, Redirect::full_device, "No space left on device"},
        {"standard output reader gone", false, Redirect::pipe_without_reader, "Broken pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir out;
        fs::remove_all(log_dir());
        fs::create_directories(log_dir());
        if (c.log_file_is_full_device)
            fs::create_symlink("/dev/full", log_file());
        test::LogCapture capture;
        {
            Redirect stderr_to(STDERR_FILENO, Redirect::file(out / "stderr"));
            // Declared after stderr_to and so destroyed first: its last flush happens while
            // standard error is still captured.
            Redirect stdout_to(STDOUT_FILENO, c.stdout_target ? c.stdout_target()
                                                              : Redirect::file(out / "stdout"));
            start(/*to_stdout=*/true);
            logging::error(logging::kLibTarget, "Failed to download file: timed out");
            logging::info(logging::kLibTarget, "next record");
        }
        // The page still hears of both records.
        ASSERT_EQ(capture.records().size(), 2u);
        const std::string first_line = capture.records()[0].line;
        // One report per failed record, each naming the destination, the
        // reason and the record itself.
        const std::string report = test::read_file(out / "stderr");
        // Two records fail at one destination each, so two reports are due; a third line would
        // mean that a working destination was reported too.
        EXPECT_EQ(split_lines(report).size(), 2u) << report;
        EXPECT_NE(report.find(c.reason), std::string::npos) << report;
        // The record's raw line can be searched for as it is, since it has no break or backslash
        // that the report would show differently.
        EXPECT_NE(report.find(first_line + "\n"), std::string::npos) << report;
        if (c.log_file_is_full_device) {
            EXPECT_NE(report.find(log_file().string()), std::string::npos) << report;
            EXPECT_EQ(split_lines(test::read_file(out / "stdout")).size(), 2u);
        } else {
            // Standard output has no path to give, so the report names it in words, and the file
            // must hold both records in spite of the failure.
            EXPECT_NE(report.find("standard output"), std::string::npos) << report;
            ASSERT_EQ(file_lines().size(), 2u);
            EXPECT_EQ(file_lines()[0], first_line);
        }
    }
}

}  // namespace
}  // namespace korvel
