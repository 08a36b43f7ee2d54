// SipHash-1-3 with a 64-bit output, fed incrementally. Used for the metadata fingerprint, which
// must stay stable across runs and builds: the key is fixed by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vortle::brimfold {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::span<const std::uint8_t> bytes);
  void write(const void* data, std::size_t len) {
    write(std::span(static_cast<const std::uint8_t*>(data), len));
  }
  // The number as 8 little-endian bytes.
  void write_u64(std::uint64_t v);
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian
  std::size_t ntail_ = 0;     // how many bytes of tail_ are pending
  std::uint64_t length_ = 0;  // total bytes fed

  void compress(std::uint64_t m);
};

}  // namespace vortle::brimfold
