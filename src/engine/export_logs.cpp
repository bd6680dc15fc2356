#include "export_logs.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>
#include <system_error>

#include "lib/home.hpp"
#include "lib/logging.hpp"

namespace korvel {
namespace {

void info(const std::string& message) {
    logging::info(logging::kLibTarget, message);
}

std::unexpected<std::string> report(std::string text) {
    logging::error(logging::kLibTarget, text);
    return fail(std::move(text));
}

// The dialog hands back either a plain path or a URL (macOS speaks file://
// URLs); only a location on this machine can be copied to.
Result<fs::path> to_local_path(const std::string& location) {
    const std::string not_local = "not a local file path: " + location;
    if (location.starts_with('/')) {
        return fs::path(location);
    }
    const auto url = boost::urls::parse_uri(location);
    if (!url) {
        return fail(not_local);
    }
    if (url->scheme_id() != boost::urls::scheme::file) {
        return fail(not_local);
    }
    const std::string host = url->host();
    if (!host.empty() && host != "localhost") {
        return fail(not_local);
    }
    const std::string path = url->path();
    if (!path.starts_with('/') || path.find('\0') != std::string::npos) {
        return fail(not_local);
    }
    return fs::path(path);
}

// Lists what is in the log folder when the file is missing, so a user's
// report shows whether it was moved, renamed or never written.
void list_folder(const fs::path& dir) {
    fs_error ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return;
    }
    info("Files in log directory:");
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        info("  - " + it->path().string());
    }
}

}  // namespace

Result<std::string> export_logs(const Result<fs::path>& log_dir, DialogService& dialogs) {
    if (!log_dir) {
        return report("Failed to get log dir: " + log_dir.error());
    }
    info("Log directory: " + log_dir->string());
    const fs::path log_file = *log_dir / std::string(logging::kLogFileName);
    info("Looking for log file at: " + log_file.string());

    fs_error ec;
    if (!fs::exists(log_file, ec)) {
        list_folder(*log_dir);
        // Not an error record: the listing above already tells the story.
        return fail("Log file not found at: " + log_file.string());
    }

    const auto home = home_dir();
    if (!home) {
        return report("Failed to get desktop directory: Failed to get desktop directory");
    }
    const fs::path desktop = *home / "Desktop";

    const auto choice = dialogs.save_file({
        .starting_folder = desktop.string(),
        .proposed_name = std::string(logging::kLogFileName),
        .filter_name = "Save Log File",
        .filter_extension = "log",
    });
    if (!choice) {
        return report("Failed to show save dialog: " + choice.error());
    }
    if (!choice->has_value()) {
        // Logged at error level so a cancelled export stands out in the file.
        logging::error(logging::kLibTarget, "Export cancelled");
        return "export logs";
    }

    const auto save_path = to_local_path(**choice);
    if (!save_path) {
        return report("Failed to get save_path directory: " + save_path.error());
    }

    // Saving the log onto itself would truncate it before a byte is read,
    // so that is refused; copy_file carries the permission bits over.
    if (fs::equivalent(log_file, *save_path, ec)) {
        return report("Failed to copy log file: " +
                      std::make_error_code(std::errc::file_exists).message());
    }
    fs::copy_file(log_file, *save_path, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return report("Failed to copy log file: " + ec.message());
    }
    info("Log file exported successfully");
    return "export logs";
}

}  // namespace korvel
