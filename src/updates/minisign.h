// Verifying minisign signatures: Ed25519 over the message (legacy "Ed") or over its BLAKE2b-512
// digest (prehashed "ED"), plus the global signature over the trusted comment. Both forms are
// verified over a stream, so a file of any size is read in pieces.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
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

// One signature checked against a message given in pieces.
class MinisignVerifier {
 public:
  // Reads a signature given as the base64 text of the whole .minisig file (or the .minisig text
  // itself) and checks that it names `key`.
  static std::expected<MinisignVerifier, std::string> start(std::string_view signature,
                                                            const MinisignKey& key);
  void update(std::span<const std::uint8_t> piece);
  // The trusted comment, once the message's and the comment's signatures both hold; the error
  // names the cause.
  std::expected<std::string, std::string> finish();

 private:
  MinisignVerifier() = default;
  bool legacy_holds();
  MinisignKey key_;
  bool prehashed_ = false;
  std::array<std::uint8_t, 64> signature_{};  // R then S
  std::string comment_;
  std::array<std::uint8_t, 64> global_{};
  bool global_ok_ = false;
  crypto_generichash_state blake_{};   // prehashed: BLAKE2b-512 of the message
  crypto_hash_sha512_state sha512_{};  // legacy: SHA-512 of R, A and the message
};

// Verifies `message` in memory; answers the verified trusted comment.
std::expected<std::string, std::string> verify_minisign(std::span<const std::uint8_t> message,
                                                        std::string_view signature,
                                                        const MinisignKey& key);

// Verifies the file at `path`, read in pieces; answers the verified trusted comment.
std::expected<std::string, std::string> verify_minisign_file(const std::filesystem::path& path,
                                                             std::string_view signature,
                                                             const MinisignKey& key);

// Standard base64 (with padding); nullopt-like empty error on bad input.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace vortle::updates
