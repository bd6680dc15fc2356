/*
 * Decodes UTF-8 one sequence at a time and builds validation, lossy conversion and trimming on
 * that single step. The loops move on by the step's length, which is at least 1 even for bad
 * input, so they end. Trimming validates the whole text first and can then ignore the step's
 * `valid` flag.
 */
#include "utf8.hpp"

#include <cstdint>

namespace korvel {
namespace {

struct Step {
    bool valid;
    std::size_t length;  // of the code point, or of the maximal invalid subpart (at least 1)
    char32_t code_point;
    bool truncated = false;  // invalid only because the input ended inside the sequence
};

// Decodes one sequence at `i` following the well-formed byte table of the
// Unicode standard (no overlong forms, no surrogates, nothing above U+10FFFF).
Step decode_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80)
        return {true, 1, lead};

    std::size_t need = 0;
    // Only the second byte's range depends on the lead: E0 80 would be overlong, ED A0 a surrogate
    // and F4 90 above U+10FFFF.
    std::uint8_t second_low = 0x80, second_high = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0)
            second_low = 0xA0;
        if (lead == 0xED)
            second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0)
            second_low = 0x90;
        if (lead == 0xF4)
            second_high = 0x8F;
    } else {
        return {false, 1, 0};
    }

    for (std::size_t k = 1; k <= need; ++k) {
        // E2 82 at the end of the input stops here with k = 2, the number of bytes present.
        if (i + k >= s.size())
            return {false, k, 0, true};
        const std::uint8_t b = byte(i + k);
        const std::uint8_t low = k == 1 ? second_low : 0x80;
        const std::uint8_t high = k == 1 ? second_high : 0xBF;
        // The byte that does not fit is left out of the length and decoded afresh: E2 41 gives
        // length 1, and 41 survives as "A".
        if (b < low || b > high)
            return {false, k, 0};
        // E2 82 AC builds up as 0x02, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {true, need + 1, cp};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Step step = decode_at(bytes, i);
        if (!step.valid) {
            if (step.truncated) {
                return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            }
            return "invalid utf-8 sequence of " + std::to_string(step.length) +
                   " bytes from index " + std::to_string(i);
        }
        i += step.length;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step step = decode_at(bytes, i);
        if (step.valid) {
            out.append(bytes.substr(i, step.length));
        } else {
            // One invalid byte can grow to three here, so the reserved size is no upper bound.
            out += "\xEF\xBF\xBD";
        }
        i += step.length;
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    if (!is_valid_utf8(text))
        return text;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Step step = decode_at(text, begin);
        if (!is_white_space(step.code_point))
            break;
        begin += step.length;
    }
    // Walk forwards remembering where the last non-space code point ends: going
    // backwards through UTF-8 would need its own decoder.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        const Step step = decode_at(text, i);
        i += step.length;
        // White space counts only once something else follows it: "a b " ends at 3. For white
        // space alone, `end` stays at `begin` and the result is empty.
        if (!is_white_space(step.code_point))
            end = i;
    }
    // A view into the caller's bytes, which must outlive it.
    return text.substr(begin, end - begin);
}

}  // namespace korvel
