#include "logging.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <system_error>
#include <vector>

namespace korvel::logging {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::trace:
            return spdlog::level::trace;
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warn:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
    }
    return spdlog::level::err;
}

Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return Level::trace;
        case spdlog::level::debug:
            return Level::debug;
        case spdlog::level::info:
            return Level::info;
        case spdlog::level::warn:
            return Level::warn;
        default:
            return Level::error;
    }
}

// The backslash is escaped as well as the breaks, so that a message which
// spells "\n" out never reads like one that holds a line feed.
void append_single_line(std::string_view line, spdlog::memory_buf_t& dest) {
    for (;;) {
        const auto special = line.find_first_of("\\\r\n");
        const auto plain = line.substr(0, special);
        dest.append(plain.data(), plain.data() + plain.size());
        if (special == std::string_view::npos)
            return;
        const char c = line[special];
        const std::string_view escaped = c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\\\";
        dest.append(escaped.data(), escaped.data() + escaped.size());
        line.remove_prefix(special + 1);
    }
}

// spdlog's own level names are lower case and say "warning"/"error"; the log
// file has always used the short upper-case names, so we format lines ourselves.
class LineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string line =
            format_line(from_spdlog(msg.level),
                        std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                        std::string_view(msg.payload.data(), msg.payload.size()), msg.time);
        append_single_line(line, dest);
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }
};

// spdlog's stdout sink ignores failed writes; ours reports them like the file
// sink does (by throwing), so a full or closed standard output shows up on
// stderr instead of vanishing. The line and its flush happen under the sink's
// lock, which keeps lines of different threads apart.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        errno = 0;
        const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
        if (!written || std::fflush(stdout) != 0) {
            const int code = errno != 0 ? errno : EIO;
            std::clearerr(stdout);
            spdlog::throw_spdlog_ex("Failed writing to standard output", code);
        }
    }
    void flush_() override {}
};

// The log file, opened here rather than by spdlog so that it is close-on-exec
// from the first instant: a program started on another thread meanwhile
// (Linux spawns close nothing by themselves) must not hold it. One write()
// per line puts each record in the file at once, so flushing has nothing to do.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~FileSink() override { ::close(fd_); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, left);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                spdlog::throw_spdlog_ex("Failed writing to file " + path_, errno);
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    void flush_() override {}

  private:
    int fd_;
    std::string path_;
};

// Writing to a pipe whose reader is gone raises SIGPIPE, which would end the
// whole installer over a lost log line. While a record is written the signal
// is held back for this thread only, and one raised by the write is taken
// off again, so the write just fails with EPIPE and is reported.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeGuard() {
        if (!sigismember(&previous_, SIGPIPE)) {
            sigset_t pending;
            // Pending, so sigwait takes it at once (macOS has no sigtimedwait).
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
                int taken = 0;
                sigwait(&pipe_, &taken);
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t pipe_{};
    sigset_t previous_{};
};

struct State {
    std::shared_mutex mutex;  // guards the tables below, not the writes
    std::vector<std::shared_ptr<spdlog::sinks::sink>> destinations;  // in writing order
    std::map<ListenerId, Listener> listeners;
    ListenerId next_listener = 1;
    fs::path log_file;
    bool initialised = false;
};

State& state() {
    static State* s = new State();  // never destroyed: records may arrive while the process exits
    return *s;
}

// One sink for standard output whatever init does, so the lines written
// before start-up and after it share one lock.
const std::shared_ptr<spdlog::sinks::sink>& stdout_sink() {
    static const auto* sink = [] {
        auto made = std::make_shared<StdoutSink>();
        made->set_formatter(std::make_unique<LineFormatter>());
        return new std::shared_ptr<spdlog::sinks::sink>(std::move(made));
    }();
    return *sink;
}

void report_failed_write(const char* reason, Level level, std::string_view target,
                         std::string_view message, std::chrono::system_clock::time_point when) {
    const std::string report = std::string(reason) + "; record: " +
                               single_line(format_line(level, target, message, when)) + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
}

void write_to(spdlog::sinks::sink& sink, const spdlog::details::log_msg& msg, Level level,
              std::string_view target, std::string_view message) {
    try {
        sink.log(msg);
        // Flushed per record: the file must be complete when it is exported
        // or when the process ends abruptly.
        sink.flush();
    } catch (const std::exception& e) {
        report_failed_write(e.what(), level, target, message, msg.time);
    }
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error:
            return "ERROR";
        case Level::warn:
            return "WARN";
        case Level::info:
            return "INFO";
        case Level::debug:
            return "DEBUG";
        case Level::trace:
            return "TRACE";
    }
    return "ERROR";
}

std::string single_line(std::string_view line) {
    spdlog::memory_buf_t escaped;
    append_single_line(line, escaped);
    return std::string(escaped.data(), escaped.size());
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        gmtime_r(&t, &tm);
    }
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line;
    line.reserve(40 + target.size() + message.size());
    line += stamp;
    line += '[';
    line += level_name(level);
    line += "][";
    line += target;
    line += "] ";
    line += message;
    return line;
}

fs::path log_dir_for(const fs::path& home, std::string_view identifier) {
    return home / "Library" / "Logs" / std::string(identifier);
}

Result<void> init(const Config& config) {
    // Also fails when the path or one of its parents is a file.
    fs_error ec = make_directories(config.log_dir);
    if (ec) {
        return fail("Failed to create log folder " + config.log_dir.string() + ": " + ec.message());
    }
    const fs::path file = config.log_dir / std::string(kLogFileName);
    const auto size = fs::file_size(file, ec);
    if (!ec && size > kMaxLogFileSize) {
        fs::remove(file, ec);
        if (ec) {
            return fail("Failed to remove oversized log file " + file.string() + ": " +
                        ec.message());
        }
    }
    // The programs we start (ioreg, unzip, mv, open) have no business holding
    // the log file open.
    int fd = -1;
    do {
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail("Failed to open log file " + file.string() + ": " +
                    std::system_category().message(errno));
    }
    std::shared_ptr<spdlog::sinks::sink> file_sink = std::make_shared<FileSink>(fd, file.string());
    file_sink->set_formatter(std::make_unique<LineFormatter>());

    State& s = state();
    std::unique_lock lock(s.mutex);
    s.destinations.clear();
    if (config.to_stdout) {
        s.destinations.push_back(stdout_sink());
    }
    s.destinations.push_back(std::move(file_sink));
    s.log_file = file;
    s.initialised = true;
    return {};
}

fs::path current_log_file() {
    State& s = state();
    std::shared_lock lock(s.mutex);
    return s.log_file;
}

void write(Level level, std::string_view target, std::string_view message) {
    if (level < Level::info) {
        return;
    }
    State& s = state();
    std::shared_lock lock(s.mutex);
    const spdlog::details::log_msg msg(
        spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
        spdlog::string_view_t(message.data(), message.size()));
    {
        const SigpipeGuard guard;
        if (!s.initialised) {
            // Before start-up has prepared the log file only standard output exists.
            write_to(*stdout_sink(), msg, level, target, message);
        }
        for (const auto& destination : s.destinations) {
            write_to(*destination, msg, level, target, message);
        }
    }
    if (s.listeners.empty()) {
        return;
    }
    const Record record{level, std::string(target), std::string(message),
                        format_line(level, target, message, msg.time)};
    for (const auto& [id, listener] : s.listeners) {
        try {
            listener(record);
        } catch (...) {
            // A listener never takes the writer down.
        }
    }
}

ListenerId add_listener(Listener listener) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    const ListenerId id = s.next_listener++;
    s.listeners.emplace(id, std::move(listener));
    return id;
}

void remove_listener(ListenerId id) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    s.listeners.erase(id);
}

std::string record_event_payload(const Record& record) {
    nlohmann::ordered_json payload;
    payload["message"] = record.line;
    payload["level"] = static_cast<int>(record.level);
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string webview_target(std::string_view location) {
    if (location.empty()) {
        return "webview";
    }
    return "webview:" + std::string(location);
}

}  // namespace korvel::logging
