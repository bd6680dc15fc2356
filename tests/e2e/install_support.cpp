#include "install_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_support.hpp"

namespace korvel::e2e {

namespace {

// Demo archives for the tests: big enough for many progress records and a
// download that can be caught half-way, small enough to be quick.
constexpr int kPaddingKib = 1024;

std::string first_line(const std::string& text) {
    // Text without a newline comes back whole: find then yields npos, and substr takes everything.
    return text.substr(0, text.find('\n'));
}

std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

fs::path demo_tools() {
    return test::source_dir() / "tools" / "demo";
}

}  // namespace

bool port_in_use(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A completed handshake is the whole test, so a listener sees a short connection that carries
    // no data.
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

DemoPackages demo_packages() {
    static std::once_flag made;
    static DemoPackages packages;
    // If the script fails, the exception leaves the flag unset and the next call tries again. The
    // fields are filled in only after the script has succeeded.
    std::call_once(made, [] {
        const fs::path dir = test::binary_dir() / "e2e" / "packages";
        if (!capture({"bash", (demo_tools() / "make_demo_package.sh").string(), dir.string(),
                      std::to_string(kPaddingKib)})) {
            throw std::runtime_error("make_demo_package.sh failed for " + dir.string());
        }
        const auto machine = capture({(demo_tools() / "bin" / "uname").string(), "-m"});
        // The condition groups as (machine && trimmed output is "arm64"), so a failed uname also
        // selects x64. The output is trimmed because its line end would defeat the comparison.
        const std::string arch = machine && trim(*machine) == "arm64" ? "arm64" : "x64";
        packages.dir = dir;
        packages.version_document = demo_tools() / "latestVersion.json";
        packages.archive = dir / ("Korvel-Suite-3.2.1-macos-" + arch + ".zip");
    });
    return packages;
}

std::uint64_t stall_point(const fs::path& archive) {
    // Multiplying before dividing keeps the integer result close: 1999 bytes give 749625 / 1000 =
    // 749, whereas dividing first would give 1 * 375 = 375.
    return fs::file_size(archive) * 375 / 1000;
}

PackageServer::PackageServer(const DemoPackages& packages, Options options,
                             const fs::path& output_dir) {
    const std::uint16_t port = package_server_port();
    // The rate is passed even when it is 0, the value for unlimited; the optional settings below
    // add their flag only when set.
    std::vector<std::string> argv{KORVEL_E2E_FIXTURE_SERVER,
                                  "--port",
                                  std::to_string(port),
                                  "--dir",
                                  packages.dir.string(),
                                  "--version-document",
                                  packages.version_document.string(),
                                  "--rate",
                                  std::to_string(options.rate)};
    if (options.stall_after) {
        argv.insert(argv.end(), {"--stall-after", std::to_string(*options.stall_after)});
    }
    if (options.trickle_after) {
        argv.insert(argv.end(), {"--trickle-after", std::to_string(*options.trickle_after)});
    }
    if (options.outage_after) {
        argv.insert(argv.end(), {"--outage-after", std::to_string(*options.outage_after)});
        // The length of an outage is passed only together with its starting point; set alone, it
        // has no effect.
        if (options.outage_for_seconds) {
            argv.insert(argv.end(), {"--outage-for", std::to_string(*options.outage_for_seconds)});
        }
    }
    process_.emplace(argv, std::map<std::string, std::optional<std::string>>{}, output_dir);
    // The server prints its port once it listens, or ends when it cannot.
    const bool ready =
        eventually([&] { return !process_->out().empty() || !process_->running(); }, kStartTimeout);
    // The wait also ends when the process exits, so a server that cannot start fails here without
    // using up the timeout. The first line must equal the requested port, which also rejects a
    // server that printed something else.
    if (!ready || process_->out().empty() || first_line(process_->out()) != std::to_string(port)) {
        // The error text is copied before the process is ended, so that it can go into the
        // message.
        const std::string err = process_->err();
        process_->kill();
        throw std::runtime_error(
            "the package server could not listen on 127.0.0.1:" + std::to_string(port) +
            " (the installer's compiled-in package server port; is it taken by another run?): " +
            err);
    }
}

namespace {
int count_lines(const std::string& text, const std::string& line) {
    int n = 0;
    // The whole line must match; one that merely contains the text is not counted.
    for (const auto& l : test::split_lines(text)) n += l == line ? 1 : 0;
    return n;
}
}  // namespace

int PackageServer::outages() const {
    return count_lines(process_->err(), "korvel-fixture-server: down");
}
int PackageServer::returns() const {
    return count_lines(process_->err(), "korvel-fixture-server: up");
}

fs::path locale_dir() {
    static std::once_flag made;
    static fs::path dir;
    std::call_once(made, [] {
        dir = test::binary_dir() / "e2e" / "locales";
        fs::create_directories(dir);
        for (const std::string name : {"zh_CN", "en_US"}) {
            const fs::path out = dir / (name + ".UTF-8");
            // The presence of LC_CTYPE marks a locale as built, so later runs in the same build
            // tree skip localedef. The folder name, such as zh_CN.UTF-8, must match the LC_ALL
            // value in run_env, since it is looked up by that name.
            if (fs::exists(out / "LC_CTYPE")) {
                continue;
            }
            // localedef reports harmless warnings with status 1; the result is
            // judged by what it wrote.
            capture(
                {"sh", "-c", "localedef -i \"$0\" -f UTF-8 \"$1\" || true", name, out.string()});
            if (!fs::exists(out / "LC_CTYPE")) {
                throw std::runtime_error("localedef could not build " + out.string() +
                                         " (the Debian package 'locales' provides its sources)");
            }
        }
    });
    return dir;
}

std::map<std::string, std::optional<std::string>> run_env(const Xvfb& x, const fs::path& home,
                                                          Language language,
                                                          Appearance appearance) {
    auto env = installer_env(x, home);
    const char* path = std::getenv("PATH");
    env["PATH"] = (demo_tools() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    env["KORVEL_DEMO_OPEN_LOG"] = open_record_under(home).string();
    // WebKitGTK takes navigator.language from the process locale.
    const bool chinese = language == Language::chinese;
    // LOCPATH makes glibc look for locales in this folder, so LC_ALL must name one that locale_dir
    // builds.
    env["LOCPATH"] = locale_dir().string();
    env["LC_ALL"] = chinese ? "zh_CN.UTF-8" : "en_US.UTF-8";
    env["LANG"] = env["LC_ALL"];
    // LANGUAGE would take precedence over LC_ALL when gettext picks translations, so it gets no
    // value here.
    env["LANGUAGE"] = std::nullopt;
    env["KORVEL_DEMO_LANGUAGES"] = chinese ? "zh-Hans-CN en-US" : "en-US";
    // WebKitGTK matches prefers-color-scheme: dark when GTK uses a dark theme
    // variant.
    env["GTK_THEME"] = appearance == Appearance::dark ? "Adwaita:dark" : "Adwaita";
    return env;
}

fs::path open_record_under(const fs::path& home) {
    return home / "open-calls.log";
}

fs::path cache_folder_under(const fs::path& home) {
    return home / "Library" / "Caches" / "Korvel-Downloader";
}

std::vector<Launch> launches(const fs::path& home) {
    std::vector<Launch> out;
    for (const auto& line : read_lines(open_record_under(home))) {
        // Only the first space separates the time from the target, so "12.5 /a/Korvel Suite.app"
        // gives 12.5 and "/a/Korvel Suite.app" with its own space intact. Lines without a space
        // are skipped.
        const auto space = line.find(' ');
        if (space == std::string::npos) {
            continue;
        }
        out.push_back(
            {std::strtod(line.substr(0, space).c_str(), nullptr), line.substr(space + 1)});
    }
    return out;
}

bool screenshot_window(const Xvfb& x, const std::string& window, const fs::path& png) {
    const auto g = window_geometry(x, window);
    if (!g) {
        return false;
    }
    // ImageMagick's WIDTHxHEIGHT+X+Y form: a 900 by 640 window at 190, 130 gives
    // "900x640+190+130". The crop is taken from the root window, so anything lying over the window
    // is in the picture too.
    const std::string area = std::to_string(g->width) + "x" + std::to_string(g->height) + "+" +
                             std::to_string(g->x) + "+" + std::to_string(g->y);
    return capture({"import", "-window", "root", "-crop", area, "+repage", png.string()},
                   {{"DISPLAY", x.display()}})
        .has_value();
}

bool settled_screenshot(const Xvfb& x, const std::string& window, const fs::path& png,
                        std::chrono::milliseconds timeout) {
    const fs::path previous = png.string() + ".previous.png";
    int same_in_a_row = 0;
    const bool settled = eventually(
        [&] {
            // The last shot becomes the one to compare with before a new one takes its name.
            if (fs::exists(png)) {
                fs::rename(png, previous);
            }
            if (!screenshot_window(x, window, png)) {
                return false;
            }
            const auto changed = differing_pixels(previous, png, PixelTolerance::exact);
            // Two equal comparisons in a row mean three equal shots. For shots A, B, B, B the
            // count goes 0 (nothing earlier to compare), 0, 1, 2. A comparison that cannot be made
            // resets it like a difference does.
            same_in_a_row = changed && *changed == 0 ? same_in_a_row + 1 : 0;
            if (same_in_a_row < 2) {
                return false;
            }
            // A blank picture area has no contrast at all.
            const auto contrast = capture({"convert", png.string(), "-crop", "100%x75%+0+0",
                                           "-format", "%[fx:standard_deviation]", "info:"});
            // The deviation is 0 for a single flat colour and is measured over the upper three
            // quarters of the shot. While it is too low the count stands, so the next equal shot
            // is tested again at once.
            return contrast && std::strtod(contrast->c_str(), nullptr) > 0.05;
        },
        timeout);
    // The helper picture goes whether or not the window settled; the last shot stays at png, also
    // after a timeout.
    fs::remove(previous);
    return settled;
}

std::optional<std::uint64_t> differing_pixels(const fs::path& a, const fs::path& b,
                                              PixelTolerance tolerance,
                                              const std::optional<fs::path>& diff) {
    if (!fs::exists(a) || !fs::exists(b)) {
        return std::nullopt;
    }
    // The page tests' comparison, so both kinds of screenshot test share one
    // tolerance model.
    const fs::path compare =
        test::source_dir() / "tests" / "browser" / "support" / "compare_png.js";
    std::vector<std::string> command{"node", compare.string()};
    if (tolerance == PixelTolerance::exact) {
        command.push_back("--exact");
    }
    // The script takes its arguments by position: the optional flag first, then both pictures,
    // then the optional output for the differences.
    command.insert(command.end(), {a.string(), b.string()});
    if (diff) {
        command.push_back(diff->string());
    }
    const auto out = capture(command);
    // Only output that starts with a digit counts as a result, so a message in its place is not
    // read as 0 differing pixels. The cast is needed because isdigit is undefined for negative
    // char values.
    if (!out || out->empty() || !std::isdigit(static_cast<unsigned char>((*out)[0]))) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(std::strtoull(out->c_str(), nullptr, 10));
}

}  // namespace korvel::e2e
