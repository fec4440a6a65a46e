// The page's files, embedded in the program as Brotli streams and served by exact key.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillery::shell {

struct EmbeddedAsset {
    std::string_view key;                       // "/index.html"
    std::span<const unsigned char> compressed;  // a raw Brotli stream
    size_t plain_size = 0;                      // bytes after decompression
};

// The table generated from ui/ at build time.
std::span<const EmbeddedAsset> embedded_assets();

struct ServedAsset {
    std::string bytes;
    std::string_view content_type;
};

// Decompresses one entry; a stream that does not give exactly plain_size bytes is an error.
Result<std::string> decompress(const EmbeddedAsset& asset);

// The Content-Type for a key, chosen by its extension.
std::string_view content_type_for(std::string_view key);

// The asset under exactly this key, decompressed; none for an unknown key.
std::optional<Result<ServedAsset>> find_asset(std::span<const EmbeddedAsset> table, std::string_view key);

}  // namespace quillery::shell
