// Stream decoders of the emulated kernel: one per compression family that a decmpfs chunk or
// compression_decode_buffer can hold. Written from the published stream formats, independent of
// the in-house encoders, so that a misreading in an encoder cannot be mirrored here.
//
// Every decoder takes one complete stream and writes its decoded bytes to dst. It answers the
// decoded length, or nothing when the stream is malformed or truncated, a match reaches before
// the start of the output, or the output would exceed dst. It never reads or writes outside the
// two spans. Plain C++20 (no std::expected) so the fuzz build with clang compiles it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vortle::platform {

using DecodeFn = std::optional<std::size_t> (*)(std::span<const std::uint8_t> src,
                                                std::span<std::uint8_t> dst);

std::optional<std::size_t> decode_zlib(std::span<const std::uint8_t> src,
                                       std::span<std::uint8_t> dst);
std::optional<std::size_t> decode_lz4_framed(std::span<const std::uint8_t> src,
                                             std::span<std::uint8_t> dst);
std::optional<std::size_t> decode_lzvn(std::span<const std::uint8_t> src,
                                       std::span<std::uint8_t> dst);
std::optional<std::size_t> decode_lzfse(std::span<const std::uint8_t> src,
                                        std::span<std::uint8_t> dst);
std::optional<std::size_t> decode_lzbitmap(std::span<const std::uint8_t> src,
                                           std::span<std::uint8_t> dst);

}  // namespace vortle::platform
