/*
 * Finds entries in a table of Brotli-compressed files and returns them decompressed, with a
 * content type where a request asked for them. AssetTable::read wants the exact key, while lookup
 * normalises a request path and tries several keys in turn. Both go through find and decompress,
 * and nothing is cached, so each successful call decompresses again. Paths stay percent-encoded in
 * request_path_of and are decoded once, in normalise_request_path.
 */
#include "asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cctype>

#include "lib/logging.hpp"

namespace korvel::shell {
namespace {

constexpr std::string_view kLogTarget = "korvel_shell::assets";

// Reduces any number of leading slashes to one: "a.js", "/a.js" and "//a.js" all become "/a.js".
std::string key_of(std::string_view path) {
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    return "/" + std::string(path);
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 0x7F are where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
    struct Kind {
        std::string_view extension;
        std::string_view type;
    };
    // The page's script is loaded as a module, which WebKit only runs when it
    // arrives with a JavaScript type.
    static constexpr std::array<Kind, 14> kKinds{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
    }};
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and the
    // slash at 5, so the file has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    const std::string extension = lower(path.substr(dot));
    for (const auto& kind : kKinds) {
        if (kind.extension == extension) {
            return kind.type;
        }
    }
    return "application/octet-stream";
}

std::string normalise_request_path(std::string_view request_path) {
    // Drops one slash only, so "/docs/" is looked up like "/docs", and "/" becomes empty and ends
    // as index.html below.
    if (!request_path.empty() && request_path.back() == '/') {
        request_path.remove_suffix(1);
    }
    std::string path;
    // A path with a broken escape ("%zz") is taken as it stands; it will
    // simply not be found and end at the document.
    if (auto encoded = boost::urls::make_pct_string_view(request_path)) {
        path = encoded->decode();
    } else {
        path = std::string(request_path);
    }
    if (path.empty()) {
        path = "index.html";
    }
    return path;
}

std::string request_path_of(std::string_view uri) {
    auto parsed = boost::urls::parse_uri_reference(uri);
    if (!parsed) {
        return "/";
    }
    // Query and fragment are left out, but escapes stay. Decoding here too would decode twice:
    // "%2541" would become "%41" and then "A".
    std::string path(parsed->encoded_path());
    return path.empty() ? "/" : path;
}

Result<std::string> decompress(const AssetEntry& entry) {
    std::string out(entry.original_size, '\0');
    std::size_t decoded = out.size();
    const BrotliDecoderResult result = BrotliDecoderDecompress(
        entry.size, entry.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    // Both checks are needed: a buffer that is too small makes the decoder fail, while one that is
    // too large succeeds with `decoded` below original_size.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.original_size) {
        return fail(std::string("Failed to decompress asset ") + entry.path);
    }
    return out;
}

// Compares whole keys, case included, in table order; the first match wins. The result points at
// the table's entry, not at a copy.
const AssetEntry* AssetTable::find(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (key == entry.path) {
            return &entry;
        }
    }
    return nullptr;
}

std::vector<std::string> AssetTable::keys() const {
    std::vector<std::string> out;
    for (const auto& entry : entries_) {
        out.emplace_back(entry.path);
    }
    return out;
}

Result<std::string> AssetTable::read(std::string_view key) const {
    const AssetEntry* entry = find(key);
    if (entry == nullptr) {
        return fail("Asset " + std::string(key) + " is not in the asset table");
    }
    return decompress(*entry);
}

Result<Asset> AssetTable::lookup(std::string_view request_path) const {
    const std::string path = normalise_request_path(request_path);
    // "/about" tries "/about", "/about.html", "/about/index.html" and finally "/index.html". A
    // missing "/app.js" therefore succeeds with the document instead of failing.
    const std::array<std::string, 4> candidates{key_of(path), key_of(path + ".html"),
                                                key_of(path + "/index.html"), key_of("index.html")};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (const AssetEntry* entry = find(candidates[i])) {
            auto bytes = decompress(*entry);
            // An entry that is found but does not decompress ends the lookup; later candidates are
            // not tried.
            if (!bytes) {
                return fail(bytes.error());
            }
            // The type follows the entry that matched, not the request: "/about" answered by
            // "/about.html" is text/html.
            return Asset{entry->path, std::move(*bytes),
                         std::string(content_type_for(entry->path))};
        }
        // The last candidate has no successor to name, and candidates[i + 1] would read past the
        // array.
        if (i + 1 < candidates.size()) {
            logging::debug(kLogTarget, "Asset `" + candidates[i] + "` not found; fallback to " +
                                           candidates[i + 1]);
        }
    }
    return fail("Asset " + key_of(path) + " not found and the asset table has no /index.html");
}

}  // namespace korvel::shell
