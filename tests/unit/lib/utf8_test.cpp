/*
 * Checks the UTF-8 helpers on tables of raw bytes: strict validation with its exact error text,
 * lossy decoding, and trimming of Unicode white space. One table drives the first two, so the
 * validator and the decoder are held to the same view of where a bad sequence ends.
 */
#include <gtest/gtest.h>

#include "lib/utf8.hpp"

namespace korvel {
namespace {

// An error of nullopt marks valid input, for which lossy equals bytes.
struct Utf8Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> error;
    std::string lossy;
};

TEST(Utf8Test, ValidationAndLossyDecoding) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Each rejected sequence becomes one U+FFFD. After ED the byte A0 is not allowed, so the
    // surrogate fails after one byte and its three bytes give three replacements; E4 B8 is a good
    // start, so those two bytes before x give one.
    const Utf8Case cases[] = {
        {"empty", "", std::nullopt, ""},
        {"ascii", "arm64\n", std::nullopt, "arm64\n"},
        {"chinese", "zh-Hans \xE4\xB8\xAD", std::nullopt, "zh-Hans \xE4\xB8\xAD"},
        {"four byte", "\xF0\x9F\x98\x80", std::nullopt, "\xF0\x9F\x98\x80"},
        {"lone continuation",
         "ab\x80"
         "c",
         "invalid utf-8 sequence of 1 bytes from index 2", "ab" + fffd + "c"},
        {"latin-1 byte", "x\xFF", "invalid utf-8 sequence of 1 bytes from index 1", "x" + fffd},
        {"overlong", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0",
         fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
         fffd + fffd + fffd + fffd},
        {"broken in the middle", "\xE4\xB8x", "invalid utf-8 sequence of 2 bytes from index 0",
         fffd + "x"},
        {"cut at the end", "ok\xE4\xB8", "incomplete utf-8 byte sequence from index 2",
         "ok" + fffd},
        {"lead byte at the end", "ok\xF0", "incomplete utf-8 byte sequence from index 2",
         "ok" + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_error(c.bytes), c.error);
        EXPECT_EQ(is_valid_utf8(c.bytes), !c.error.has_value());
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    }
}

TEST(Utf8Test, TrimsUnicodeWhiteSpaceOnly) {
    // Literals are split where a letter such as the a of arm64 would otherwise be read as part of
    // the hex escape before it.
    const std::pair<std::string, std::string> cases[] = {
        {"arm64\n", "arm64"},
        {" \t x86_64 \r\n", "x86_64"},
        {"\xE3\x80\x80"
         "arm64\xC2\xA0",
         "arm64"},  // ideographic space, no-break space
        {"\xE2\x80\x8B"
         "arm64",
         "\xE2\x80\x8B"
         "arm64"},  // zero-width space is not white space
        {"a b", "a b"},
        {" \n ", ""},
        {"", ""},
        {" \xFF ", " \xFF "},  // not text: left alone
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(trim_unicode_whitespace(in), out) << in;
    }
}

}  // namespace
}  // namespace korvel
