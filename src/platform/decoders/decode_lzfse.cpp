#include <array>
#include <cstring>

#include "platform/decoders/dec_copy.h"
#include "platform/decoders/dec_fse.h"
#include "platform/decoders/dec_lzvn.h"
#include "platform/decoders/decoders.h"

namespace vortle::platform {
namespace {

using dec::BackwardBits;
using dec::FseEntry;
using dec::FseValueEntry;
using dec::load_u16;
using dec::load_u32;
using dec::load_u64;

constexpr std::uint32_t magic(const char (&m)[5]) {
  return static_cast<std::uint32_t>(m[0]) | (static_cast<std::uint32_t>(m[1]) << 8) |
         (static_cast<std::uint32_t>(m[2]) << 16) | (static_cast<std::uint32_t>(m[3]) << 24);
}
constexpr std::uint32_t kEndMagic = magic("bvx$");
constexpr std::uint32_t kRawMagic = magic("bvx-");
constexpr std::uint32_t kV1Magic = magic("bvx1");
constexpr std::uint32_t kV2Magic = magic("bvx2");
constexpr std::uint32_t kLzvnMagic = magic("bvxn");

constexpr int kLStates = 64, kLSymbols = 20;
constexpr int kMStates = 64, kMSymbols = 20;
constexpr int kDStates = 256, kDSymbols = 64;
constexpr int kLitStates = 1024, kLitSymbols = 256;
constexpr int kFreqCount = kLSymbols + kMSymbols + kDSymbols + kLitSymbols;  // 360
constexpr std::size_t kMaxLiterals = 40000;                                  // per block

constexpr std::uint8_t kLExtra[kLSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
constexpr std::uint32_t kLBase[kLSymbols] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                             10, 11, 12, 13, 14, 15, 16, 20, 28, 60};
constexpr std::uint8_t kMExtra[kMSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
constexpr std::uint32_t kMBase[kMSymbols] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                             10, 11, 12, 13, 14, 15, 16, 24, 56, 312};

// D symbol s = 4 (e - 2) + r covers the values v with v + 4 in [(4 + r) << (e - 2),
// (5 + r) << (e - 2)): e - 2 extra bits above the base ((4 + r) << (e - 2)) - 4. Symbols 0-3 are
// the values 0-3 (0 is the repeat of the previous distance).
struct DTables {
  std::uint8_t extra[kDSymbols];
  std::uint32_t base[kDSymbols];
};
constexpr DTables make_d_tables() {
  DTables t{};
  for (int s = 0; s < kDSymbols; ++s) {
    const int e2 = s / 4;  // e - 2
    const int r = s % 4;
    t.extra[s] = static_cast<std::uint8_t>(e2);
    t.base[s] = (static_cast<std::uint32_t>(4 + r) << e2) - 4;
  }
  return t;
}
constexpr DTables kD = make_d_tables();
static_assert(kD.base[4] == 4 && kD.base[13] == 36 && kD.base[63] == 229372 && kD.extra[63] == 15);

// A compressed block's header in its version-1 form, whichever form the stream holds.
struct BlockHeader {
  std::uint32_t raw_bytes;
  std::uint32_t literal_count;
  std::uint32_t match_count;
  std::uint32_t literal_payload;
  std::uint32_t lmd_payload;
  int literal_bits;
  std::uint32_t literal_state[4];
  int lmd_bits;
  std::uint32_t l_state, m_state, d_state;
  std::uint16_t freq[kFreqCount];  // L, M, D, literals
};

std::uint64_t field(std::uint64_t v, int offset, int bits) {
  return (v >> offset) & ((std::uint64_t{1} << bits) - 1);
}

// The frequencies of a version-2 header: a variable-length code read least significant bit
// first. Low bits xx0 (2 bits): 0 or 1 from bit 1; xx1 with bit 2 (3 bits): 2 or 3; 011 (5 bits):
// 4 + bits 3-4; 0111 (8 bits): 8 + bits 4-7; 1111 (14 bits): 24 + bits 4-13.
bool read_frequencies(const std::uint8_t* p, const std::uint8_t* end, std::uint16_t* freq) {
  if (p == end) {
    // No tables written: all frequencies 0, usable only by a block with nothing to decode.
    std::memset(freq, 0, sizeof(std::uint16_t) * kFreqCount);
    return true;
  }
  std::uint32_t acc = 0;
  int nbits = 0;
  for (int i = 0; i < kFreqCount; ++i) {
    while (p < end && nbits + 8 <= 32) {
      acc |= static_cast<std::uint32_t>(*p++) << nbits;
      nbits += 8;
    }
    int n;
    std::uint32_t v;
    if ((acc & 1) == 0) {
      n = 2;
      v = (acc >> 1) & 1;
    } else if ((acc & 2) == 0) {
      n = 3;
      v = 2 + ((acc >> 2) & 1);
    } else if ((acc & 4) == 0) {
      n = 5;
      v = 4 + ((acc >> 3) & 3);
    } else if ((acc & 8) == 0) {
      n = 8;
      v = 8 + ((acc >> 4) & 15);
    } else {
      n = 14;
      v = 24 + ((acc >> 4) & 1023);
    }
    if (n > nbits) return false;
    freq[i] = static_cast<std::uint16_t>(v);
    acc >>= n;
    nbits -= n;
  }
  // The code must end in the header's last byte.
  return nbits < 8 && p == end;
}

// Parses the header of a "bvx1" or "bvx2" block at b (avail bytes readable); sets the header
// size. The version-1 header is the fixed record of the published format.
bool read_header(const std::uint8_t* b, std::size_t avail, BlockHeader& h, std::size_t& size) {
  if (load_u32(b) == kV2Magic) {
    if (avail < 32) return false;
    const std::uint64_t v0 = load_u64(b + 8);
    const std::uint64_t v1 = load_u64(b + 16);
    const std::uint64_t v2 = load_u64(b + 24);
    size = field(v2, 0, 32);
    if (size < 32 || size > avail) return false;
    h.raw_bytes = load_u32(b + 4);
    h.literal_count = static_cast<std::uint32_t>(field(v0, 0, 20));
    h.literal_payload = static_cast<std::uint32_t>(field(v0, 20, 20));
    h.match_count = static_cast<std::uint32_t>(field(v0, 40, 20));
    h.literal_bits = static_cast<int>(field(v0, 60, 3)) - 7;
    for (int i = 0; i < 4; ++i) {
      h.literal_state[i] = static_cast<std::uint32_t>(field(v1, 10 * i, 10));
    }
    h.lmd_payload = static_cast<std::uint32_t>(field(v1, 40, 20));
    h.lmd_bits = static_cast<int>(field(v1, 60, 3)) - 7;
    h.l_state = static_cast<std::uint32_t>(field(v2, 32, 10));
    h.m_state = static_cast<std::uint32_t>(field(v2, 42, 10));
    h.d_state = static_cast<std::uint32_t>(field(v2, 52, 10));
    return read_frequencies(b + 32, b + size, h.freq);
  }
  // magic, raw, payload, literal count, match count, literal payload, L/M/D payload (u32 each),
  // literal bits (s32), four literal states (u16), L/M/D bits (s32), L, M, D states (u16), the
  // 360 frequencies (u16), two bytes of padding to the record's 4-byte alignment.
  constexpr std::size_t kV1Size = 772;
  if (avail < kV1Size) return false;
  size = kV1Size;
  h.raw_bytes = load_u32(b + 4);
  h.literal_count = load_u32(b + 12);
  h.match_count = load_u32(b + 16);
  h.literal_payload = load_u32(b + 20);
  h.lmd_payload = load_u32(b + 24);
  h.literal_bits = static_cast<std::int32_t>(load_u32(b + 28));
  for (int i = 0; i < 4; ++i) h.literal_state[i] = load_u16(b + 32 + 2 * i);
  h.lmd_bits = static_cast<std::int32_t>(load_u32(b + 40));
  h.l_state = load_u16(b + 44);
  h.m_state = load_u16(b + 46);
  h.d_state = load_u16(b + 48);
  for (int i = 0; i < kFreqCount; ++i) h.freq[i] = load_u16(b + 50 + 2 * i);
  return true;
}

// Everything one compressed block needs, on the stack of the decode call.
struct BlockWork {
  FseEntry lit_table[kLitStates];
  FseValueEntry l_table[kLStates];
  FseValueEntry m_table[kMStates];
  FseValueEntry d_table[kDStates];
  std::uint8_t literals[kMaxLiterals + 64];
};

// Decodes a compressed block whose header starts at b with avail bytes behind it; writes at
// op, matches may reach back to obeg; sets the block's total size.
bool decode_compressed(const std::uint8_t* b, std::size_t avail, std::uint8_t* obeg,
                       std::uint8_t*& op_ref, std::uint8_t* oend, BlockWork& w,
                       std::size_t& block_size) {
  BlockHeader h;
  std::size_t header_size;
  if (!read_header(b, avail, h, header_size)) return false;
  const std::size_t payload = std::size_t{h.literal_payload} + h.lmd_payload;
  if (payload > avail - header_size) return false;
  block_size = header_size + payload;
  if (h.raw_bytes > static_cast<std::size_t>(oend - op_ref)) return false;
  // Literals beyond the block's bytes (past the padding) could never be used: refusing them
  // early also bounds the work a hostile header can ask for by the room in dst.
  if (h.literal_count > kMaxLiterals || h.literal_count % 4 != 0 ||
      h.literal_count > std::size_t{h.raw_bytes} + 3) {
    return false;
  }
  if (h.lmd_payload < 8) return false;  // the L/M/D stream starts after 8 padding bytes

  // Literals: four interleaved states, literal i decoded with state i mod 4.
  const std::uint8_t* lit_start = b + header_size;
  const std::uint8_t* lit_end = lit_start + h.literal_payload;
  if (h.literal_count != 0) {
    if (!dec::fse_build_symbols(kLitStates, kLitSymbols, h.freq + 104, w.lit_table)) return false;
    std::uint32_t s[4];
    for (int i = 0; i < 4; ++i) {
      s[i] = h.literal_state[i];
      if (s[i] >= kLitStates) return false;
    }
    BackwardBits in;
    if (!in.init(lit_start, lit_end, h.literal_bits)) return false;
    for (std::uint32_t i = 0; i < h.literal_count; i += 4) {
      in.refill();
      w.literals[i + 0] = dec::fse_decode(s[0], w.lit_table, in);
      w.literals[i + 1] = dec::fse_decode(s[1], w.lit_table, in);
      w.literals[i + 2] = dec::fse_decode(s[2], w.lit_table, in);
      w.literals[i + 3] = dec::fse_decode(s[3], w.lit_table, in);
      if (in.overrun()) return false;
    }
    // A sound stream ends exactly at its first bit, back in the encoder's initial states.
    if (!in.exhausted() || (s[0] | s[1] | s[2] | s[3]) != 0) return false;
  } else if (h.literal_payload != 0 || h.literal_bits != 0) {
    return false;
  }
  std::memset(w.literals + h.literal_count, 0, 64);  // wide literal copies read into this slack

  // L/M/D: per entry L literals from the literal buffer, then M bytes from D back; a D of 0
  // repeats the previous entry's distance (none at the start of a block).
  std::uint8_t* op = op_ref;
  std::uint8_t* const block_end = op + h.raw_bytes;
  if (h.match_count != 0) {
    if (!dec::fse_build_values(kLStates, kLSymbols, h.freq, kLExtra, kLBase, w.l_table) ||
        !dec::fse_build_values(kMStates, kMSymbols, h.freq + 20, kMExtra, kMBase, w.m_table) ||
        !dec::fse_build_values(kDStates, kDSymbols, h.freq + 40, kD.extra, kD.base, w.d_table)) {
      return false;
    }
  }
  std::uint32_t ls = h.l_state, ms = h.m_state, ds = h.d_state;
  if (ls >= kLStates || ms >= kMStates || ds >= kDStates) return false;
  BackwardBits in;
  if (!in.init(lit_end + 8, lit_end + h.lmd_payload, h.lmd_bits)) return false;
  const std::uint8_t* lit = w.literals;
  const std::uint8_t* const lit_stop = w.literals + h.literal_count;
  std::size_t prev_d = 0;
  for (std::uint32_t i = 0; i < h.match_count; ++i) {
    in.refill();  // L, M and D take at most 14 + 17 + 23 bits
    const std::size_t l = dec::fse_decode_value(ls, w.l_table, in);
    const std::size_t m = dec::fse_decode_value(ms, w.m_table, in);
    std::size_t d = dec::fse_decode_value(ds, w.d_table, in);
    if (d == 0) d = prev_d;
    prev_d = d;
    const std::size_t room = static_cast<std::size_t>(block_end - op);
    // An entry that yields nothing is never written; refusing it bounds the entries by the
    // block's bytes.
    if (l > static_cast<std::size_t>(lit_stop - lit) || l + m > room || l + m == 0 ||
        in.overrun()) {
      return false;
    }
    // The literal buffer has 64 bytes of slack; wide stores may run past the block's end as
    // long as they stay inside dst, where later bytes overwrite them.
    dec::copy_literals(op, lit, l, 64 + static_cast<std::size_t>(lit_stop - lit),
                       static_cast<std::size_t>(oend - op));
    op += l;
    lit += l;
    if (m != 0) {
      if (d == 0 || d > static_cast<std::size_t>(op - obeg)) return false;
      // Wide copies may run past the block's end as long as they stay inside dst.
      dec::copy_match(op, d, m, static_cast<std::size_t>(oend - op));
      op += m;
    } else if (d > static_cast<std::size_t>(op - obeg)) {
      return false;
    }
  }
  // The block yields exactly its raw bytes, uses every literal but the padding to a multiple
  // of 4, and ends its L/M/D stream exactly, back in the initial states.
  if (op != block_end || lit_stop - lit >= 4 || !in.exhausted() || (ls | ms | ds) != 0) {
    return false;
  }
  op_ref = op;
  return true;
}

}  // namespace

std::optional<std::size_t> decode_lzfse(std::span<const std::uint8_t> src,
                                        std::span<std::uint8_t> dst) {
  const std::uint8_t* ip = src.data();
  const std::uint8_t* const iend = src.data() + src.size();
  std::uint8_t* const obeg = dst.data();
  std::uint8_t* const oend = dst.data() + dst.size();
  std::uint8_t* op = obeg;
  BlockWork work;  // about 50 KB, left uninitialised: each block fills what it reads
  for (;;) {
    const std::size_t avail = static_cast<std::size_t>(iend - ip);
    if (avail < 4) return std::nullopt;
    const std::uint32_t m = load_u32(ip);
    if (m == kEndMagic) {
      // Bytes after the end-of-stream block are not part of the stream.
      return static_cast<std::size_t>(op - obeg);
    }
    if (m == kRawMagic) {
      if (avail < 8) return std::nullopt;
      const std::size_t n = load_u32(ip + 4);
      if (n > avail - 8 || n > static_cast<std::size_t>(oend - op)) return std::nullopt;
      if (n != 0) std::memcpy(op, ip + 8, n);
      op += n;
      ip += 8 + n;
    } else if (m == kLzvnMagic) {
      if (avail < 12) return std::nullopt;
      const std::size_t raw = load_u32(ip + 4);
      const std::size_t payload = load_u32(ip + 8);
      if (payload > avail - 12 || raw > static_cast<std::size_t>(oend - op)) return std::nullopt;
      // The format's decoder refuses a stream that opens with an LZVN block of no bytes.
      if (raw == 0 && op == obeg) return std::nullopt;
      const std::uint8_t* p = ip + 12;
      std::uint8_t* const start = op;
      if (!dec::lzvn_run(p, p + payload, obeg, op, start + raw) ||
          static_cast<std::size_t>(op - start) != raw) {
        return std::nullopt;
      }
      ip += 12 + payload;
    } else if (m == kV1Magic || m == kV2Magic) {
      std::size_t size;
      if (!decode_compressed(ip, avail, obeg, op, oend, work, size)) return std::nullopt;
      ip += size;
    } else {
      return std::nullopt;
    }
  }
}

}  // namespace vortle::platform
