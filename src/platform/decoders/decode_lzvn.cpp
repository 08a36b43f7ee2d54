#include <array>

#include "platform/decoders/dec_copy.h"
#include "platform/decoders/dec_lzvn.h"
#include "platform/decoders/decoders.h"

namespace vortle::platform {
namespace dec {
namespace {

// What the first byte of an opcode is. The literal count L, match length M and distance D of
// each form are decoded in lzvn_run.
enum Kind : std::uint8_t {
  kSmallDist,   // LLMMMDDD DDDDDDDD: L 0-3, M 3-10, D below 1536 (DDD 0-5)
  kMediumDist,  // 101LLMMM DDDDDDMM DDDDDDDD: L 0-3, M 3-34, D 14 bits
  kLargeDist,   // LLMMM111 DDDDDDDD DDDDDDDD: L 0-3, M 3-10, D 16 bits
  kPrevDist,    // LLMMM110: L 1-3, M 3-10, the previous distance
  kSmallMatch,  // 1111MMMM: M 1-15, the previous distance, no literals
  kLargeMatch,  // 11110000 MMMMMMMM: M 16-271, the previous distance
  kSmallLit,    // 1110LLLL: L 1-15
  kLargeLit,    // 11100000 LLLLLLLL: L 16-271
  kNop,
  kEnd,  // 0x06 and seven more bytes
  kUndefined,
};

constexpr std::array<Kind, 256> make_kinds() {
  std::array<Kind, 256> k{};
  for (int op = 0; op < 256; ++op) {
    Kind v;
    if (op == 0xE0) {
      v = kLargeLit;
    } else if (op > 0xE0 && op < 0xF0) {
      v = kSmallLit;
    } else if (op == 0xF0) {
      v = kLargeMatch;
    } else if (op > 0xF0) {
      v = kSmallMatch;
    } else if (op >= 0xA0 && op < 0xC0) {
      v = kMediumDist;
    } else if ((op >= 0x70 && op < 0x80) || (op >= 0xD0 && op < 0xE0)) {
      v = kUndefined;  // a small form whose M leaves no room for its literals
    } else if ((op & 7) == 7) {
      v = kLargeDist;
    } else if ((op & 7) == 6) {
      // With no literals the previous-distance form is reused for the end and no-op markers.
      if (op == 0x06) {
        v = kEnd;
      } else if (op == 0x0E || op == 0x16) {
        v = kNop;
      } else if (op < 0x40) {
        v = kUndefined;
      } else {
        v = kPrevDist;
      }
    } else {
      v = kSmallDist;
    }
    k[op] = v;
  }
  return k;
}

constexpr std::array<Kind, 256> kKinds = make_kinds();

// Output room that lets any opcode skip its bound checks: 3 literals and a 271-byte match or
// run, each with 15 bytes of wide-copy slack.
constexpr std::size_t kFastRoom = 3 + 271 + 16 + 16;

}  // namespace

bool lzvn_run(const std::uint8_t*& ip_ref, const std::uint8_t* iend, std::uint8_t* obeg,
              std::uint8_t*& op_ref, std::uint8_t* oend) {
  const std::uint8_t* ip = ip_ref;
  std::uint8_t* op = op_ref;
  std::size_t prev = 0;  // no previous distance yet: a reuse before the first match is invalid
  for (;;) {
    const std::size_t avail = static_cast<std::size_t>(iend - ip);
    if (avail == 0) return false;
    const std::uint8_t c = ip[0];
    std::size_t lit;
    std::size_t len;
    std::size_t dist;
    // Far from both ends every opcode with its literals fits in the input, and every run (at
    // most 271 bytes) with the slack of the wide copies fits in the output, so the common
    // forms need no bound checks but the distance.
    if (avail >= 8 && static_cast<std::size_t>(oend - op) >= kFastRoom) {
      switch (kKinds[c]) {
        case kSmallDist:
          lit = c >> 6;
          len = ((c >> 3) & 7) + 3;
          dist = (static_cast<std::size_t>(c & 7) << 8) | ip[1];
          ip += 2;
          break;
        case kMediumDist: {
          const std::uint16_t w = load_u16(ip + 1);
          lit = (c >> 3) & 3;
          len = ((static_cast<std::size_t>(c & 7) << 2) | (w & 3)) + 3;
          dist = w >> 2;
          ip += 3;
          break;
        }
        case kLargeDist:
          lit = c >> 6;
          len = ((c >> 3) & 7) + 3;
          dist = load_u16(ip + 1);
          ip += 3;
          break;
        case kPrevDist:
          lit = c >> 6;
          len = ((c >> 3) & 7) + 3;
          dist = prev;
          ip += 1;
          break;
        case kSmallMatch:
          lit = 0;
          len = c & 15;
          dist = prev;
          ip += 1;
          break;
        case kLargeMatch:
          lit = 0;
          len = static_cast<std::size_t>(ip[1]) + 16;
          dist = prev;
          ip += 2;
          break;
        case kSmallLit: {
          const std::size_t n = c & 15;
          if (avail >= 17) {
            copy16(op, ip + 1);
          } else {
            if (n > avail - 1) return false;
            std::memcpy(op, ip + 1, n);
          }
          ip += 1 + n;
          op += n;
          continue;
        }
        default:
          goto careful;  // large literal runs, no-ops, the end and undefined opcodes
      }
      // At most 3 opcode bytes were taken, so 5 input bytes remain for the literals.
      std::memcpy(op, ip, 4);
      ip += lit;
      op += lit;
      if (dist == 0 || dist > static_cast<std::size_t>(op - obeg)) return false;
      copy_match_wide(op, dist, len);
      op += len;
      prev = dist;
      continue;
    }
  careful:
    switch (kKinds[c]) {
      case kSmallDist:
        if (avail < 2) return false;
        lit = c >> 6;
        len = ((c >> 3) & 7) + 3;
        dist = (static_cast<std::size_t>(c & 7) << 8) | ip[1];
        ip += 2;
        break;
      case kMediumDist: {
        if (avail < 3) return false;
        const std::uint16_t w = load_u16(ip + 1);
        lit = (c >> 3) & 3;
        len = ((static_cast<std::size_t>(c & 7) << 2) | (w & 3)) + 3;
        dist = w >> 2;
        ip += 3;
        break;
      }
      case kLargeDist:
        if (avail < 3) return false;
        lit = c >> 6;
        len = ((c >> 3) & 7) + 3;
        dist = load_u16(ip + 1);
        ip += 3;
        break;
      case kPrevDist:
        lit = c >> 6;
        len = ((c >> 3) & 7) + 3;
        dist = prev;
        ip += 1;
        break;
      case kSmallMatch:
        lit = 0;
        len = c & 15;
        dist = prev;
        ip += 1;
        break;
      case kLargeMatch:
        if (avail < 2) return false;
        lit = 0;
        len = static_cast<std::size_t>(ip[1]) + 16;
        dist = prev;
        ip += 2;
        break;
      case kSmallLit:
      case kLargeLit: {
        std::size_t n;
        if (c == 0xE0) {
          if (avail < 2) return false;
          n = static_cast<std::size_t>(ip[1]) + 16;
          ip += 2;
        } else {
          n = c & 15;
          ip += 1;
        }
        const std::size_t src_left = static_cast<std::size_t>(iend - ip);
        const std::size_t room = static_cast<std::size_t>(oend - op);
        if (n > src_left || n > room) return false;
        copy_literals(op, ip, n, src_left, room);
        ip += n;
        op += n;
        continue;
      }
      case kNop:
        ip += 1;
        continue;
      case kEnd:
        if (avail < 8) return false;
        ip_ref = ip + 8;
        op_ref = op;
        return true;
      default:
        return false;
    }
    // A match form, preceded by `lit` (0 to 3) literal bytes that follow the opcode.
    if (lit != 0) {
      const std::size_t src_left = static_cast<std::size_t>(iend - ip);
      const std::size_t room = static_cast<std::size_t>(oend - op);
      if (lit > src_left || lit > room) return false;
      if (src_left >= 4 && room >= 4) {
        std::memcpy(op, ip, 4);
      } else {
        for (std::size_t i = 0; i < lit; ++i) op[i] = ip[i];
      }
      ip += lit;
      op += lit;
    }
    const std::size_t room = static_cast<std::size_t>(oend - op);
    if (dist == 0 || dist > static_cast<std::size_t>(op - obeg) || len > room) return false;
    copy_match(op, dist, len, room);
    op += len;
    prev = dist;
  }
}

}  // namespace dec

std::optional<std::size_t> decode_lzvn(std::span<const std::uint8_t> src,
                                       std::span<std::uint8_t> dst) {
  if (src.empty()) return std::nullopt;
  const std::uint8_t* ip = src.data();
  std::uint8_t* op = dst.data();
  // Bytes after the end-of-stream opcode are not part of the stream and are ignored.
  if (!dec::lzvn_run(ip, src.data() + src.size(), dst.data(), op, dst.data() + dst.size())) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(op - dst.data());
}

}  // namespace vortle::platform
