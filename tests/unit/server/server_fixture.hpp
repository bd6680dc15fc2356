#pragma once

// A channel server started for one test on its own small thread pool, and
// plain clients that talk to it over real loopback sockets.

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/logging.hpp"
#include "server/server.hpp"
#include "support/test_support.hpp"

namespace korvel::test {

// Options for a test server: any free port the system hands out (so tests
// never meet a running installer on the real ports) and the normal limits.
server::ServerOptions any_port_options();

// Thrown when the server ends before it listens (its log says why).
struct ServerDidNotStart : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class TestServer {
  public:
    explicit TestServer(server::ServerOptions options = any_port_options());
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    RecordingSink& sink() { return *sink_; }

  private:
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    boost::asio::thread_pool pool_{2};
    std::uint16_t port_ = 0;
};

struct Reply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& lower_name) const;
    bool has_header(const std::string& lower_name) const { return headers.contains(lower_name); }
};

// An HTTP/1.1 request as bytes on the wire.
std::string serialize(std::string_view method, std::string_view target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {});

// One HTTP/1.1 request on a fresh connection, answered or failed by the test.
Reply request(std::uint16_t port, std::string_view method, std::string_view target,
              const std::vector<std::pair<std::string, std::string>>& headers = {});

// A connected client socket; reads give up after a generous safety time-out.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port, const std::string& address = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // False when the server already closed or reset the connection.
    bool send(std::string_view bytes);
    // Everything until the server closes (or resets) the connection.
    std::string read_to_end();
    // One full answer on a kept connection (`head`: the answer to a HEAD
    // request, which has no body whatever its Content-Length says).
    Reply read_answer(bool head = false);

  private:
    int fd_ = -1;
    std::string pending_;
};

// Connecting to 127.0.0.1:port (or `address`) succeeds.
bool can_connect(std::uint16_t port, const std::string& address = "127.0.0.1");

// The server's own records in `log`, the start-up line ("Starting local
// server on …") only `with_start_line`.
std::vector<logging::Record> server_records(const LogCapture& log, bool with_start_line = false);

// The same as "LEVEL message" lines.
std::vector<std::string> server_lines(const LogCapture& log, bool with_start_line = false);

// The logging facility writing to a fresh log file in a temporary folder,
// as the installer's does, so that a test measures what really lands on
// disk. The facility keeps writing to that file after the folder is gone.
class LogFile {
  public:
    LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    // The file's size in bytes now.
    std::uintmax_t size() const;

  private:
    TempDir dir_;
};

// A clock for the server's rate limit that moves only when the test says
// so; read on the server's threads, moved on the test's.
class ManualClock {
  public:
    server::SteadyClock function() {
        return [this] {
            return std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(ticks_.load()));
        };
    }
    void advance(std::chrono::steady_clock::duration by) { ticks_ += by.count(); }

  private:
    std::atomic<std::chrono::steady_clock::rep> ticks_{
        std::chrono::steady_clock::duration(std::chrono::hours(1000)).count()};
};

}  // namespace korvel::test
