/*
 * Serves the page's embedded files by exact key. find_asset scans the table, decompresses the
 * matching entry's Brotli stream into a buffer of exactly plain_size bytes, and pairs the bytes
 * with a Content-Type taken from the key's extension. An unknown key gives none, while a known key
 * whose stream fails or has another length gives an error, so a caller can tell a missing file
 * from a damaged one.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

namespace quillery::shell {

Result<std::string> decompress(const EmbeddedAsset& asset) {
    std::string out(asset.plain_size, '\0');
    size_t size = out.size();
    // One extra byte of room would let a stream longer than announced succeed;
    // with exactly plain_size the decoder reports it as an error instead.
    const auto rc = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                            reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS)
        return fail(fmt::format("embedded asset {} is not a valid brotli stream of {} bytes", asset.key,
                                asset.plain_size));
    // The decoder writes the count it produced back into size, so a stream that ends early, for
    // example 90 of 100 bytes, still succeeds and is refused here.
    if (size != asset.plain_size)
        return fail(fmt::format("embedded asset {} has {} bytes instead of {}", asset.key, size, asset.plain_size));
    return out;
}

std::string_view content_type_for(std::string_view key) {
    auto ends = [&](std::string_view ext) { return key.ends_with(ext); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css";
    if (ends(".js")) return "text/javascript";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

std::optional<Result<ServedAsset>> find_asset(std::span<const EmbeddedAsset> table, std::string_view key) {
    // With duplicate keys, the first entry in the table wins.
    for (const auto& asset : table) {
        if (asset.key != key) continue;
        auto bytes = decompress(asset);
        if (!bytes) return Result<ServedAsset>(std::unexpected(std::move(bytes.error())));
        return Result<ServedAsset>(ServedAsset{std::move(*bytes), content_type_for(key)});
    }
    return std::nullopt;
}

}  // namespace quillery::shell
