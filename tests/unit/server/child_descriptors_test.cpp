// A program the installer starts (defaults, open, unzip…) may outlive it; it
// must not hold the server's listener or a connection, or the port stays
// taken after we are gone.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "lib/fs.hpp"
#include "server_fixture.hpp"
#include "support/test_support.hpp"

namespace korvel {
namespace {

#ifdef __linux__

// Inodes of the TCP sockets on 127.0.0.1 whose local port is `port`: the
// listener and the connections it accepted, not the clients' ends.
std::set<std::string> server_socket_inodes(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    std::set<std::string> inodes;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const auto colon = local.find(':');
        // Inode 0: a connection in TIME_WAIT, which no process holds.
        if (inode != "0" && colon != std::string::npos && local.substr(0, colon) == "0100007F" &&
            std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
            inodes.insert(inode);
        }
    }
    return inodes;
}

// "socket:[<inode>]" of every socket in a listing of /proc/<pid>/fd.
std::set<std::string> sockets_in(const std::string& listing) {
    std::set<std::string> inodes;
    for (auto at = listing.find("socket:["); at != std::string::npos;
         at = listing.find("socket:[", at + 1)) {
        const auto start = at + 8;
        inodes.insert(listing.substr(start, listing.find(']', start) - start));
    }
    return inodes;
}

std::string own_descriptors() {
    std::string listing;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        boost::system::error_code ec;
        listing += fs::read_symlink(entry.path(), ec).string() + "\n";
    }
    return listing;
}

TEST(ChildDescriptorsTest, SpawnedProgramHoldsNoServerSocket) {
    test::TestServer server;
    // One connection accepted and kept open between requests.
    test::RawClient client(server.port());
    ASSERT_TRUE(client.send(test::serialize("GET", "/?channel=a&web_id=1")));
    ASSERT_EQ(client.read_answer().status, 200u);

    // The listener and the kept connection, open in this process: a child
    // would see them if it inherited them.
    std::set<std::string> ours;
    const auto held_here = sockets_in(own_descriptors());
    for (const auto& inode : server_socket_inodes(server.port())) {
        if (held_here.contains(inode)) {
            ours.insert(inode);
        }
    }
    ASSERT_GE(ours.size(), 2u);

    // Started the plain way: the sockets must be close-on-exec themselves,
    // as a library may start a program without closing anything.
    for (const auto& inode : sockets_in(test::plain_child_descriptors())) {
        EXPECT_FALSE(ours.contains(inode)) << "the child holds server socket " << inode;
    }
}

#endif

}  // namespace
}  // namespace korvel
