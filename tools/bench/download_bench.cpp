// korvel-download-bench URL CACHE_FOLDER
//
// Runs the download stage once, exactly as the installer does (HEAD, cache
// decision, streamed GET, a progress record per percent), into CACHE_FOLDER,
// and prints the archive path and the number of progress records. Plain http
// is allowed for the loopback benchmark server.

#include <atomic>
#include <cstdio>

#include "lib/engine/download.hpp"
#include "lib/fs.hpp"
#include "lib/settings.hpp"

namespace fs = korvel::fs;

namespace {

// Counts what the page would have been sent.
class CountingSink final : public korvel::EventSink {
  public:
    korvel::Result<void> emit(std::string_view, std::string_view) override {
        ++count;
        return {};
    }
    std::atomic<int> count{0};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: korvel-download-bench URL CACHE_FOLDER\n");
        return 2;
    }
    korvel::Settings settings = korvel::compiled_settings();
    settings.allow_loopback_http = true;
    const fs::path cache = argv[2];
    fs::create_directories(cache);
    CountingSink sink;
    const auto archive = korvel::engine::download_package(settings, argv[1], "1.0.0", cache, sink);
    if (!archive) {
        std::fprintf(stderr, "download failed: %s\n", archive.error().c_str());
        return 1;
    }
    std::printf("%s\n%d progress records\n", archive->c_str(), sink.count.load());
    return 0;
}
