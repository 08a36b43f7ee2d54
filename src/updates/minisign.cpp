/*
 * Checks a minisign signature against a message, held in memory or read from a file. A signature's
 * text is decoded, split into lines and matched to the key by id, which yields a verifier whose
 * running hash then takes the message piece by piece. Finishing closes the hash, checks the
 * message's signature and then the one over the trusted comment, and hands that comment back only
 * when both hold. Call order matters: start, then the updates in message order, then finish once.
 */
#include "updates/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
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

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// inner empty lines count: "a\n\nb\n" gives "a", "" and "b".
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
  // sodium_init answers 1 when the library was already set up, so only a negative result is a
  // failure. The static runs it once, even with several threads.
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
  // Room for the decoded bytes, rounded up: the 100 characters of a signature line get 78 bytes
  // and decode to 74.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // With no ignore set and no end pointer, a stray character, even a newline inside the text,
  // fails the whole decode.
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
  // 42 bytes are the 2-byte algorithm mark, the 8-byte key id and the 32-byte public key, hence
  // the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected("malformed public key: not a minisign Ed25519 public key");
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<MinisignVerifier, std::string> MinisignVerifier::start(std::string_view signature,
                                                                     const MinisignKey& key) {
  if (!sodium_ready()) return std::unexpected("the signature library could not start");
  auto body = file_text(signature);
  if (!body) return std::unexpected("malformed signature: " + body.error());
  auto lines = lines_of(*body);
  // The line count is checked first because lines[1] to lines[3] are read without further checks;
  // lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected("malformed signature: expected four lines with a trusted comment");
  }
  auto sig = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return std::unexpected("malformed signature: bad signature line");
  MinisignVerifier v;
  if (sig->compare(0, 2, "ED") == 0) {
    v.prehashed_ = true;
  } else if (sig->compare(0, 2, "Ed") != 0) {
    return std::unexpected("malformed signature: unknown signature algorithm");
  }
  // The id only tells keys apart, giving a clearer error before any hashing; the proof is left to
  // finish().
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected("The signature was created with a different key than the one provided");
  }
  v.key_ = key;
  std::memcpy(v.signature_.data(), sig->data() + 10, 64);
  v.comment_ = std::string(lines[2].substr(std::strlen("trusted comment: ")));
  auto global = base64_decode(lines[3]);
  // A bad global signature is only noted here, so that finish() reports a failed message signature
  // ahead of it.
  v.global_ok_ = global && global->size() == 64;
  if (v.global_ok_) std::memcpy(v.global_.data(), global->data(), 64);
  if (v.prehashed_) {
    // No key and a 64-byte output; finish() must ask for the same length.
    crypto_generichash_init(&v.blake_, nullptr, 0, crypto_generichash_BYTES_MAX);
  } else {
    // Ed25519's challenge hash is SHA-512(R || A || message); only the message is streamed.
    crypto_hash_sha512_init(&v.sha512_);
    // The first 32 bytes of the signature are R. R and A must go in before any of the message, so
    // they are hashed here and update() adds just the message.
    crypto_hash_sha512_update(&v.sha512_, v.signature_.data(), 32);
    crypto_hash_sha512_update(&v.sha512_, key.public_key.data(), 32);
  }
  return v;
}

void MinisignVerifier::update(std::span<const std::uint8_t> piece) {
  if (prehashed_) {
    crypto_generichash_update(&blake_, piece.data(), piece.size());
  } else {
    crypto_hash_sha512_update(&sha512_, piece.data(), piece.size());
  }
}

// Ed25519 verification from the challenge hash: [S]B - [h]A must encode to R. The same checks as
// libsodium's own verifier: S below the group order, A and R proper points.
bool MinisignVerifier::legacy_holds() {
  unsigned char h64[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&sha512_, h64);
  const unsigned char* r = signature_.data();
  const unsigned char* s = signature_.data() + 32;
  unsigned char wide[64] = {}, s_reduced[32], h[32];
  // The reduction takes 64 bytes, so S is widened with zeros. A value below the group order L
  // comes back unchanged, while S = L + 5 comes back as 5 and is refused; otherwise one signature
  // could be written in several ways.
  std::memcpy(wide, s, 32);
  crypto_core_ed25519_scalar_reduce(s_reduced, wide);
  if (sodium_memcmp(s_reduced, s, 32) != 0) return false;  // S is not canonical
  if (crypto_core_ed25519_is_valid_point(key_.public_key.data()) != 1 ||
      crypto_core_ed25519_is_valid_point(r) != 1) {
    return false;
  }
  // The 64-byte hash becomes a scalar modulo the group order.
  crypto_core_ed25519_scalar_reduce(h, h64);
  unsigned char sb[32], ha[32], check[32];
  // The noclamp forms use the scalars as they are; clamping would change their bits and break the
  // equation.
  if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0 ||
      crypto_scalarmult_ed25519_noclamp(ha, h, key_.public_key.data()) != 0 ||
      crypto_core_ed25519_sub(check, sb, ha) != 0) {
    return false;
  }
  return sodium_memcmp(check, r, 32) == 0;
}

// Closing the hash uses up its state, so a second call would not repeat the answer.
std::expected<std::string, std::string> MinisignVerifier::finish() {
  bool holds;
  if (prehashed_) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&blake_, digest, sizeof digest);
    holds = crypto_sign_verify_detached(signature_.data(), digest, sizeof digest,
                                        key_.public_key.data()) == 0;
  } else {
    holds = legacy_holds();
  }
  if (!holds) return std::unexpected("The signature verification failed");
  // The global signature binds the trusted comment to the signature.
  if (!global_ok_) return std::unexpected("malformed signature: bad global signature");
  // The signed text is the 64 raw signature bytes, without mark or key id, then the comment
  // without its "trusted comment: " prefix: a 20-byte comment makes 84 bytes.
  std::string signed_text(reinterpret_cast<const char*>(signature_.data()), 64);
  signed_text.append(comment_);
  if (crypto_sign_verify_detached(global_.data(),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()),
                                  signed_text.size(), key_.public_key.data()) != 0) {
    return std::unexpected("The trusted comment's signature verification failed");
  }
  return comment_;
}

std::expected<std::string, std::string> verify_minisign(std::span<const std::uint8_t> message,
                                                        std::string_view signature,
                                                        const MinisignKey& key) {
  auto v = MinisignVerifier::start(signature, key);
  if (!v) return std::unexpected(v.error());
  v->update(message);
  return v->finish();
}

std::expected<std::string, std::string> verify_minisign_file(const std::filesystem::path& path,
                                                             std::string_view signature,
                                                             const MinisignKey& key) {
  // The signature is parsed before the file is opened, so a malformed one or another key's costs
  // no reading.
  auto v = MinisignVerifier::start(signature, key);
  if (!v) return std::unexpected(v.error());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("The downloaded update cannot be read: " +
                           std::string(std::strerror(errno)));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // An interrupted read delivered nothing, so repeating it neither skips nor doubles bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error text is taken before close(), which may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected("The downloaded update cannot be read: " + why);
    }
    if (n == 0) break;
    // Only the `n` bytes just read are hashed, since a short read leaves older data in the rest of
    // the buffer.
    v->update(std::span(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return v->finish();
}

}  // namespace vortle::updates
