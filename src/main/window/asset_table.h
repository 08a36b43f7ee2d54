// The web interface embedded in the executable: Brotli-compressed files keyed by their absolute
// path ("/index.html"), in a perfect-hash table generated at build time (cmake/embed_assets.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vortle::window {

struct EmbeddedAsset {
  std::string_view path;    // "/assets/index-ZYSgCsYj.js"
  std::string_view packed;  // the Brotli stream
  std::size_t size;         // bytes once decoded
};

struct AssetTable {
  std::span<const EmbeddedAsset> entries;
  std::span<const std::int32_t> slots;  // a power of two of them; -1 marks an empty slot
  std::uint64_t seed;

  // Exact, case-sensitive lookup: one hash and at most one key comparison.
  const EmbeddedAsset* find(std::string_view path) const;
};

// The decoded bytes; none when the stream is corrupt or does not decode to the recorded size.
std::optional<std::string> decode_asset(const EmbeddedAsset& asset);

// The MIME type for the path's extension; "application/octet-stream" for an unknown one.
std::string_view mime_type_for(std::string_view path);

}  // namespace vortle::window
