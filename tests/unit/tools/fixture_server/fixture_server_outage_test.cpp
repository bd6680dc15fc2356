// The fixture server's outages: the tests of a client that waits out a
// network going away rely on the server really refusing, really cutting and
// really coming back where it was.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture_server/fixture_server.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

using korvel::fixture::FixtureServer;
using korvel::fixture::Resource;
using namespace std::chrono_literals;

// Only bounds a failure: a cut that does not happen ends the fetch here
// instead of never.
constexpr long kSafetyNetMs = 30000;

struct FetchResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// A GET whose progress another thread can watch.
struct Fetch {
    std::atomic<std::size_t> received{0};
    FetchResult reply;

    void run(const std::string& url) {
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kSafetyNetMs);
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
                auto* self = static_cast<Fetch*>(out);
                self->reply.body.append(data, size * count);
                self->received = self->reply.body.size();
                return size * count;
            });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        reply.code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_easy_cleanup(curl);
    }
};

FetchResult fetch(const std::string& url) {
    Fetch f;
    f.run(url);
    return f.reply;
}

// Polls until `done` holds; the guard is generous and only bounds a failure.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// What on_outage reported, in order: true for down, false for back.
class OutageLog {
  public:
    explicit OutageLog(FixtureServer& server) {
        server.on_outage([this](bool down) {
            std::lock_guard lock(mutex_);
            events_.push_back(down);
        });
    }
    std::vector<bool> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<bool> events_;
};

Resource plain(std::string body) {
    Resource r;
    r.body = std::move(body);
    r.etag = "\"t\"";
    return r;
}

TEST(FixtureServerOutage, RefusesWhileDownAndServesAgainOnTheSamePort) {
    FixtureServer server;
    const OutageLog log(server);
    server.set("/a", plain("hello"));
    const auto port = server.port();
    ASSERT_EQ(fetch(server.url("/a")).body, "hello");

    server.go_down();
    EXPECT_EQ(fetch(server.url("/a")).code, CURLE_COULDNT_CONNECT);
    server.go_down();  // already down: still down
    EXPECT_EQ(fetch(server.url("/a")).code, CURLE_COULDNT_CONNECT);

    server.come_back();
    EXPECT_EQ(server.port(), port);
    const FetchResult back = fetch(server.url("/a"));
    EXPECT_EQ(back.code, CURLE_OK);
    EXPECT_EQ(back.body, "hello");
    server.come_back();  // already up: nothing changes
    EXPECT_EQ(fetch(server.url("/a")).body, "hello");

    // Down and up again, to be sure a return leaves it able to go down.
    server.go_down();
    EXPECT_EQ(fetch(server.url("/a")).code, CURLE_COULDNT_CONNECT);
    server.come_back();
    EXPECT_EQ(fetch(server.url("/a")).body, "hello");
    EXPECT_EQ(log.events(), (std::vector<bool>{true, false, true, false}));
}

TEST(FixtureServerOutage, GoingDownCutsEveryOpenConnection) {
    struct Case {
        const char* name;
        void (*apply)(Resource&);
        std::size_t seen_before_cut;  // bytes the client has before going down
        CURLcode code;
    };
    const Case cases[] = {
        {"stalled in the middle of the body",
         [](Resource& r) {
             r.stall_after = 300;
             r.stall_for = std::chrono::hours(1);
         },
         300, CURLE_PARTIAL_FILE},
        {"a slow body",
         [](Resource& r) {
             r.write_chunk = 100;
             r.bytes_per_second = 1000;
         },
         100, CURLE_PARTIAL_FILE},
        {"a request never answered", [](Resource& r) { r.never_answer = true; }, 0,
         CURLE_GOT_NOTHING},
    };
    FixtureServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r = plain(std::string(100000, 'x'));
        c.apply(r);
        server.set("/f", r);
        server.clear_requests();
        Fetch download;
        std::thread client([&] { download.run(server.url("/f")); });
        ASSERT_TRUE(eventually([&] {
            return !server.requests_for("/f").empty() && download.received >= c.seen_before_cut;
        }));

        server.go_down();
        client.join();
        EXPECT_EQ(download.reply.code, c.code);
        EXPECT_LT(download.reply.body.size(), 100000u);
        if (c.code == CURLE_PARTIAL_FILE) {
            EXPECT_EQ(download.reply.status, 200);
        }

        server.come_back();
        server.set("/f", plain("whole"));
        EXPECT_EQ(fetch(server.url("/f")).body, "whole");
    }
}

TEST(FixtureServerOutage, DownForComesBackByItself) {
    FixtureServer server;
    const OutageLog log(server);
    server.set("/a", plain("hello"));

    // A long outage, then a short one in its place: the short one decides.
    server.down_for(1h);
    EXPECT_EQ(fetch(server.url("/a")).code, CURLE_COULDNT_CONNECT);
    server.down_for(50ms);
    ASSERT_TRUE(eventually([&] { return log.events() == std::vector<bool>{true, false}; }));
    EXPECT_EQ(fetch(server.url("/a")).body, "hello");

    // go_down() overtakes a pending return: it stays down until come_back().
    server.down_for(50ms);
    server.go_down();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fetch(server.url("/a")).code, CURLE_COULDNT_CONNECT);
    server.come_back();
    EXPECT_EQ(fetch(server.url("/a")).body, "hello");
}

TEST(FixtureServerOutage, OutageAfterCutsTheDownloadThatReachesTheCount) {
    FixtureServer server;
    const OutageLog log(server);
    Resource small = plain(std::string(200, 's'));
    small.write_chunk = 100;
    Resource big = plain(std::string(1000, 'b'));
    big.write_chunk = 100;
    server.set("/small", small);
    server.set("/big", big);

    // The 200 bytes of the first GET count, so the second is cut at the end
    // of its first write of 100, the one that makes 300 in all.
    server.outage_after(300);
    EXPECT_EQ(fetch(server.url("/small")).body.size(), 200u);
    const FetchResult cut = fetch(server.url("/big"));
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(cut.body.size(), 100u);
    EXPECT_EQ(fetch(server.url("/big")).code, CURLE_COULDNT_CONNECT);
    server.come_back();
    // Once only: the next download goes through whole.
    EXPECT_EQ(fetch(server.url("/big")).body.size(), 1000u);

    // With a length it comes back by itself.
    server.outage_after(500, 50ms);
    EXPECT_EQ(fetch(server.url("/big")).code, CURLE_PARTIAL_FILE);
    ASSERT_TRUE(eventually([&] { return log.events().size() == 4; }));
    EXPECT_EQ(log.events(), (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(fetch(server.url("/big")).body.size(), 1000u);
}

// korvel-fixture-server as the demo and the real-window tests start it, with
// its output in files. Ended by its pid (SIGTERM, then SIGKILL) and reaped.
class ServerProgram {
  public:
    ServerProgram(const std::vector<std::string>& args, const korvel::fs::path& output)
        : out_(output / "out.txt"), err_(output / "err.txt") {
        std::vector<std::string> argv{KORVEL_FIXTURE_SERVER_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> c_argv;
        for (auto& a : argv) c_argv.push_back(a.data());
        c_argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, c_argv[0], &actions, nullptr, c_argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ServerProgram() { end(); }
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const { return read(out_); }
    std::string err() const { return read(err_); }
    // How many times the server has said `line` on standard error.
    std::size_t said(const std::string& line) const {
        std::istringstream lines(err());
        std::size_t n = 0;
        for (std::string l; std::getline(lines, l);) n += l == line ? 1 : 0;
        return n;
    }

    // SIGTERM, as the scripts stop it; the exit status, or -1 when it had to
    // be killed.
    int end() {
        if (pid_ <= 0)
            return status_;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 1000; ++i) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                pid_ = -1;
                return status_;
            }
            if (done < 0 && errno != EINTR)
                break;
            std::this_thread::sleep_for(10ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status_;
    }

  private:
    static std::string read(const korvel::fs::path& file) {
        std::ifstream in(file.string(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    korvel::fs::path out_;
    korvel::fs::path err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

TEST(FixtureServerProgram, OutageAfterBytesAndBySignals) {
    const korvel::test::TempDir dir;
    korvel::fs::create_directories(dir / "files");
    korvel::test::write_file(dir / "files" / "a.zip", std::string(1000000, 'z'));
    ServerProgram server({"--dir", (dir / "files").string(), "--outage-after", "300000"},
                         dir.path());
    ASSERT_GT(server.pid(), 0);
    ASSERT_TRUE(eventually([&] { return server.out().find('\n') != std::string::npos; }))
        << server.err();
    const std::string url =
        "http://127.0.0.1:" + server.out().substr(0, server.out().find('\n')) + "/a.zip";

    // The download that passes byte 300000 is cut, and the server stays down
    // (no --outage-for) until SIGUSR2.
    const FetchResult cut = fetch(url);
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
    EXPECT_GE(cut.body.size(), 300000u);
    EXPECT_LT(cut.body.size(), 1000000u);
    ASSERT_TRUE(eventually([&] { return server.said("korvel-fixture-server: down") == 1; }));
    EXPECT_EQ(fetch(url).code, CURLE_COULDNT_CONNECT);
    kill(server.pid(), SIGUSR2);
    ASSERT_TRUE(eventually([&] { return server.said("korvel-fixture-server: up") == 1; }));
    EXPECT_EQ(fetch(url).body.size(), 1000000u);

    // SIGUSR1 takes it down whenever asked, SIGUSR2 brings it back.
    kill(server.pid(), SIGUSR1);
    ASSERT_TRUE(eventually([&] { return server.said("korvel-fixture-server: down") == 2; }));
    EXPECT_EQ(fetch(url).code, CURLE_COULDNT_CONNECT);
    kill(server.pid(), SIGUSR2);
    ASSERT_TRUE(eventually([&] { return server.said("korvel-fixture-server: up") == 2; }));
    EXPECT_EQ(fetch(url).body.size(), 1000000u);
    EXPECT_EQ(server.end(), 0) << server.err();
}

TEST(FixtureServerProgram, OutageForEndsTheOutageByItself) {
    const korvel::test::TempDir dir;
    korvel::fs::create_directories(dir / "files");
    korvel::test::write_file(dir / "files" / "a.zip", std::string(1000000, 'z'));
    ServerProgram server(
        {"--dir", (dir / "files").string(), "--outage-after", "300000", "--outage-for", "0.05"},
        dir.path());
    ASSERT_GT(server.pid(), 0);
    ASSERT_TRUE(eventually([&] { return server.out().find('\n') != std::string::npos; }))
        << server.err();
    const std::string url =
        "http://127.0.0.1:" + server.out().substr(0, server.out().find('\n')) + "/a.zip";
    EXPECT_EQ(fetch(url).code, CURLE_PARTIAL_FILE);
    ASSERT_TRUE(eventually([&] { return server.said("korvel-fixture-server: up") == 1; }))
        << server.err();
    EXPECT_EQ(fetch(url).body.size(), 1000000u);
    EXPECT_EQ(server.end(), 0) << server.err();
}

}  // namespace
