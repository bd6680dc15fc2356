#include "verify.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/logging.hpp"
#include "lib/process.hpp"
#include "lib/utf8.hpp"

namespace korvel::engine {

namespace {

// Links chained deeper than this count as a loop, as the kernel's own limit does.
constexpr int kMaxLinkHops = 40;

// Names from the archive go into texts shown on the page: keep them UTF-8.
std::string shown(const fs::path& path) {
    return utf8_lossy(path.string());
}

std::string unsafe_link(const fs::path& link, const fs::path& target, std::string_view why) {
    return "Failed to verify app: symbolic link " + shown(link) + " -> " + shown(target) + " " +
           std::string(why);
}

// Follows the link at `link` (relative to the bundle) the way the system
// would, but confined to the bundle: the folder being resolved is tracked as a
// list of names under the bundle, so every ".." and every further link met on
// the way is judged where it actually leads, not by the text alone (a link
// "x -> ." makes "x/x/.." climb out although the text stays inside).
Result<void> check_link(const fs::path& bundle, const fs::path& link) {
    fs_error ec;
    const fs::path target = fs::read_symlink(bundle / link, ec);
    if (ec)
        return fail("Failed to verify app: " + shown(link) + ": " + ec.message());

    const fs::path folder = link.parent_path();
    std::vector<fs::path> at(folder.begin(), folder.end());
    std::deque<fs::path> todo;
    int hops = 0;
    std::optional<fs::path> next = target;
    while (next || !todo.empty()) {
        if (next) {
            if (next->is_absolute())
                return fail(unsafe_link(link, target, "points outside the bundle"));
            if (++hops > kMaxLinkHops)
                return fail(unsafe_link(link, target, "cannot be resolved (a loop)"));
            todo.insert(todo.begin(), next->begin(), next->end());
            next.reset();
            continue;
        }
        const fs::path name = todo.front();
        todo.pop_front();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (at.empty())
                return fail(unsafe_link(link, target, "points outside the bundle"));
            at.pop_back();
            continue;
        }
        at.push_back(name);
        fs::path here = bundle;
        for (const auto& part : at) here /= part;
        // A missing name ends nothing: the rest is judged by its text, which
        // is stricter than the system (that would stop at the missing name).
        if (fs::is_symlink(fs::symlink_status(here, ec))) {
            next = fs::read_symlink(here, ec);
            if (ec)
                return fail("Failed to verify app: " + shown(link) + ": " + ec.message());
            at.pop_back();
        }
    }
    return {};
}

// Names of zip entries are "/"-separated; unzip also takes "\\" for one in
// archives made on Windows.
bool unsafe_entry_name(std::string_view name) {
    if (name.starts_with('/') || name.starts_with('\\'))
        return true;
    std::size_t begin = 0;
    while (begin <= name.size()) {
        const std::size_t end = std::min(name.find_first_of("/\\", begin), name.size());
        if (name.substr(begin, end - begin) == "..")
            return true;
        begin = end + 1;
    }
    return false;
}

}  // namespace

bool listing_is_whole(const ProcessOutput& listed) {
    constexpr int kUnzipWarning = 1;
    return !listed.timed_out && (listed.exit_code == 0 || listed.exit_code == kUnzipWarning);
}

Result<void> check_archive_names(const fs::path& archive, const ProcessLimits& limits) {
    const auto listed = run_process("unzip", {"-Z", "-1", archive.string()}, limits);
    if (!listed)
        return fail("Failed to verify archive: cannot run unzip: " + listed.error());
    if (!listing_is_whole(*listed))
        return fail("Failed to verify archive: " + failure_message("unzip", *listed));
    std::istringstream names(listed->out);
    for (std::string name; std::getline(names, name);) {
        if (unsafe_entry_name(name))
            return fail("Failed to verify archive: unsafe entry name " + utf8_lossy(name));
    }
    return {};
}

Result<void> check_bundle_links(const fs::path& bundle) {
    fs_error ec;
    if (fs::is_symlink(fs::symlink_status(bundle, ec))) {
        return fail("Failed to verify app: " + shown(bundle.filename()) +
                    " is a symbolic link, not a bundle");
    }
    // Links to folders are not followed: each is judged as a link.
    fs::recursive_directory_iterator entries(bundle, ec);
    for (; !ec && entries != fs::recursive_directory_iterator(); entries.increment(ec)) {
        if (!fs::is_symlink(entries->symlink_status(ec)))
            continue;
        if (auto inside = check_link(bundle, entries->path().lexically_relative(bundle)); !inside)
            return inside;
    }
    if (ec)
        return fail("Failed to verify app: " + ec.message());
    return {};
}

Result<void> check_code_signature(const std::string& requirement, const fs::path& bundle,
                                  const ProcessLimits& limits) {
    if (requirement.empty()) {
        logging::info(logging::kLibTarget,
                      "Code signature check skipped: this build names no signing requirement");
        return {};
    }
    // "-R=<text>": an argument beginning with "=" is the requirement's source
    // text itself; anything else would be read as the path of a requirement file.
    const auto checked = run_process(
        "codesign", {"--verify", "--deep", "--strict", "-R=" + requirement, bundle.string()},
        limits);
    if (!checked)
        return fail("Failed to verify code signature: cannot run codesign: " + checked.error());
    if (!checked->success())
        return fail("Failed to verify code signature: " + failure_message("codesign", *checked));
    logging::info(logging::kLibTarget, "Code signature verified: " + shown(bundle.filename()));
    return {};
}

}  // namespace korvel::engine
