// korvel-fixture-server: the test package server as a program, for demos,
// benchmarks and end-to-end runs.
//
//   korvel-fixture-server [--port N] [--dir FOLDER] [--version-document FILE]
//                         [--rate BYTES_PER_SECOND] [--stall-after BYTES]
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

#include <signal.h>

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

    // Block the stop signals before the server thread starts so that only
    // sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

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
                if (stall_after) {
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
        std::cout << server.port() << std::endl;
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "korvel-fixture-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
