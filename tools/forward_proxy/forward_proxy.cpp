/*
 * Accepts loopback connections and gives each its own thread, which reads one request head,
 * records it, then refuses it or joins the client to the host it names. After that head, bytes
 * pass in both directions unparsed until both sides have ended. The threads share one State behind
 * a mutex, and stopping works by shutting sockets down so that blocked calls return, then joining
 * the threads. Construction must finish listening before the accept thread starts, and that thread
 * must end before the connections are swept.
 */
#include "forward_proxy/forward_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace korvel::proxy {

// Held through a shared_ptr by the proxy object, the accept thread and every connection thread.
// The mutex guards refusal, requests, open_sockets, connections and stopping; port is written
// before any thread starts and is read without it.
struct ForwardProxy::State {
    int listener = -1;
    std::uint16_t port = 0;
    mutable std::mutex mutex;
    std::optional<int> refusal;
    std::vector<ProxyRequest> requests;
    // Client and upstream descriptors that stop() may shut down. Each is erased and closed under
    // one lock, so a number found here never belongs to a socket opened later.
    std::set<int> open_sockets;
    // Finished threads stay here, still joinable, until stop() joins them.
    std::vector<std::thread> connections;
    std::thread acceptor;
    bool stopping = false;
};

namespace {

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error; the default SIGPIPE would end the whole process.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

int connect_to(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    // Tries the resolved addresses in order and keeps the first that connects, so a name with both
    // IPv6 and IPv4 addresses works when only one answers. The caller owns the descriptor; -1
    // means none connected.
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// "host:port" (the host may be a bracketed IPv6 address) into its parts.
bool split_authority(std::string_view authority, std::string& host, std::string& port) {
    // The last colon is the one before the port: "[::1]:443" gives "[::1]" and "443", and the
    // brackets then come off because getaddrinfo expects the bare address.
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == authority.size())
        return false;
    host = std::string(authority.substr(0, colon));
    port = std::string(authority.substr(colon + 1));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return !host.empty();
}

// Copies both ways until each side has finished sending.
void relay(int a, int b) {
    bool a_open = true, b_open = true;
    char buffer[64 * 1024];
    while (a_open || b_open) {
        // A side that has ended stays readable, so POLLIN is no longer asked for it; otherwise
        // poll would keep returning at once while the other direction is still busy.
        pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                         {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            const int from = i == 0 ? a : b;
            const int to = i == 0 ? b : a;
            const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
            // End of input closes only the matching write side, so a client that has finished
            // sending still gets the rest of its reply. An error ends both directions.
            if (got <= 0) {
                if (got < 0 && errno == EINTR)
                    continue;
                (i == 0 ? a_open : b_open) = false;
                ::shutdown(to, SHUT_WR);
                if (got < 0)
                    return;
                continue;
            }
            if (!send_all(to, std::string_view(buffer, static_cast<std::size_t>(got))))
                return;
        }
    }
}

std::string status_line(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " Refused by the test proxy\r\n" +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// The request head with the absolute URL cut down to its path and the
// connection closed after one reply, as a plain forwarding proxy sends it.
std::string origin_head(std::string_view head, std::string_view method, std::string_view path) {
    std::string out = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    std::size_t start = head.find("\r\n") + 2;
    while (start < head.size()) {
        const auto end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end - start);
        start = end + 2;
        if (line.empty())
            break;
        // Names are compared in lower case, but the line is passed on as received. The client's
        // connection headers concern its link to the proxy and would contradict the "Connection:
        // close" added at the end.
        std::string name(line.substr(0, line.find(':')));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "proxy-connection" || name == "connection" || name == "keep-alive")
            continue;
        out += std::string(line) + "\r\n";
    }
    return out + "Connection: close\r\n\r\n";
}

void serve(ForwardProxy::State& state, int client) {
    std::string received;
    char buffer[8192];
    while (received.find("\r\n\r\n") == std::string::npos && received.size() < 64 * 1024) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            return;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    // No blank line within about 64 KiB: the connection is closed without an answer or a record.
    const auto head_end = received.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return;
    const std::string head = received.substr(0, head_end + 4);
    // Bytes read past the head, such as the start of a request body. They go upstream before
    // relay() starts, which sees only what is still in the socket.
    const std::string rest = received.substr(head_end + 4);
    const std::string request_line = head.substr(0, head.find("\r\n"));
    const auto space1 = request_line.find(' ');
    const auto space2 = request_line.find(' ', space1 + 1);
    if (space1 == std::string::npos || space2 == std::string::npos) {
        send_all(client, status_line(400));
        return;
    }
    ProxyRequest request{request_line.substr(0, space1),
                         request_line.substr(space1 + 1, space2 - space1 - 1)};
    std::optional<int> refusal;
    {
        // Recording comes before the refusal and the connect, so refused and unreachable targets
        // are listed too.
        std::lock_guard lock(state.mutex);
        state.requests.push_back(request);
        refusal = state.refusal;
    }
    if (refusal) {
        send_all(client, status_line(*refusal));
        return;
    }

    std::string host, port, path;
    if (request.method == "CONNECT") {
        if (!split_authority(request.target, host, port)) {
            send_all(client, status_line(400));
            return;
        }
    } else {
        constexpr std::string_view scheme = "http://";
        std::string_view url = request.target;
        if (!url.starts_with(scheme)) {
            send_all(client, status_line(400));
            return;
        }
        url.remove_prefix(scheme.size());
        // "h:81/a?b" splits into "h:81" and "/a?b"; a URL with no slash after the host asks for
        // "/".
        const auto slash = url.find('/');
        const std::string_view authority = url.substr(0, slash);
        path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
        if (!split_authority(authority, host, port)) {
            host = std::string(authority);
            port = "80";
        }
    }
    const int upstream = connect_to(host, port);
    if (upstream < 0) {
        send_all(client, status_line(502));
        return;
    }
    {
        std::lock_guard lock(state.mutex);
        // stop() may already have swept open_sockets while this thread was connecting. A socket
        // added now would never be shut down, and the join could wait for good.
        if (state.stopping) {
            ::close(upstream);
            return;
        }
        state.open_sockets.insert(upstream);
    }
    // A tunnel is confirmed by the proxy itself; for a plain request the client's reply comes from
    // upstream through relay().
    bool ready = request.method == "CONNECT"
                     ? send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")
                     : send_all(upstream, origin_head(head, request.method, path));
    if (ready)
        ready = send_all(upstream, rest);
    if (ready)
        relay(client, upstream);
    std::lock_guard lock(state.mutex);
    state.open_sockets.erase(upstream);
    ::close(upstream);
}

void accept_loop(const std::shared_ptr<ForwardProxy::State>& state) {
    for (;;) {
        const int client = ::accept(state->listener, nullptr, nullptr);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;  // the listener was shut down
        }
        // Held until the thread is stored, so the new thread cannot erase and close its socket
        // before this iteration is done.
        std::lock_guard lock(state->mutex);
        if (state->stopping) {
            ::close(client);
            return;
        }
        state->open_sockets.insert(client);
        state->connections.emplace_back([state, client] {
            serve(*state, client);
            std::lock_guard inner(state->mutex);
            state->open_sockets.erase(client);
            ::close(client);
        });
    }
}

}  // namespace

ForwardProxy::ForwardProxy() : state_(std::make_shared<State>()) {
    state_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (state_->listener < 0 ||
        ::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state_->listener, 64) != 0 ||
        ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Copied before close(), which may change errno.
        const std::string reason = std::strerror(errno);
        if (state_->listener >= 0)
            ::close(state_->listener);
        throw std::runtime_error("forward proxy cannot listen: " + reason);
    }
    state_->port = ntohs(address.sin_port);
    state_->acceptor = std::thread([state = state_] { accept_loop(state); });
}

ForwardProxy::~ForwardProxy() {
    stop();
}

std::uint16_t ForwardProxy::port() const {
    return state_->port;
}

void ForwardProxy::refuse_with(std::optional<int> status) {
    std::lock_guard lock(state_->mutex);
    state_->refusal = status;
}

std::vector<ProxyRequest> ForwardProxy::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void ForwardProxy::stop() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping)
            return;
        state_->stopping = true;
        ::shutdown(state_->listener, SHUT_RDWR);
    }
    // Joined before the listener is closed and the connections are taken, so accept never runs on
    // a reused descriptor and no connection is added after the sweep.
    state_->acceptor.join();
    ::close(state_->listener);
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(state_->mutex);
        // Shut down rather than closed: this wakes threads blocked in recv, send or poll, and each
        // closes its own sockets.
        for (const int fd : state_->open_sockets) ::shutdown(fd, SHUT_RDWR);
        connections.swap(state_->connections);
    }
    // Joined without the lock, because each thread needs it to drop its socket before ending.
    for (auto& connection : connections) connection.join();
}

}  // namespace korvel::proxy
