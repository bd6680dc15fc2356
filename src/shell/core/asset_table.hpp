#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace korvel::shell {

// One file of the page as the build stored it: Brotli-compressed bytes and
// the size they expand to.
struct AssetEntry {
    const char* path;  // "/index.html", "/assets/…"
    const unsigned char* data;
    std::size_t size;
    std::size_t original_size;
};

struct Asset {
    std::string path;  // the key that was served
    std::string bytes;
    std::string content_type;
};

// "text/html", "text/javascript", … by the path's extension.
std::string_view content_type_for(std::string_view path);

// The request path as the table compares it: one trailing "/" removed,
// percent-escapes decoded, "index.html" for an empty path. No leading "/".
std::string normalise_request_path(std::string_view request_path);

// The path part of a request URI such as "korvel://localhost/assets/x.js?v=1",
// still percent-encoded; "/" when the URI has no path.
std::string request_path_of(std::string_view uri);

// Read-only view over the compiled-in table; cheap to copy.
class AssetTable {
  public:
    AssetTable() = default;
    explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

    // Resolves a request path with the fallbacks ".html", "/index.html" and
    // finally "index.html" and returns the decompressed bytes of the first
    // entry found. Fails only when not even "/index.html" is in the table or
    // an entry does not decompress.
    Result<Asset> lookup(std::string_view request_path) const;

    // The entry stored under exactly this key, decompressed.
    Result<std::string> read(std::string_view key) const;

    bool contains(std::string_view key) const { return find(key) != nullptr; }
    std::vector<std::string> keys() const;
    std::size_t size() const { return entries_.size(); }

  private:
    const AssetEntry* find(std::string_view key) const;

    std::span<const AssetEntry> entries_;
};

// Brotli-decompresses one entry.
Result<std::string> decompress(const AssetEntry& entry);

// The tables generated at build time (src/shell/CMakeLists.txt): the page,
// the application icon, the configuration (config/*.json with the build
// settings filled in) and the scripts added to every page.
std::span<const AssetEntry> frontend_assets();
std::span<const AssetEntry> icon_assets();
std::span<const AssetEntry> config_assets();
std::span<const AssetEntry> page_script_assets();

}  // namespace korvel::shell
