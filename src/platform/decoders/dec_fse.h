// Finite-state-entropy decoding for LZFSE blocks: the backward bit reader and the decoding tables
// built from a block's normalised frequencies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/decoders/dec_copy.h"

namespace vortle::platform::dec {

// Reads a bit stream backwards: the encoder wrote it least significant bit first, front to back,
// and the decoder takes the most recently written bits first. The stream is [start, end) with
// `final_bits` (-7..0) unused high bits in its last byte. Eight bytes before `start` must be
// readable (the block header or the padding before the L/M/D stream lies there) so that refills
// can load whole words; bits never come from before `start`.
class BackwardBits {
 public:
  // False when the final bits are out of range or the unused bits are not zero.
  bool init(const std::uint8_t* start, const std::uint8_t* end, int final_bits) {
    start_ = start;
    p_ = end;
    acc_ = 0;
    n_ = 0;
    over_ = false;
    if (final_bits > 0 || final_bits < -7) return false;
    if (start == end) return final_bits == 0;
    refill();
    n_ += final_bits;
    return (acc_ >> n_) == 0;
  }

  // Brings the reader to at least 56 bits where the stream still has them.
  void refill() {
    if (p_ - start_ >= 7) {
      const int nb = (63 - n_) >> 3;
      if (nb != 0) {
        const std::uint64_t v = load_u64(p_ - 8);
        p_ -= nb;
        acc_ = (acc_ << (8 * nb)) | (v >> (64 - 8 * nb));
        n_ += 8 * nb;
      }
      return;
    }
    while (n_ <= 55 && p_ > start_) {
      acc_ = (acc_ << 8) | *--p_;
      n_ += 8;
    }
  }

  // The next k bits (k <= 32, refilled before). Asking for bits beyond the stream's start
  // yields zeros and marks the stream as overrun.
  std::uint32_t pull(int k) {
    if (k > n_) {
      over_ = true;
      n_ = 0;
      acc_ = 0;
      return 0;
    }
    n_ -= k;
    const std::uint64_t r = acc_ >> n_;
    acc_ &= (std::uint64_t{1} << n_) - 1;
    return static_cast<std::uint32_t>(r);
  }

  // Bits were asked for beyond the stream's start.
  bool overrun() const { return over_; }

  // Every bit of the stream was used, none more.
  bool exhausted() const { return !over_ && n_ == 0 && p_ == start_; }

 private:
  const std::uint8_t* start_ = nullptr;
  const std::uint8_t* p_ = nullptr;
  std::uint64_t acc_ = 0;
  int n_ = 0;
  bool over_ = false;
};

// One state of a symbol table: the symbol, the bits to read and the base of the next state.
struct FseEntry {
  std::uint8_t bits;
  std::uint8_t symbol;
  std::uint16_t delta;
};

// One state of a value table (L, M, D): the state bits and the value's extra bits are read as
// one field, the state bits above the extra bits.
struct FseValueEntry {
  std::uint8_t total_bits;
  std::uint8_t value_bits;
  std::uint16_t delta;
  std::uint32_t base;
};

// Fills nstates entries from the frequencies; false unless they add up to exactly nstates.
// Symbol s owns freq[s] consecutive states; state j of a symbol with frequency f reads k bits
// (k the shift with nstates <= f << k < 2 nstates) for its first (2 nstates >> k) - f states and
// k - 1 bits for the rest, which inverts the encoder's state transitions.
template <class Emit>
bool fse_build(int nstates, int nsymbols, const std::uint16_t* freq, Emit emit) {
  int sum = 0;
  for (int s = 0; s < nsymbols; ++s) {
    sum += freq[s];
    if (sum > nstates) return false;
  }
  if (sum != nstates) return false;
  int at = 0;
  for (int s = 0; s < nsymbols; ++s) {
    const int f = freq[s];
    if (f == 0) continue;
    int k = 0;
    while ((f << k) < nstates) ++k;
    const int j0 = ((2 * nstates) >> k) - f;
    for (int j = 0; j < f; ++j, ++at) {
      if (j < j0) {
        emit(at, s, k, ((f + j) << k) - nstates);
      } else {
        emit(at, s, k - 1, (j - j0) << (k - 1));
      }
    }
  }
  return true;
}

inline bool fse_build_symbols(int nstates, int nsymbols, const std::uint16_t* freq,
                              FseEntry* table) {
  return fse_build(nstates, nsymbols, freq, [table](int at, int s, int k, int delta) {
    table[at] = {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(s),
                 static_cast<std::uint16_t>(delta)};
  });
}

inline bool fse_build_values(int nstates, int nsymbols, const std::uint16_t* freq,
                             const std::uint8_t* extra_bits, const std::uint32_t* base,
                             FseValueEntry* table) {
  return fse_build(nstates, nsymbols, freq, [=](int at, int s, int k, int delta) {
    table[at] = {static_cast<std::uint8_t>(k + extra_bits[s]), extra_bits[s],
                 static_cast<std::uint16_t>(delta), base[s]};
  });
}

inline std::uint8_t fse_decode(std::uint32_t& state, const FseEntry* table, BackwardBits& in) {
  const FseEntry e = table[state];
  state = e.delta + in.pull(e.bits);
  return e.symbol;
}

inline std::uint32_t fse_decode_value(std::uint32_t& state, const FseValueEntry* table,
                                      BackwardBits& in) {
  const FseValueEntry e = table[state];
  const std::uint32_t v = in.pull(e.total_bits);
  state = e.delta + (v >> e.value_bits);
  return e.base + (v & ((1u << e.value_bits) - 1));
}

}  // namespace vortle::platform::dec
