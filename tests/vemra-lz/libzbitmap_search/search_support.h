// Common to the LZBITMAP search-strategy tests: inputs, an encoder with a reused scratch
// area, decoder round trips, corpus sampling and a reader that lists the rows of a stream.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/decoders/decoders.h"
#include "vemra-lz/libzbitmap/lzbitmap.h"
#include "vemra-lz/libzbitmap/test_data.h"

namespace zbm_test {

inline std::vector<std::uint8_t> periodic(std::size_t n, std::size_t period, std::uint32_t seed) {
  const auto pattern = random_bytes(period, seed);
  std::vector<std::uint8_t> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = pattern[k % period];
  return v;
}

using ::mixed_bytes;
using ::random_bytes;

// Returned by value, so a test can start from a level and change single fields, such as passes or
// candidates, before encoding.
inline vemralzbitmap_params level_params(int level) {
  vemralzbitmap_params p;
  vemralzbitmap_params_for_level(level, &p);
  return p;
}

// One scratch area reused across encodes, as the codec dispatcher keeps one per thread.
struct Encoder {
  // Left public because a test reads the encoder's final state straight out of it after an encode.
  // Another encode overwrites that state, and growth may move it.
  std::vector<std::uint64_t> words;
  std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& in,
                                   const vemralzbitmap_params& p) {
    const std::uint64_t need = vemralzbitmap_scratch_size(&p);
    if (words.size() * 8 < need) words.resize((need + 7) / 8);
    std::vector<std::uint8_t> out(vemralzbitmap_encode_bound(in.size()));
    const std::uint64_t n = vemralzbitmap_encode_buffer_advanced(
        out.data(), out.size(), in.data(), in.size(), words.data(), words.size() * 8, &p);
    out.resize(n);
    return out;
  }
  std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& in, int level) {
    return encode(in, level_params(level));
  }
};

// Encodes and decodes; answers the stream (empty after a failure, which is reported).
inline std::vector<std::uint8_t> round_trip(Encoder& enc, const std::vector<std::uint8_t>& in,
                                            const vemralzbitmap_params& p,
                                            const std::string& what) {
  // The checks are EXPECT with explicit returns because ASSERT can only be used in functions
  // returning void. Callers therefore have to look at HasFailure themselves.
  auto stream = enc.encode(in, p);
  EXPECT_FALSE(stream.empty()) << what;
  if (stream.empty()) return stream;
  EXPECT_LE(stream.size(), vemralzbitmap_encode_bound(in.size())) << what;
  std::vector<std::uint8_t> back(in.size() + 64);
  const auto n = vortle::platform::decode_lzbitmap(stream, back);
  EXPECT_TRUE(n.has_value()) << what << " size " << in.size();
  if (!n.has_value()) return {};
  // Cutting to the decoded length first makes a wrong length fail the comparison as well as wrong
  // bytes.
  back.resize(*n);
  EXPECT_TRUE(back == in) << what << " size " << in.size();
  if (back != in) return {};
  return stream;
}

// A reproducible sample of 64 KiB chunks of the shared corpus (empty when it is absent).
inline std::vector<std::vector<std::uint8_t>> corpus_chunks(std::size_t want, std::uint32_t seed) {
  const std::filesystem::path root = "/var/tmp/vortle-corpus/files";
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return {};
  std::vector<std::filesystem::path> files;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && it->file_size(ec) > 0) files.push_back(it->path());
  }
  // The picks are indexes into this list, so its order must not depend on how the file system
  // lists entries.
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::uint8_t>> chunks;
  if (files.empty()) return chunks;
  std::mt19937 rng(seed);
  for (std::size_t tries = 0; chunks.size() < want && tries < want * 4; ++tries) {
    const auto& f = files[rng() % files.size()];
    const auto size = std::filesystem::file_size(f, ec);
    std::ifstream is(f, std::ios::binary);
    if (ec || !is) continue;
    // Chunk starts are multiples of 65536, and the rounding up includes a partial last chunk. A
    // file of 65537 bytes can thus give a chunk of 1 byte.
    const std::uint64_t at = (rng() % ((size + 65535) / 65536)) * 65536;
    std::vector<std::uint8_t> chunk(std::min<std::uint64_t>(65536, size - at));
    is.seekg(static_cast<std::streamoff>(at));
    is.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    if (is.gcount() != static_cast<std::streamsize>(chunk.size())) continue;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// The rows of a stream as written: per block whether it is stored, and per row of a compressed
// block its bitmap, n and period.
struct Row {
  // A set bit marks a literal byte. n is the number of period bytes the row itself brings, and
  // period is the one in force after reading them, so it is filled in even when n is 0.
  std::uint32_t bitmap;
  std::uint32_t n;
  std::uint32_t period;
};
struct Block {
  // For a stored block period_bytes stays 0 and rows stays empty; only raw is meaningful.
  bool stored;
  std::uint32_t raw;
  std::uint32_t period_bytes;
  std::vector<Row> rows;
};

// Lowest byte first: 06 80 00 gives 0x8006 = 32774, the size of a full stored block with its
// header.
inline std::uint32_t u24(const std::uint8_t* p) {
  return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16;
}

inline std::vector<Block> read_blocks(const std::vector<std::uint8_t>& s) {
  std::vector<Block> blocks;
  // Blocks start after the 4 leading bytes and follow each other by their size field, up to one
  // with a raw size of 0. An empty stream, as round_trip returns on failure, yields no blocks.
  std::size_t at = 4;
  while (at + 6 <= s.size()) {
    const std::uint8_t* b = s.data() + at;
    const std::uint32_t size = u24(b);
    const std::uint32_t raw = u24(b + 3);
    if (raw == 0) break;
    Block blk{size == raw + 6, raw, 0, {}};
    if (!blk.stored) {
      // These offsets count from the start of the block. The period bytes end where the bitmaps
      // begin, so the difference is their number.
      const std::uint32_t periods = u24(b + 6);
      const std::uint32_t bitmaps = u24(b + 9);
      const std::uint32_t codes = u24(b + 12);
      blk.period_bytes = bitmaps - periods;
      std::uint32_t entries[12];
      // The table is twelve 10-bit entries, 15 bytes, packed from the lowest bit up. An entry
      // starts at an even bit offset of at most 6, so two bytes always cover it: entry 1 starts at
      // bit 10 and is taken from bytes 1 and 2, shifted by 2.
      const std::uint8_t* tr = b + size - 17;
      for (std::uint32_t k = 0; k < 12; ++k) {
        const std::uint32_t bit = 10 * k;
        entries[k] = ((tr[bit / 8] | tr[bit / 8 + 1] << 8) >> (bit % 8)) & 0x3FF;
      }
      std::uint32_t nib = 0;
      const auto next_nibble = [&] {
        const std::uint8_t byte = b[codes + nib / 2];
        const std::uint32_t v = nib % 2 == 0 ? byte & 15 : byte >> 4;
        ++nib;
        return v;
      };
      std::uint32_t pcur = periods;
      std::uint32_t bcur = bitmaps;
      // Each block starts again from period 8; nothing carries over from the block before.
      std::uint32_t period = 8;
      const std::uint32_t rows = (raw + 7) / 8;
      std::vector<std::uint32_t> row_codes;
      while (row_codes.size() < rows) {
        const std::uint32_t x = next_nibble();
        row_codes.push_back(x);
        // After the last row no escape is looked for, since the next nibble would no longer belong
        // to the codes.
        if (row_codes.size() >= rows) break;
        // A run escape may follow.
        const std::uint32_t save = nib;
        if (next_nibble() == 15) {
          // An escape stands for 3 more rows plus the counts that follow, and a count of 15 means
          // another follows. Nibbles 5, 15, 15, 2 give 1 + 3 + 15 + 2 = 21 rows of code 5.
          for (int k = 0; k < 3; ++k) row_codes.push_back(x);
          for (;;) {
            const std::uint32_t c = next_nibble();
            for (std::uint32_t k = 0; k < c; ++k) row_codes.push_back(x);
            if (c < 15) break;
          }
        } else {
          // The nibble was no escape but the code of the next row, so it is put back.
          nib = save;
        }
      }
      for (std::uint32_t r = 0; r < rows; ++r) {
        // Codes 0 to 2 are n itself, with the bitmap taken from the bitmap bytes. Codes 3 to 14
        // select a table entry, bitmap in the low 8 bits and n above: 0x1FF is bitmap 0xFF with n
        // = 1.
        const std::uint32_t code = row_codes[r];
        std::uint32_t bitmap;
        std::uint32_t n;
        if (code < 3) {
          n = code;
          bitmap = b[bcur++];
        } else {
          bitmap = entries[code - 3] & 0xFF;
          n = entries[code - 3] >> 8;
        }
        // With n = 0 the period of the row before stays in force. Two-byte periods have the low
        // byte first: 2C 01 is 300.
        if (n == 1) period = b[pcur++];
        if (n == 2) {
          period = b[pcur] | b[pcur + 1] << 8;
          pcur += 2;
        }
        blk.rows.push_back(Row{bitmap, n, period});
      }
    }
    blocks.push_back(std::move(blk));
    at += size;
  }
  return blocks;
}

}  // namespace zbm_test
