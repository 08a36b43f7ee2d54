#include <immintrin.h>

#include <bit>

#include "platform/decoders/dec_copy.h"
#include "platform/decoders/decoders.h"

namespace vortle::platform {
namespace {

using dec::load_u16;
using dec::load_u24;
using dec::load_u64;

constexpr std::uint8_t kMagic[4] = {0x5A, 0x42, 0x4D, 0x09};  // "ZBM" 0x09
constexpr std::size_t kHeader = 6;
constexpr std::size_t kOffsets = 15;  // header and the three section offsets
constexpr std::size_t kTrailer = 17;
constexpr std::size_t kMaxRaw = 32768;
constexpr std::size_t kMinPeriod = 8;

struct Token {
  std::uint8_t bitmap;
  std::uint8_t n;  // period bytes that follow in the periods section: 0, 1 or 2
};

// Reads the 4-bit row codes, expanding the run escape (15) into repeats of the code before it.
class CodeReader {
 public:
  CodeReader(const std::uint8_t* p, std::size_t bytes) : p_(p), nibbles_(bytes * 2) {}

  // Next row's code, or -1 when the section ends early or an escape has no code before it.
  int next() {
    if (repeat_ == 0) {
      const int c = nibble();
      if (c < 15) {
        code_ = c;
        return c;
      }
      if (c < 0 || code_ < 0) return -1;
      std::size_t rows = 3;
      for (;;) {
        const int k = nibble();
        if (k < 0) return -1;
        rows += static_cast<std::size_t>(k);
        if (k < 15) break;
      }
      repeat_ = rows;
    }
    --repeat_;
    return code_;
  }
  // Rows still owed by the last escape: a run longer than the block is malformed.
  std::size_t pending() const { return repeat_; }
  std::size_t bytes_used() const { return (k_ + 1) / 2; }

 private:
  int nibble() {
    if (k_ >= nibbles_) return -1;
    const std::uint8_t b = p_[k_ / 2];
    const int v = (k_ & 1) ? (b >> 4) : (b & 15);
    ++k_;
    return v;
  }

  const std::uint8_t* p_;
  std::size_t nibbles_;
  std::size_t k_ = 0;
  int code_ = -1;
  std::size_t repeat_ = 0;
};

// Decodes one compressed block of `size` bytes at b into op (raw bytes, already checked to fit).
// obeg is the start of the stream's output: copies may reach into earlier blocks, never before.
bool decode_block(const std::uint8_t* b, std::size_t size, std::size_t raw, std::uint8_t* obeg,
                  std::uint8_t* op) {
  if (size < kOffsets + kTrailer) return false;
  const std::size_t periods_at = load_u24(b + 6);
  const std::size_t bitmaps_at = load_u24(b + 9);
  const std::size_t codes_at = load_u24(b + 12);
  const std::size_t trailer_at = size - kTrailer;
  if (periods_at < kOffsets || bitmaps_at < periods_at || codes_at < bitmaps_at ||
      trailer_at < codes_at) {
    return false;
  }

  Token table[15];
  for (int k = 0; k < 12; ++k) {
    const std::size_t bit = static_cast<std::size_t>(k) * 10;
    const std::size_t v = (load_u16(b + trailer_at + bit / 8) >> (bit % 8)) & 0x3FF;
    table[3 + k] = {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
  }

  const std::uint8_t* lit = b + kOffsets;
  const std::uint8_t* const lit_end = b + periods_at;
  const std::uint8_t* per = lit_end;
  const std::uint8_t* const per_end = b + bitmaps_at;
  const std::uint8_t* bm = per_end;
  const std::uint8_t* const bm_end = b + codes_at;
  CodeReader codes(bm_end, trailer_at - codes_at);

  std::size_t period = kMinPeriod;
  const std::size_t rows = (raw + 7) / 8;
  for (std::size_t r = 0; r < rows; ++r) {
    const int code = codes.next();
    if (code < 0) return false;
    Token t;
    if (code < 3) {
      if (bm == bm_end) return false;
      t = {*bm++, static_cast<std::uint8_t>(code)};
    } else {
      t = table[code];
    }
    if (t.n == 1) {
      if (per == per_end) return false;
      period = *per++;
    } else if (t.n == 2) {
      if (per_end - per < 2) return false;
      period = load_u16(per);
      per += 2;
    } else if (t.n != 0) {
      return false;
    }
    if (period < kMinPeriod) return false;

    const std::size_t len = (r + 1 < rows || raw % 8 == 0) ? 8 : raw % 8;
    const unsigned live = (1u << len) - 1;
    const unsigned bits = t.bitmap & live;
    const std::size_t nlit = static_cast<std::size_t>(std::popcount(bits));
    if (static_cast<std::size_t>(lit_end - lit) < nlit) return false;
    const std::size_t pos = static_cast<std::size_t>(op - obeg);
    // A row whose period reaches before the start of the stream must be all literals, even
    // where some of its later bytes would find something to copy: the format allows no more.
    if (bits != live && pos < period) return false;
    if (len == 8 && pos >= period) {
      // Whole row: blend the 8 bytes one period back with the literals spread to their places.
      // The literal load stays inside the block: the trailer follows the literals section.
      const std::uint64_t mask = _pdep_u64(bits, 0x0101010101010101ull) * 0xFF;
      std::uint64_t v;
      if (bits == 0xFF) {
        v = load_u64(lit);
      } else {
        const std::uint64_t back = load_u64(op - period);
        v = bits == 0 ? back : (back & ~mask) | _pdep_u64(load_u64(lit), mask);
      }
      std::memcpy(op, &v, 8);
      op += 8;
      lit += nlit;
      continue;
    }
    for (std::size_t j = 0; j < len; ++j) {
      op[j] = (bits >> j) & 1
                  ? *lit++
                  : op[static_cast<std::ptrdiff_t>(j) - static_cast<std::ptrdiff_t>(period)];
    }
    op += len;
  }
  // Every section must be used up exactly, and no run may reach past the last row.
  return codes.pending() == 0 && lit == lit_end && per == per_end && bm == bm_end &&
         codes.bytes_used() == trailer_at - codes_at;
}

}  // namespace

std::optional<std::size_t> decode_lzbitmap(std::span<const std::uint8_t> src,
                                           std::span<std::uint8_t> dst) {
  if (src.size() < 4 || std::memcmp(src.data(), kMagic, 4) != 0) return std::nullopt;
  const std::uint8_t* const sbeg = src.data();
  const std::size_t ssize = src.size();
  std::size_t at = 4;
  std::size_t out = 0;
  for (;;) {
    if (ssize - at < kHeader) return std::nullopt;
    const std::size_t size = load_u24(sbeg + at);
    const std::size_t raw = load_u24(sbeg + at + 3);
    if (raw == 0) {
      // The end block; nothing may follow it.
      if (size != kHeader || at + kHeader != ssize) return std::nullopt;
      return out;
    }
    if (raw > kMaxRaw || size < kHeader || size > ssize - at || size > raw + kHeader ||
        raw > dst.size() - out) {
      return std::nullopt;
    }
    if (size == raw + kHeader) {
      std::memcpy(dst.data() + out, sbeg + at + kHeader, raw);
    } else if (!decode_block(sbeg + at, size, raw, dst.data(), dst.data() + out)) {
      return std::nullopt;
    }
    out += raw;
    at += size;
  }
}

}  // namespace vortle::platform
