#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Output of system programs, file names and file contents arrive as bytes;
// these helpers decide whether such bytes are text and make text of them.

// Why `bytes` is not UTF-8, e.g. "invalid utf-8 sequence of 1 bytes from
// index 3"; nothing when it is valid.
std::optional<std::string> utf8_error(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) {
    return !utf8_error(bytes).has_value();
}

// The text with every ill-formed sequence (each maximal invalid subpart)
// replaced by U+FFFD; valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Valid UTF-8 without the Unicode white space (White_Space property) at both
// ends. Input that is not valid UTF-8 comes back unchanged.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace korvel
