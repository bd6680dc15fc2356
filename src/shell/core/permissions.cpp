/*
 * Answers permission questions by finding the window's grant and searching its lists, so a window
 * without a grant gets no built-in command and no URL.
 */
#include "permissions.hpp"

#include <fnmatch.h>

#include <algorithm>

namespace korvel::shell {

const Grant* PermissionCheck::grant_for(std::string_view window) const {
    // The first grant naming the window wins; a second one for the same window is not merged in.
    // The pointer refers into grants_ and is valid only as long as that vector is unchanged.
    for (const auto& grant : grants_) {
        if (grant.window == window) {
            return &grant;
        }
    }
    return nullptr;
}

bool PermissionCheck::command_allowed(std::string_view window, std::string_view command) const {
    if (!is_builtin_command(command)) {
        return true;
    }
    const Grant* grant = grant_for(window);
    return grant != nullptr && std::find(grant->commands.begin(), grant->commands.end(), command) !=
                                   grant->commands.end();
}

bool PermissionCheck::url_allowed(std::string_view window, std::string_view url) const {
    const Grant* grant = grant_for(window);
    if (grant == nullptr) {
        return false;
    }
    const std::string subject(url);  // fnmatch wants a terminated string
    // No FNM_PATHNAME: "https://*" must admit every path below the host.
    return std::any_of(grant->opener_urls.begin(), grant->opener_urls.end(),
                       [&](const std::string& pattern) {
                           // fnmatch returns 0 for a match. An empty pattern list admits nothing.
                           return fnmatch(pattern.c_str(), subject.c_str(), 0) == 0;
                       });
}

}  // namespace korvel::shell
