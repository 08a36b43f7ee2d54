#include "updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace vortle::updates {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ')) s.remove_prefix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The file's text: given either as the text itself or as its base64.
std::expected<std::string, std::string> file_text(std::string_view given) {
  given = trim(given);
  if (given.starts_with("untrusted comment:")) return std::string(given);
  return base64_decode(given);
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  text = trim(text);
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (!sodium_ready() ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected("invalid base64");
  }
  out.resize(len);
  return out;
}

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  auto body = file_text(text);
  if (!body) return std::unexpected("malformed public key: " + body.error());
  auto lines = lines_of(*body);
  // A key file has a comment line and the key line; a bare key line is accepted too.
  std::string_view key_line = lines.size() >= 2 ? lines[1] : (lines.empty() ? "" : lines[0]);
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected("malformed public key: not a minisign Ed25519 public key");
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<void, std::string> verify_minisign(std::span<const std::uint8_t> message,
                                                 std::string_view signature,
                                                 const MinisignKey& key) {
  if (!sodium_ready()) return std::unexpected("the signature library could not start");
  auto body = file_text(signature);
  if (!body) return std::unexpected("malformed signature: " + body.error());
  auto lines = lines_of(*body);
  if (lines.size() < 4 || !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected("malformed signature: expected four lines with a trusted comment");
  }
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return std::unexpected("malformed signature: bad signature line");
  bool prehashed;
  if (sig->compare(0, 2, "ED") == 0) {
    prehashed = true;
  } else if (sig->compare(0, 2, "Ed") == 0) {
    prehashed = false;
  } else {
    return std::unexpected("malformed signature: unknown signature algorithm");
  }
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected("The signature was created with a different key than the one provided");
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int bad;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, message.data(), message.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.public_key.data());
  } else {
    bad = crypto_sign_verify_detached(sig_bytes, message.data(), message.size(),
                                      key.public_key.data());
  }
  if (bad != 0) return std::unexpected("The signature verification failed");
  // The global signature binds the trusted comment to the signature.
  std::string_view comment = lines[2].substr(std::strlen("trusted comment: "));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return std::unexpected("malformed signature: bad global signature");
  std::string signed_text(sig->data() + 10, 64);
  signed_text.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()),
                                  signed_text.size(), key.public_key.data()) != 0) {
    return std::unexpected("The trusted comment's signature verification failed");
  }
  return {};
}

}  // namespace vortle::updates
