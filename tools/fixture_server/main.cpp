// korvel-fixture-server: the test package server as a program, for demos,
// benchmarks and end-to-end runs.
//
//   korvel-fixture-server [--port N] [--dir FOLDER] [--version-document FILE]
//                         [--rate BYTES_PER_SECOND] [--stall-after BYTES]
//                         [--trickle-after BYTES]
//                         [--outage-after BYTES [--outage-for SECONDS]]
//                         [--tls-cert PEM --tls-key PEM]
//
// Every regular file under FOLDER is served at "/" + its path relative to
// FOLDER, streamed from disk with a strong ETag from its size and time. The
// version document is served at /static/exe/latestVersion with every
// "{{BASE}}" replaced by the server's own base URL, so a document can name
// archives on an ephemeral port. The port is printed on the first line of
// standard output once the server listens; SIGINT or SIGTERM stop it.
// --stall-after makes every GET of a file go silent after that many body
// bytes (until the server stops): a download frozen at a known point.
// --trickle-after sends one byte every 500 ms after that many instead: frozen
// at a percentage while bytes still flow, so the client sees no silence.
//
// Outages, for a client that is to wait out a network that goes away: the
// server closes every connection and refuses new ones, then listens again on
// the same port. --outage-after does this once, when that many body bytes
// have been served in all, for --outage-for seconds (fractions allowed;
// without it, until SIGUSR2). SIGUSR1 takes the server down at any time and
// SIGUSR2 brings it back. Each change is a line on standard error,
// "korvel-fixture-server: down" or "korvel-fixture-server: up", so a script
// or a test can wait for it.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "fixture_server/fixture_server.hpp"

namespace {

int usage(const char* message) {
    std::cerr
        << "korvel-fixture-server: " << message << "\n"
        << "usage: korvel-fixture-server [--port N] [--dir FOLDER] [--version-document FILE]\n"
        << "                             [--rate BYTES_PER_SECOND] [--stall-after BYTES]\n"
        << "                             [--trickle-after BYTES]\n"
        << "                             [--outage-after BYTES [--outage-for SECONDS]]\n"
        << "                             [--tls-cert PEM --tls-key PEM]\n";
    return 2;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    korvel::fixture::ServerOptions options;
    fs::path dir;
    fs::path document;
    std::uint64_t rate = 0;
    std::optional<std::uint64_t> stall_after;
    std::optional<std::uint64_t> trickle_after;
    std::optional<std::uint64_t> outage_after;
    std::optional<std::chrono::milliseconds> outage_for;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage(("missing value for " + arg).c_str());
        const std::string value = argv[++i];
        try {
            if (arg == "--port") {
                options.port = static_cast<std::uint16_t>(std::stoul(value));
            } else if (arg == "--dir") {
                dir = value;
            } else if (arg == "--version-document") {
                document = value;
            } else if (arg == "--rate") {
                rate = std::stoull(value);
            } else if (arg == "--stall-after") {
                stall_after = std::stoull(value);
            } else if (arg == "--trickle-after") {
                trickle_after = std::stoull(value);
            } else if (arg == "--outage-after") {
                outage_after = std::stoull(value);
            } else if (arg == "--outage-for") {
                const double seconds = std::stod(value);
                if (!(seconds >= 0 && seconds < 1e9))
                    return usage(("bad value for " + arg).c_str());
                outage_for = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
            } else if (arg == "--tls-cert") {
                options.tls_certificate = value;
            } else if (arg == "--tls-key") {
                options.tls_private_key = value;
            } else {
                return usage(("unknown option " + arg).c_str());
            }
        } catch (const std::exception&) {
            return usage(("bad value for " + arg).c_str());
        }
    }

    if (outage_for && !outage_after)
        return usage("--outage-for needs --outage-after");

    // Block the signals before the server thread starts so that only
    // sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        korvel::fixture::FixtureServer server(options);
        if (!dir.empty()) {
            for (const auto& entry : fs::recursive_directory_iterator(dir)) {
                if (!entry.is_regular_file())
                    continue;
                korvel::fixture::Resource resource;
                resource.file = entry.path();
                resource.etag = korvel::fixture::file_etag(entry.path());
                resource.bytes_per_second = rate;
                resource.write_chunk = 256 * 1024;
                if (trickle_after) {
                    resource.stall_after = *trickle_after;
                    resource.trickle_every = std::chrono::milliseconds(500);
                } else if (stall_after) {
                    resource.stall_after = *stall_after;
                    resource.stall_for = std::chrono::hours(24);
                }
                server.set("/" + fs::relative(entry.path(), dir).generic_string(),
                           std::move(resource));
            }
        }
        if (!document.empty()) {
            std::ifstream in(document, std::ios::binary);
            if (!in)
                return usage(("cannot read " + document.string()).c_str());
            std::stringstream text;
            text << in.rdbuf();
            server.set_version_document(replace_all(text.str(), "{{BASE}}", server.base_url()));
        }
        server.on_outage([](bool down) {
            std::cerr << "korvel-fixture-server: " << (down ? "down" : "up") << std::endl;
        });
        if (outage_after)
            server.outage_after(*outage_after, outage_for);
        std::cout << server.port() << std::endl;
        for (;;) {
            int signal_number = 0;
            sigwait(&signals, &signal_number);
            if (signal_number == SIGUSR1) {
                server.go_down();
            } else if (signal_number == SIGUSR2) {
                try {
                    server.come_back();
                } catch (const std::exception& e) {
                    std::cerr << "korvel-fixture-server: cannot listen again: " << e.what()
                              << std::endl;
                }
            } else {
                break;
            }
        }
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "korvel-fixture-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
