#pragma once

#include <expected>
#include <string>

namespace korvel {

// Every failure in the program is a value carrying the exact text the user,
// the log or the page will see. Nothing throws across a module boundary.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

}  // namespace korvel
