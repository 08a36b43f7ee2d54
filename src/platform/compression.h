// The operating system's compression library, emulated: the four stream formats that decmpfs
// holds, encoded by the in-house encoders at their default levels (LZ4 through the framed LZ4
// encoder over liblz4) and decoded by the emulated kernel's decoders.
//
// Library contract kept: the functions answer the written size and 0 for every failure (also an
// output that does not fit), and allocate nothing when given scratch of the size the scratch
// query answers. With null scratch they allocate and free their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vortle::platform {

using compression_algorithm = std::uint32_t;

inline constexpr compression_algorithm COMPRESSION_LZ4 = 0x100;
inline constexpr compression_algorithm COMPRESSION_LZBITMAP = 0x702;
inline constexpr compression_algorithm COMPRESSION_LZFSE = 0x801;
inline constexpr compression_algorithm COMPRESSION_LZVN = 0x900;

// Scratch bytes compression_encode_buffer needs for `algorithm`; 0 for an unknown one.
std::size_t compression_encode_scratch_buffer_size(compression_algorithm algorithm);

// Encodes src into dst (at most dst_size bytes). LZFSE and LZVN take inputs of at most 65536
// bytes, as every decmpfs chunk is.
std::size_t compression_encode_buffer(std::uint8_t* dst, std::size_t dst_size,
                                      const std::uint8_t* src, std::size_t src_size, void* scratch,
                                      compression_algorithm algorithm);

// Decoding needs no scratch.
std::size_t compression_decode_scratch_buffer_size(compression_algorithm algorithm);

// Decodes one complete stream into dst; 0 when the stream is malformed or does not fit.
std::size_t compression_decode_buffer(std::uint8_t* dst, std::size_t dst_size,
                                      const std::uint8_t* src, std::size_t src_size, void* scratch,
                                      compression_algorithm algorithm);

}  // namespace vortle::platform
