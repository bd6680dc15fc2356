#pragma once

// What the installer's whole run needs around it in a real-window test: the
// demo package server on the build's package-server port, the demo archives,
// the macOS stand-ins on PATH, a language and an appearance for the window,
// and screenshots compared against references.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "lib/fs.hpp"

namespace korvel::e2e {

// True when something accepts connections on 127.0.0.1:<port>.
bool port_in_use(std::uint16_t port);

// The demo archives (tools/demo/make_demo_package.sh), made once per build
// tree: the folder they are served from and the demo's version document.
struct DemoPackages {
    fs::path dir;
    fs::path version_document;
    // The archive this machine installs (its `uname -m` through the stand-in).
    fs::path archive;
};
DemoPackages demo_packages();

// Where the download is frozen in the tests that need it mid-way: 37.5 % of
// the archive, which the engine reports as 37 %, so every run shows the same.
std::uint64_t stall_point(const fs::path& archive);

// korvel-fixture-server on the package server port, serving the demo
// packages. Throws with a readable message when it cannot listen (the port
// is taken). Stopped, by pid, in the destructor.
class PackageServer {
  public:
    struct Options {
        std::uint64_t rate = 0;  // bytes per second, 0 = unlimited
        // Every GET of an archive goes silent after this many bytes.
        std::optional<std::uint64_t> stall_after;
        // The server goes away (refusing connections) once this many body
        // bytes have been served in all, for outage_for_seconds.
        std::optional<std::uint64_t> outage_after{};
        std::optional<double> outage_for_seconds{};
        // Every GET of an archive crawls at a byte every 500 ms after this
        // many bytes: the bar holds still while bytes still flow.
        std::optional<std::uint64_t> trickle_after{};
    };
    PackageServer(const DemoPackages& packages, Options options, const fs::path& output_dir);
    PackageServer(const PackageServer&) = delete;
    PackageServer& operator=(const PackageServer&) = delete;

    // The lines "korvel-fixture-server: down" / "...: up" printed so far.
    int outages() const;
    int returns() const;

  private:
    std::optional<Process> process_;
};

enum class Language { chinese, english };
enum class Appearance { light, dark };

// Compiled locales (localedef into the build tree), so the web view's
// language can be steered on a machine that has none installed.
fs::path locale_dir();

// The installer's environment for a whole run: installer_env plus the demo
// stand-ins first on PATH, the language (`defaults` and the web view's
// locale), the appearance (GTK's theme variant, which WebKitGTK turns into
// prefers-color-scheme) and where the `open` stand-in records launches.
std::map<std::string, std::optional<std::string>> run_env(
    const Xvfb& x, const fs::path& home, Language language = Language::english,
    Appearance appearance = Appearance::light);
fs::path open_record_under(const fs::path& home);
fs::path cache_folder_under(const fs::path& home);

// One launch recorded by the `open` stand-in.
struct Launch {
    double at = 0;  // seconds since the epoch
    std::string target;
};
std::vector<Launch> launches(const fs::path& home);

// The part of the screen the window covers, as PNG.
bool screenshot_window(const Xvfb& x, const std::string& window, const fs::path& png);
// Waits until three shots in a row are the same and the picture area shows
// something (the page paints its picture a moment after the rest).
bool settled_screenshot(const Xvfb& x, const std::string& window, const fs::path& png,
                        std::chrono::milliseconds timeout);

// How closely two screenshots must agree pixel by pixel: exactly, or within
// the tolerance the page tests use (tests/browser/support/pixels.js).
enum class PixelTolerance { exact, shared };

// Pixels of two PNGs of the same size that differ beyond the tolerance;
// nothing when they cannot be compared (missing, other size). Writes a
// picture of the differences to `diff` when given.
std::optional<std::uint64_t> differing_pixels(const fs::path& a, const fs::path& b,
                                              PixelTolerance tolerance,
                                              const std::optional<fs::path>& diff = {});

}  // namespace korvel::e2e
