/*
 * Finds an embedded asset with a single hash probe, unpacks it with Brotli and picks a MIME type
 * by file extension.
 */
#include "main/window/asset_table.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "main/window/asset_hash.h"

namespace vortle::window {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  if (entries.empty() || slots.empty()) return nullptr;
  // The mask stands in for a modulo, so the slot count must be a power of two: with 8 slots, hash
  // 29 gives slot 5. There is no second probe, so two paths sharing a slot could not both be
  // found.
  const std::int32_t i = slots[asset_hash(seed, path) & (slots.size() - 1)];
  // An unknown path can land on a used slot, so the whole path is compared.
  if (i < 0 || entries[static_cast<std::size_t>(i)].path != path) return nullptr;
  return &entries[static_cast<std::size_t>(i)];
}

std::optional<std::string> decode_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  const auto r = BrotliDecoderDecompress(asset.packed.size(),
                                         reinterpret_cast<const std::uint8_t*>(asset.packed.data()),
                                         &size, reinterpret_cast<std::uint8_t*>(out.data()));
  // `size` went in as the room available and comes back as the bytes written.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // ".html" alone has no extension, while "a.min.js" gives ".js"; case counts, so "a.PNG" gets the
  // fallback.
  if (dot != std::string_view::npos && dot != 0) {
    const auto ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace vortle::window
