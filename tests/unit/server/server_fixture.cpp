/*
 * Starts a real server for a test and talks to it through blocking POSIX sockets. A TestServer
 * runs the server on its pool and blocks until the listening port is known; request() then
 * connects to that port, writes a serialized request and reads back one parsed answer. Beast only
 * builds and parses messages here, while the socket calls are made directly. The log helpers turn
 * captured records into lines a test can compare whole.
 */
#include "server_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <sstream>
#include <stdexcept>

#include "lib/logging.hpp"

namespace korvel::test {
namespace {

namespace http = boost::beast::http;

// Only a safety net against a hung server; no test depends on it.
constexpr int kSafetySeconds = 30;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The caller must close the returned descriptor; -1 means the connection failed. Only a failure to
// create the socket throws, which lets can_connect() report a refused port as false.
int connect_to(std::uint16_t port, const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket() failed");
    }
    timeval safety{kSafetySeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &safety, sizeof safety);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

server::ServerOptions any_port_options() {
    server::ServerOptions options;
    options.ports = {0};
    return options;
}

TestServer::TestServer(server::ServerOptions options) {
    // Only the server holds the promise, so a server that ends without
    // listening breaks it and the wait ends at once.
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto port = listening->get_future();
    options.on_listening = [listening](std::uint16_t p) { listening->set_value(p); };
    listening.reset();
    server::spawn_server(pool_.get_executor(), sink_, std::move(options));
    if (port.wait_for(std::chrono::seconds(kSafetySeconds)) != std::future_status::ready) {
        throw std::runtime_error("the test server did not start listening");
    }
    // An abandoned promise also makes the future ready, so the wait above throws only on the
    // time-out; a server that ended early shows up here, as the future_error from get().
    try {
        port_ = port.get();
    } catch (const std::future_error&) {
        throw ServerDidNotStart("the test server ended without listening");
    }
}

TestServer::~TestServer() {
    // The server has no shutdown of its own; ending its pool ends it.
    pool_.stop();
    pool_.join();
}

std::string Reply::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    // A missing header and an empty one look the same here; has_header() tells them apart.
    return it == headers.end() ? std::string() : it->second;
}

RawClient::RawClient(std::uint16_t port, const std::string& address) {
    fd_ = connect_to(port, address);
    if (fd_ < 0) {
        throw std::runtime_error("cannot connect to " + address + ":" + std::to_string(port));
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool RawClient::send(std::string_view bytes) {
    // A send may take only part of the bytes: if 4 of 10 go out, the next round sends the other 6.
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE.
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string RawClient::read_to_end() {
    // Bytes that read_answer() received beyond its own answer come first. The clear() is needed
    // because a moved-from string has unspecified content.
    std::string all = std::move(pending_);
    pending_.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // A close, a reset and the time-out all end the read alike, with what has arrived so far.
        if (n <= 0) {
            return all;
        }
        all.append(chunk, static_cast<std::size_t>(n));
    }
}

// Feeds the parser from pending_ first and reads the socket only when those bytes do not suffice.
// What lies past the answer stays in pending_: of 300 bytes holding a 180-byte answer, 120 remain
// for the next call.
Reply RawClient::read_answer(bool head) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    // Lets one put() go on from the header into the body instead of stopping between them.
    parser.eager(true);
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    char chunk[4096];
    while (!parser.is_done()) {
        if (!pending_.empty()) {
            const std::size_t used =
                parser.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
            pending_.erase(0, used);
            // With need_more the unparsed bytes stay in pending_ and are tried again once the next
            // chunk is appended.
            if (ec && ec != http::error::need_more) {
                throw std::runtime_error("unreadable answer: " + ec.message());
            }
            if (parser.is_done() || (used > 0 && !ec)) {
                continue;
            }
        }
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            // A body without a stated length ends with the connection, so the end may complete the
            // answer; a cut header or a short body gives an error.
            parser.put_eof(ec);
            if (ec || !parser.is_done()) {
                throw std::runtime_error("the connection ended before a full answer");
            }
            break;
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto& message = parser.get();
    Reply reply;
    reply.status = message.result_int();
    for (const auto& field : message) {
        // Lowered names make lookups independent of the server's spelling; of a repeated header
        // the last value stays.
        reply.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    }
    reply.body = message.body();
    return reply;
}

std::string serialize(std::string_view method, std::string_view target,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
    http::request<http::empty_body> message;
    message.method_string(method);
    message.target(target);
    message.version(11);
    message.set(http::field::host, "127.0.0.1");
    // set() replaces a field of the same name, so a Host in `headers` overrides the default above.
    for (const auto& [name, value] : headers) {
        message.set(name, value);
    }
    std::ostringstream out;
    out << message;
    return out.str();
}

Reply request(std::uint16_t port, std::string_view method, std::string_view target,
              const std::vector<std::pair<std::string, std::string>>& headers) {
    RawClient client(port);
    if (!client.send(serialize(method, target, headers))) {
        throw std::runtime_error("the server closed before the request was sent");
    }
    return client.read_answer(method == "HEAD");
}

bool can_connect(std::uint16_t port, const std::string& address) {
    const int fd = connect_to(port, address);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

std::vector<logging::Record> server_records(const LogCapture& log, bool with_start_line) {
    std::vector<logging::Record> records;
    for (auto& record : log.records()) {
        // The target keeps out records that other parts of the program logged meanwhile.
        if (record.target == logging::kServerTarget &&
            (with_start_line || !record.message.starts_with("Starting local server"))) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

std::vector<std::string> server_lines(const LogCapture& log, bool with_start_line) {
    std::vector<std::string> lines;
    for (const auto& record : server_records(log, with_start_line)) {
        lines.push_back(std::string(logging::level_name(record.level)) + " " + record.message);
    }
    return lines;
}

LogFile::LogFile() {
    if (auto started = logging::init({dir_.path(), false}); !started) {
        throw std::runtime_error(started.error());
    }
}

std::uintmax_t LogFile::size() const {
    return fs::file_size(logging::current_log_file());
}

}  // namespace korvel::test
