#pragma once

// Small real helpers shared by the tests: temporary folders, environment
// overrides, PATH stand-ins for system programs, a recording event sink and a
// log capture. No mocks of our own code.

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/event_sink.hpp"
#include "lib/fs.hpp"
#include "lib/logging.hpp"

namespace korvel::test {

// A fresh folder under the system's temp folder, removed with its content.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A folder of executable shell scripts put first on PATH for the scope, e.g.
// stand_ins.add("uname", "printf 'arm64\\n'"). With keep_system_path false,
// PATH holds nothing but this folder, so any program not added (or linked in
// with link()) is missing; the scripts themselves run under /bin/sh.
class PathStandIns {
  public:
    explicit PathStandIns(bool keep_system_path = true);
    PathStandIns(const PathStandIns&) = delete;
    PathStandIns& operator=(const PathStandIns&) = delete;
    // Writes "#!/bin/sh\n" + body as an executable script named `name`.
    void add(const std::string& name, const std::string& script_body);
    // Links the system's own `name` (found on the original PATH) into the folder.
    void link(const std::string& name);
    // The system's own `name`, found on the original PATH, for a stand-in
    // that hands some calls on to the real program.
    fs::path system_program(const std::string& name) const;
    const fs::path& dir() const { return dir_.path(); }

  private:
    TempDir dir_;
    std::string original_path_;
    std::optional<ScopedEnv> path_;
};

struct Event {
    std::string name;
    std::string payload;
};

// Records every emitted event; can be told to fail with a given text.
class RecordingSink final : public EventSink {
  public:
    Result<void> emit(std::string_view event, std::string_view payload_json) override;
    std::vector<Event> events() const;
    std::vector<std::string> payloads(std::string_view event) const;
    void fail_with(std::optional<std::string> text);

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::optional<std::string> failure_;
};

// Captures log records (info and above) written while it lives.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<logging::Record> records() const;
    // "LEVEL message" per record, e.g. "INFO Download URL: http://..."
    std::vector<std::string> lines() const;
    std::vector<std::string> messages() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<logging::Record> records_;
    logging::ListenerId id_;
};

// Folder of the source tree and the build tree (set by CTest).
fs::path source_dir();
fs::path binary_dir();

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content);

// The lines of `text`, without their line feeds.
std::vector<std::string> split_lines(const std::string& text);

// What a child program holds open when it is started the plain way, which
// closes only what is close-on-exec: the target of each of its descriptors
// ("/path/to/file", "socket:[<inode>]", …), one a line. run_process closes
// everything above standard error itself, so a child of its cannot show
// that one of our descriptors lacks the flag. Linux (/proc) only.
std::string plain_child_descriptors();

// The system's `sleep` copied to `where`: a real program whose executable
// lies wherever the test wants it, as an application's does in its bundle
// (a script would show its interpreter as the executable).
fs::path copy_sleep_to(const fs::path& where);

// `program` (a copy of `sleep`) running for far longer than any test, until
// the test ends it by its pid, as a user quitting it would; ended and reaped
// at the latest when it goes out of scope.
class Sleeper {
  public:
    explicit Sleeper(const fs::path& program);
    ~Sleeper() { end(); }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    pid_t pid() const { return pid_; }
    // SIGTERM, then reaped; nothing when it already ended.
    void end();

  private:
    pid_t pid_ = -1;
};

}  // namespace korvel::test
