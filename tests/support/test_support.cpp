/*
 * Gives tests real folders, environment values, programs and processes, and takes them away again
 * in destructors. PathStandIns is built from a TempDir and a ScopedEnv; its members are destroyed
 * in reverse order, so PATH is restored before the folder it names is deleted. RecordingSink and
 * LogCapture fill a vector under a mutex and hand out copies, so a test can read while other
 * threads still write.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace korvel::test {

TempDir::TempDir() {
    static std::mt19937_64 rng{std::random_device{}()};
    for (;;) {
        auto candidate = fs::temp_directory_path() / ("korvel-test-" + std::to_string(getpid()) +
                                                      "-" + std::to_string(rng() % 1000000000ULL));
        fs_error ec;
        // False means an error or a name already taken, so path_ is only set to a folder this call
        // made itself; otherwise another number is drawn.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
}

TempDir::~TempDir() {
    fs_error ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // symlink_status does not follow links, so a folder elsewhere that a test linked to keeps
        // its permissions.
        if (fs::is_directory(it->symlink_status(ec))) {
            // The walk enters a folder on the next increment, so the rights must be added now for
            // it to be opened.
            fs::permissions(it->path(), fs::perms::add_perms | fs::perms::owner_all, ec);
        }
    }
    fs::permissions(path_, fs::perms::add_perms | fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The value is copied because the pointer from getenv may not survive the setenv below.
    // Without a value old_ stays empty, and the destructor then unsets the variable.
    if (const char* old = std::getenv(name_.c_str()))
        old_ = old;
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

PathStandIns::PathStandIns(bool keep_system_path) {
    const char* old = std::getenv("PATH");
    original_path_ = old ? old : "/usr/bin:/bin";
    path_.emplace("PATH", keep_system_path ? dir_.path().string() + ":" + original_path_
                                           : dir_.path().string());
}

void PathStandIns::add(const std::string& name, const std::string& script_body) {
    const fs::path script = dir_.path() / name;
    write_file(script, "#!/bin/sh\n" + script_body + "\n");
    // This replaces the whole mode: 0700, 0040 and 0010 together give 0750.
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exe);
}

void PathStandIns::link(const std::string& name) {
    fs::create_symlink(system_program(name), dir_.path() / name);
}

fs::path PathStandIns::system_program(const std::string& name) const {
    std::stringstream dirs(original_path_);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    throw std::runtime_error("no system program named " + name);
}

Result<void> RecordingSink::emit(std::string_view event, std::string_view payload_json) {
    std::lock_guard lock(mutex_);
    // A refused event is not recorded, so events() holds successful emits only.
    if (failure_)
        return fail(*failure_);
    events_.push_back({std::string(event), std::string(payload_json)});
    return {};
}

std::vector<Event> RecordingSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> RecordingSink::payloads(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
        if (e.name == event)
            out.push_back(e.payload);
    }
    return out;
}

void RecordingSink::fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

LogCapture::LogCapture() {
    id_ = logging::add_listener([this](const logging::Record& record) {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    });
}

// The listener holds this, so it is removed before records_ and mutex_ are destroyed.
LogCapture::~LogCapture() {
    logging::remove_listener(id_);
}

std::vector<logging::Record> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    // records() locks and returns a copy; holding mutex_ here too would lock it twice on one
    // thread.
    for (const auto& r : records())
        out.push_back(std::string(logging::level_name(r.level)) + " " + r.message);
    return out;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.message);
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

static fs::path env_path(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? fs::path(value) : fs::path(fallback);
}

fs::path source_dir() {
    return env_path("KORVEL_SOURCE_DIR", KORVEL_DEFAULT_SOURCE_DIR);
}
fs::path binary_dir() {
    return env_path("KORVEL_BINARY_DIR", KORVEL_DEFAULT_BINARY_DIR);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // "a\n\nb\n" gives "a", "" and "b": the last line feed adds no empty line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// In the command, $$ is the shell's own pid, so readlink reports the shell's descriptors and not
// its own.
std::string plain_child_descriptors() {
    // popen starts /bin/sh with nothing closed but the close-on-exec ones.
    FILE* child = ::popen("for f in /proc/$$/fd/*; do readlink \"$f\"; done; true", "r");
    if (child == nullptr)
        throw std::runtime_error("popen failed");
    std::string listing;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, child)) > 0;)
        listing.append(buffer, n);
    ::pclose(child);
    return listing;
}

fs::path copy_sleep_to(const fs::path& where) {
    fs::create_directories(where.parent_path());
    fs::copy_file(fs::canonical("/bin/sleep"), where, fs::copy_options::overwrite_existing);
    fs::permissions(where, fs::perms::add_perms | fs::perms::owner_exe);
    return where;
}

Sleeper::Sleeper(const fs::path& program) {
    const std::string path = program.string();
    char seconds[] = "600";
    char* argv[] = {const_cast<char*>(path.c_str()), seconds, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // glibc returns once the child runs the new program (or reports why it
    // could not), so the system knows its executable from here on.
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, and pid_ is not reliable after a failure, so -1
    // marks that there is nothing to end.
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << path << ": " << rc;
        pid_ = -1;
    }
}

void Sleeper::end() {
    // kill with 0 or -1 would reach a whole process group or every process it may signal.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes a later call, such as the destructor's, do nothing: once reaped, the pid may be given
    // to another process.
    pid_ = -1;
}

}  // namespace korvel::test
