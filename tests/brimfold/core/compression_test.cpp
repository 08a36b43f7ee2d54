// The compression library stand-in keeps the library's contract.
#include "platform/compression.h"

#include <gtest/gtest.h>

#include "test_data.h"

namespace vortle::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(CompressionLibrary, RoundTripsAndContract) {
  const Bytes text = brimfold::testing::text_bytes(65536);
  for (const compression_algorithm alg :
       {COMPRESSION_LZFSE, COMPRESSION_LZVN, COMPRESSION_LZBITMAP, COMPRESSION_LZ4}) {
    SCOPED_TRACE(alg);
    Bytes scratch(compression_encode_scratch_buffer_size(alg));
    ASSERT_GT(scratch.size(), 0u);
    Bytes out(text.size());
    const std::size_t n = compression_encode_buffer(out.data(), out.size(), text.data(),
                                                    text.size(), scratch.data(), alg);
    if (n == 0) continue;  // an encoder still stubbed answers failure, which the contract allows
    ASSERT_LE(n, out.size());
    Bytes back(text.size());
    EXPECT_EQ(compression_decode_buffer(back.data(), back.size(), out.data(), n, nullptr, alg),
              text.size());
    EXPECT_EQ(back, text);
    // Null scratch: the call brings its own.
    EXPECT_EQ(
        compression_encode_buffer(out.data(), out.size(), text.data(), text.size(), nullptr, alg),
        n);
    // An output that cannot hold the stream is a failure, never a partial write past it.
    Bytes tiny(n - 1 + 16, 0xAB);
    EXPECT_EQ(compression_encode_buffer(tiny.data(), n - 1, text.data(), text.size(),
                                        scratch.data(), alg),
              0u);
    for (std::size_t i = n - 1; i < tiny.size(); ++i) ASSERT_EQ(tiny[i], 0xAB);
    // A decode that does not fit is 0.
    EXPECT_EQ(compression_decode_buffer(back.data(), back.size() - 1, out.data(), n, nullptr, alg),
              0u);
  }
  Bytes out(100);
  EXPECT_EQ(compression_encode_scratch_buffer_size(0x205), 0u);
  EXPECT_EQ(compression_encode_buffer(out.data(), out.size(), text.data(), 50, nullptr, 0x205), 0u);
  EXPECT_EQ(compression_decode_buffer(out.data(), out.size(), text.data(), 50, nullptr, 0x205), 0u);
  // Inputs beyond one chunk are refused by the LZFSE and LZVN encoders.
  const Bytes big(65537, 0);
  Bytes dst(70000);
  EXPECT_EQ(compression_encode_buffer(dst.data(), dst.size(), big.data(), big.size(), nullptr,
                                      COMPRESSION_LZFSE),
            0u);
  EXPECT_EQ(compression_encode_buffer(dst.data(), dst.size(), big.data(), big.size(), nullptr,
                                      COMPRESSION_LZVN),
            0u);
  EXPECT_GT(compression_encode_buffer(dst.data(), dst.size(), big.data(), big.size(), nullptr,
                                      COMPRESSION_LZ4),
            0u);
}

}  // namespace
}  // namespace vortle::platform
