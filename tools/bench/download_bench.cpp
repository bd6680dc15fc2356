// korvel-download-bench URL CACHE_FOLDER
//
// Runs the download stage once, exactly as the installer does (HEAD, cache
// decision, streamed GET, a progress record per percent), into CACHE_FOLDER,
// and prints the archive path, the number of progress records and how far
// the stage raised the process's peak resident memory above what it held
// before the stage began. Plain http is allowed for the loopback benchmark
// server.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "engine/download.hpp"
#include "engine/progress.hpp"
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

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
    return usage.ru_maxrss / 1024;  // bytes there
#else
    return usage.ru_maxrss;
#endif
}

// Resident memory now, in KiB. The peak (ru_maxrss) would include whatever
// start-up briefly held, which says nothing about the stage.
long resident_kib() {
#ifdef __linux__
    std::ifstream statm("/proc/self/statm");
    long total_pages = 0;
    long resident_pages = 0;
    if (statm >> total_pages >> resident_pages)
        return resident_pages * (sysconf(_SC_PAGESIZE) / 1024);
#endif
    return peak_kib();
}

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
    const long before_kib = resident_kib();
    const auto archive = korvel::engine::download_package(settings, argv[1], "1.0.0", cache,
                                                          korvel::engine::progress_to(sink));
    const long growth_kib = peak_kib() - before_kib;
    if (!archive) {
        std::fprintf(stderr, "download failed: %s\n", archive.error().text.c_str());
        return 1;
    }
    std::printf("%s\n%d progress records\npeak memory growth %ld KiB\n", archive->c_str(),
                sink.count.load(), growth_kib > 0 ? growth_kib : 0);
    return 0;
}
