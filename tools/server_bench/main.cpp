// Runs the local channel server alone on the shared runtime, the way the
// installer runs it, with an event sink that drops every event. Prints
// "listening <port>" once the listener is open and serves until killed.
//
//   korvel_server_bench <log folder> [port] [--no-flood-limits]
//
// Port 0 (default): any free port. --no-flood-limits lifts the rate limit,
// the log budget and the cut of long values, so a load test measures the
// handler itself (and a flood shows what they hold back).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <string>

#include "lib/event_sink.hpp"
#include "lib/logging.hpp"
#include "lib/runtime.hpp"
#include "server/server.hpp"

namespace {

class NullSink final : public korvel::EventSink {
  public:
    korvel::Result<void> emit(std::string_view, std::string_view) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <log folder> [port] [--no-flood-limits]\n", argv[0]);
        return 2;
    }
    // The records go to a log file as in the installer; standard output
    // stays free for the "listening" line.
    if (auto ready = korvel::logging::init({argv[1], false}); !ready) {
        std::fprintf(stderr, "%s\n", ready.error().c_str());
        return 1;
    }
    korvel::server::ServerOptions options;
    options.ports = {static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0)};
    if (argc > 3 && std::strcmp(argv[3], "--no-flood-limits") == 0) {
        constexpr auto kNoLimit = std::numeric_limits<std::size_t>::max() / 2;
        options.limits.channel_burst = kNoLimit;
        options.limits.channel_burst_in_all = kNoLimit;
        options.limits.channel_log_budget = kNoLimit;
        options.limits.logged_value_bytes = kNoLimit;
    }
    options.on_listening = [](std::uint16_t port) {
        std::printf("listening %u\n", static_cast<unsigned>(port));
        std::fflush(stdout);
    };
    korvel::server::spawn_server(korvel::shared_runtime().executor(), std::make_shared<NullSink>(),
                                 options);
    // The server never ends on its own; the script stops this process.
    std::promise<void>().get_future().wait();
    return 0;
}
