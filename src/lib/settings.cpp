/*
 * Copies the build constants into one Settings value; only the applications folder is worked out
 * at run time.
 */
#include "settings.hpp"

#include <korvel/build_settings.hpp>

#include "home.hpp"

namespace korvel {

Settings compiled_settings() {
    Settings s;
    s.package_server_url = build::kPackageServerUrl;
    s.user_agent_key = build::kUserAgentKey;
    s.bundle_identifier = build::kBundleIdentifier;
    std::string apps = build::kApplicationsDir;
    if (apps.starts_with("~/")) {
        // Dropping both characters keeps the rest relative; "/Apps" instead of "Apps" would
        // replace the home folder when joined.
        s.applications_dir = home_dir().value_or("/") / apps.substr(2);
    } else {
        s.applications_dir = apps;
    }
    s.ca_bundle = build::kCaBundle;
    s.codesign_requirement = build::kCodesignRequirement;
    s.allow_loopback_http = build::kAllowLoopbackHttp;
    return s;
}

}  // namespace korvel
