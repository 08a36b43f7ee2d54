#pragma once
// The checks every decoder test makes of a stream whose decoded bytes are known.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vortle::platform::decode_checks {

using Bytes = std::vector<std::uint8_t>;
using DecodeFn = std::optional<std::size_t> (*)(std::span<const std::uint8_t>,
                                                std::span<std::uint8_t>);

// Decodes into a buffer with `slack` spare bytes prefilled with `fill`, then into one of exactly
// the decoded size: the tail of that output leaves no room for wide copies.
inline void expect_decodes(DecodeFn decode, const Bytes& stream, const Bytes& out,
                           std::size_t slack, std::uint8_t fill) {
  Bytes dst(out.size() + slack, fill);
  auto r = decode(stream, dst);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(*r, out.size());
  dst.resize(*r);
  EXPECT_EQ(dst, out);
  Bytes exact(out.size());
  ASSERT_EQ(decode(stream, exact), std::optional<std::size_t>(out.size()));
  EXPECT_EQ(exact, out);
}

// No proper prefix of the stream decodes, even with room to spare.
inline void expect_prefixes_rejected(DecodeFn decode, const Bytes& stream, std::size_t room) {
  for (std::size_t n = 0; n < stream.size(); ++n) {
    const Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n));
    Bytes dst(room);
    EXPECT_EQ(decode(prefix, dst), std::nullopt) << "prefix " << n;
  }
}

// The stream does not decode into any output smaller than its `decoded` bytes.
inline void expect_small_outputs_rejected(DecodeFn decode, const Bytes& stream,
                                          std::size_t decoded) {
  for (std::size_t n = 0; n < decoded; ++n) {
    Bytes dst(n);
    EXPECT_EQ(decode(stream, dst), std::nullopt) << "dst " << n;
  }
}

}  // namespace vortle::platform::decode_checks
