// Verifying minisign signatures: Ed25519 over the message (legacy "Ed") or over its BLAKE2b-512
// digest (prehashed "ED"), plus the global signature over the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vortle::updates {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Reads a key given as the base64 text of a minisign public-key file (or the key file itself).
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);

// Verifies `message` against a signature given as the base64 text of the whole .minisig file (or
// the .minisig text itself). The error names the cause.
std::expected<void, std::string> verify_minisign(std::span<const std::uint8_t> message,
                                                 std::string_view signature,
                                                 const MinisignKey& key);

// Standard base64 (with padding); nullopt-like empty error on bad input.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace vortle::updates
