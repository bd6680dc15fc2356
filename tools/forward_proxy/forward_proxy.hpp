#pragma once

// An HTTP forward proxy for tests, on 127.0.0.1: CONNECT tunnels (what https
// through a proxy uses) and requests for absolute http URLs, forwarded to
// where they point. It records every request it is asked, and can be told to
// refuse them all, as a proxy that does not let us out does.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::proxy {

struct ProxyRequest {
    std::string method;  // "CONNECT", "GET", "HEAD", ...
    std::string target;  // "127.0.0.1:443" for CONNECT, the absolute URL otherwise
    bool operator==(const ProxyRequest&) const = default;
};

// Runs on its own threads from construction until stop() or destruction.
class ForwardProxy {
  public:
    ForwardProxy();  // on an ephemeral port
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    std::uint16_t port() const;
    // Answers every later request with this status (e.g. 403 or 502) and an
    // empty body instead of forwarding it; nullopt forwards again.
    void refuse_with(std::optional<int> status);
    // Every request received so far, in order, refused ones included.
    std::vector<ProxyRequest> requests() const;
    // Closes the listening socket and every connection, and waits for them.
    void stop();

    struct State;  // shared with the connection threads

  private:
    std::shared_ptr<State> state_;
};

}  // namespace korvel::proxy
