#pragma once

#include <string>

#include "lib/fs.hpp"

namespace korvel {

// The build settings as one value, so tests can hand the code their own.
struct Settings {
    std::string package_server_url;  // scheme://host[:port], no trailing slash
    std::string user_agent_key;      // 32 ASCII letters
    std::string bundle_identifier;   // e.g. com.korvel.installer
    fs::path applications_dir;
    std::string ca_bundle;             // extra trusted CAs (PEM file); empty = system store only
    std::string codesign_requirement;  // empty = signature check skipped
    bool allow_loopback_http = false;  // plain http only for 127.0.0.1, dev/demo builds

    std::string version_url() const { return package_server_url + "/static/exe/latestVersion"; }
};

// The compiled-in settings; a leading "~/" of the applications folder is
// resolved against the home folder at call time.
Settings compiled_settings();

}  // namespace korvel
