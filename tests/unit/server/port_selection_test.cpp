// Which port the server takes, what it does when none is free, and that it
// listens on the loopback address only. These cases need the real candidate
// ports; the other server tests run on a port the system hands out. CTest
// gives the suites of this file a lock on those ports (tests/CMakeLists.txt),
// so no other test of the project holds one meanwhile; a port held by some
// other program is a failure, named as such.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lib/logging.hpp"
#include "server_fixture.hpp"

namespace korvel {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

// Listeners the test holds on 127.0.0.1 ports, as another program would.
// A port some other program already holds counts as held as well.
class HeldPorts {
  public:
    explicit HeldPorts(const std::vector<std::uint16_t>& ports) {
        for (const std::uint16_t port : ports) {
            auto acceptor = std::make_unique<tcp::acceptor>(io_);
            boost::system::error_code ec;
            const tcp::endpoint at(net::ip::address_v4::loopback(), port);
            acceptor->open(at.protocol(), ec);
            acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
            acceptor->bind(at, ec);
            if (!ec) {
                acceptor->listen(net::socket_base::max_listen_connections, ec);
            }
            if (!ec) {
                held_.push_back(std::move(acceptor));
            }
        }
    }

  private:
    net::io_context io_;
    std::vector<std::unique_ptr<tcp::acceptor>> held_;
};

bool is_free(std::uint16_t port) {
    net::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    const tcp::endpoint at(net::ip::address_v4::loopback(), port);
    probe.open(at.protocol(), ec);
    probe.set_option(tcp::acceptor::reuse_address(true), ec);
    probe.bind(at, ec);
    if (!ec) {
        probe.listen(1, ec);
    }
    return !ec;
}

std::vector<std::string> other_ipv4_addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return addresses;
    }
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET ||
            (it->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            addresses.emplace_back(text);
        }
    }
    ::freeifaddrs(list);
    return addresses;
}

struct PortCase {
    const char* name;
    std::vector<std::uint16_t> held;
    std::uint16_t expected;
};

// Test names (and CTest's list) show the case's name, not its bytes.
void PrintTo(const PortCase& c, std::ostream* out) {
    *out << c.name;
}

class PortSelectionTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortSelectionTest, TakesTheFirstFreeCandidate) {
    const PortCase& c = GetParam();
    test::LogCapture log;
    HeldPorts held(c.held);
    for (const std::uint16_t port : server::kCandidatePorts) {
        if (std::find(c.held.begin(), c.held.end(), port) == c.held.end()) {
            ASSERT_TRUE(is_free(port)) << "port " << port << " is held by another program "
                                       << "(a running installer?); this case needs it free";
        }
    }

    const test::TestServer running(server::ServerOptions{});  // the real candidate ports

    EXPECT_EQ(running.port(), c.expected);
    EXPECT_EQ(test::server_lines(log, true),
              std::vector<std::string>{"INFO Starting local server on http://127.0.0.1:" +
                                       std::to_string(c.expected)});
    EXPECT_EQ(test::request(running.port(), "GET", "/?channel=a&web_id=b").status, 200u);
}

INSTANTIATE_TEST_SUITE_P(Candidates, PortSelectionTest,
                         ::testing::Values(PortCase{"AllFree", {}, 10089},
                                           PortCase{"TwoHighestHeld", {10089, 10088}, 10087},
                                           PortCase{"OnlyLowestFree",
                                                    {10089, 10088, 10087, 10086, 10085, 10084,
                                                     10083, 10082, 10081},
                                                    10080}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs a server to its end on a pool of its own and returns its log lines.
std::vector<std::string> run_to_failure(server::ServerOptions options) {
    test::LogCapture log;
    net::thread_pool pool(1);
    // Should it start after all, end it so the test fails instead of hanging.
    options.on_listening = [&pool](std::uint16_t) { pool.stop(); };
    server::spawn_server(pool.get_executor(), std::make_shared<test::RecordingSink>(),
                         std::move(options));
    // Without a listener there is nothing left to do once the task has
    // written its record, so the pool runs dry.
    pool.join();
    return test::server_lines(log, true);
}

TEST(ServerStartTest, NoFreeCandidateGivesOneBindRecord) {
    HeldPorts held({server::kCandidatePorts.begin(), server::kCandidatePorts.end()});

    const auto lines = run_to_failure(server::ServerOptions{});

    EXPECT_EQ(lines, std::vector<std::string>{
                         "ERROR Server error: Failed to bind server: No available ports found"});
}

TEST(ServerStartTest, PortTakenAfterTheProbeGivesTheSystemsText) {
    // Another program takes the port between the probe and the listener.
    std::optional<HeldPorts> thief;
    server::ServerOptions options;
    std::uint16_t free_port = 0;
    {
        net::io_context io;
        tcp::acceptor any(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
        free_port = any.local_endpoint().port();
    }
    options.ports = {free_port, static_cast<std::uint16_t>(free_port == 65535 ? 1 : free_port + 1)};
    options.on_port_selected = [&thief](std::uint16_t port) {
        thief.emplace(std::vector<std::uint16_t>{port});
    };

    const auto lines = run_to_failure(std::move(options));

    // No lower candidate is tried: the start ends with the system's reason.
    EXPECT_EQ(lines, std::vector<std::string>{
                         "ERROR Server error: Failed to bind server: Address already in use"});
}

TEST(ServerStartTest, ListensOnLoopbackOnly) {
    test::TestServer server;
    EXPECT_TRUE(test::can_connect(server.port(), "127.0.0.1"));
    // Still the loopback interface, but another address: a listener on all
    // addresses would take it, ours must not.
    EXPECT_FALSE(test::can_connect(server.port(), "127.0.0.2"));
    // And no address of the machine's other interfaces.
    for (const std::string& address : other_ipv4_addresses()) {
        EXPECT_FALSE(test::can_connect(server.port(), address)) << address;
    }
}

}  // namespace
}  // namespace korvel
