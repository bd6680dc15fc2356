/*
 * Compresses each given text with Brotli and lists the results as AssetEntry values, in the
 * ascending path order of the map. The entries point into strings the object owns, so an OwnTable
 * must outlive the use of its table(). A test may alter entries() first and then call table() on
 * the result.
 */
#pragma once

// A table built the way the build builds it, from texts of our own, for the
// shell tests of this folder.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell/core/asset_table.hpp"

namespace korvel::shell {

using Files = std::map<std::string, std::string>;

class OwnTable {
  public:
    explicit OwnTable(const Files& files) {
        for (const auto& [path, text] : files) {
            std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
            auto& packed = packed_.emplace_back(size, '\0');
            // `size` goes in as the room available and comes back as the bytes written, hence the
            // resize below.
            EXPECT_TRUE(BrotliEncoderCompress(
                BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                reinterpret_cast<std::uint8_t*>(packed.data())));
            packed.resize(size);
            keys_.push_back(path);
            sizes_.push_back(text.size());
        }
        // Pointers are taken only once both vectors are full, because growing them moves the
        // strings and can leave earlier pointers dangling.
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            entries_.push_back(AssetEntry{keys_[i].c_str(),
                                          reinterpret_cast<const unsigned char*>(packed_[i].data()),
                                          packed_[i].size(), sizes_[i]});
        }
    }
    AssetTable table() const { return AssetTable(entries_); }
    std::vector<AssetEntry>& entries() { return entries_; }

  private:
    std::vector<std::string> keys_;
    std::vector<std::string> packed_;
    std::vector<std::size_t> sizes_;
    std::vector<AssetEntry> entries_;
};

}  // namespace korvel::shell
