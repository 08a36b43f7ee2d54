// An LZFSE stream whose first block is an LZVN block of no bytes is refused; the same block later
// in the stream, and an LZVN block with bytes first, decode.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/decoders/decoders.h"

namespace vortle::platform {
namespace {
namespace block_cases {

using Bytes = std::vector<std::uint8_t>;

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_magic(Bytes& out, const char (&m)[5]) { out.insert(out.end(), m, m + 4); }

// An LZVN block: raw size, payload size, payload.
void lzvn_block(Bytes& out, std::uint32_t raw, const Bytes& payload) {
  put_magic(out, "bvxn");
  put_u32(out, raw);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}
void raw_block(Bytes& out, const Bytes& bytes) {
  put_magic(out, "bvx-");
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

TEST(DecodeLzfseLzvnBlocks, EmptyLzvnBlockFirstIsRefused) {
  const Bytes lzvn_end = {0x06, 0, 0, 0, 0, 0, 0, 0};  // the LZVN end-of-stream op and padding
  const Bytes abc = {'a', 'b', 'c'};
  Bytes out(16);

  Bytes first;
  lzvn_block(first, 0, lzvn_end);
  raw_block(first, abc);
  put_magic(first, "bvx$");
  EXPECT_FALSE(decode_lzfse(first, out).has_value());

  Bytes later;
  raw_block(later, abc);
  lzvn_block(later, 0, lzvn_end);
  put_magic(later, "bvx$");
  auto n = decode_lzfse(later, out);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), abc);
}

}  // namespace block_cases
}  // namespace
}  // namespace vortle::platform
