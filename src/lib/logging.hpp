#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/fs.hpp"
#include "result.hpp"

namespace korvel::logging {

// Numbers as the page sees them.
enum class Level : int { trace = 1, debug = 2, info = 3, warn = 4, error = 5 };

inline constexpr std::string_view kLibTarget = "korvel_downloader_lib";
inline constexpr std::string_view kServerTarget = "korvel_downloader_lib::server";
inline constexpr std::string_view kLogFileName = "korvel-installer.log";
inline constexpr std::uint64_t kMaxLogFileSize = 40000;

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::string line;  // format_line's line, line breaks and all, without a line feed
};

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
std::string_view level_name(Level level);

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" in local time (UTC when the
// local offset is unknown), without the line feed.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when);

// The line as the file and standard output show it: every line feed and
// carriage return inside it written as the two characters "\n" and "\r", and
// every backslash as "\\", so a record is always exactly one line there,
// whatever a program or a server said, and two different messages never give
// the same line. The page's record event gets the line as it is (JSON keeps
// breaks and backslashes).
std::string single_line(std::string_view line);

// ~/Library/Logs/<identifier>
fs::path log_dir_for(const fs::path& home, std::string_view identifier);

struct Config {
    fs::path log_dir;
    bool to_stdout = true;
};

// Prepares the folder (missing parents too) and the file (deleted first when
// larger than 40000 bytes), opens it for appending and installs the file and
// stdout destinations for the whole process. Fails with a text naming the
// path and the system's reason; nothing is installed then.
Result<void> init(const Config& config);

// The file the facility writes to, empty before init.
fs::path current_log_file();

// Records below info are dropped everywhere. Never fails for the writer: a
// destination that cannot be written reports the record on stderr.
void write(Level level, std::string_view target, std::string_view message);

inline void info(std::string_view target, std::string_view message) {
    write(Level::info, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
    write(Level::warn, target, message);
}
inline void error(std::string_view target, std::string_view message) {
    write(Level::error, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
    write(Level::debug, target, message);
}

// Further destinations (the page's record event, test captures). Called on the
// writer's thread after the line is in the file; must not block.
using Listener = std::function<void(const Record&)>;
using ListenerId = std::uint64_t;
ListenerId add_listener(Listener listener);
void remove_listener(ListenerId id);

// Payload of the page's record event: {"message": line, "level": n}.
std::string record_event_payload(const Record& record);

// Name of the record event the page subscribes to.
inline constexpr std::string_view kRecordEvent = "log://record";

// Target of a line the page writes: "webview" or "webview:" + location.
std::string webview_target(std::string_view location);

}  // namespace korvel::logging
