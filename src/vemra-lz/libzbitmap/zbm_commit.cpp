// Block commit: literals, the twelve coded tokens, periods, bitmaps, code nibbles and trailer.
#include "vemra-lz/libzbitmap/zbm_commit.h"

#include <immintrin.h>

#include <cstring>

namespace {

void put_u24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
}

}  // namespace

std::int32_t zbm_write_literals(zbm_state* s, const std::uint8_t* block, std::int32_t literals) {
  if (literals < 0) {
    literals = 0;
    for (std::int32_t i = 0; i < s->row_count; ++i) {
      literals += __builtin_popcount(s->row_tokens[i].bitmap);
    }
  }
  if (s->dst_limit - s->dst < literals) return kZbmStore;
  std::uint8_t* out = s->dst;
  const std::uint8_t* row = block;
  const std::uint8_t* const end = block + s->block_raw;
  const std::int32_t rows = s->row_count;
  // Full rows while 8 bytes of room remain past the literals still to come: gather a row's
  // literal bytes with one parallel extract and store them 8 bytes at a time.
  std::int32_t i = 0;
  std::uint8_t* const fast_end = s->dst_limit - 8;
  const std::int32_t full_rows = static_cast<std::int32_t>(s->block_raw / 8);
  const std::int32_t fast_rows = rows < full_rows ? rows : full_rows;
  // A row adds at most 8 bytes, so the room check is needed only once per batch of rows.
  while (i < fast_rows && out <= fast_end) {
    const std::int64_t room_rows = (fast_end - out) / 8 + 1;
    const std::int32_t stop =
        fast_rows - i < room_rows ? fast_rows : i + static_cast<std::int32_t>(room_rows);
    for (; i < stop; ++i, row += 8) {
      const std::uint32_t bitmap = s->row_tokens[i].bitmap;
      std::uint64_t bytes;
      std::memcpy(&bytes, row, 8);
      const std::uint64_t mask = _pdep_u64(bitmap, 0x0101010101010101ull) * 0xFF;
      const std::uint64_t packed = _pext_u64(bytes, mask);
      std::memcpy(out, &packed, 8);
      out += __builtin_popcount(bitmap);
    }
  }
  for (; i < rows; ++i, row += 8) {
    std::uint32_t bitmap = s->row_tokens[i].bitmap;
    while (bitmap != 0) {
      const std::uint32_t j = static_cast<std::uint32_t>(__builtin_ctz(bitmap));
      if (row + j >= end) break;
      *out++ = row[j];
      bitmap &= bitmap - 1;
    }
  }
  s->src = end;
  s->block_pos = s->block_raw;
  s->dst = out;
  s->block_size += static_cast<std::uint32_t>(literals);
  return kZbmOk;
}

void zbm_select_top_tokens(zbm_state* s) {
  std::uint32_t top[12] = {};
  std::uint32_t counts[12] = {};
  for (std::uint32_t t = 0; t < 1024; ++t) {
    if (t % 16 == 0) {
      // Most tokens never occur: skip sixteen zero counts at once.
      const __m256i group =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s->token_counts + t));
      if (_mm256_testz_si256(group, group)) {
        t += 15;
        continue;
      }
    }
    const std::uint32_t c = s->token_counts[t];
    if (c == 0 || c <= counts[11]) continue;
    std::uint32_t k = 0;
    while (counts[k] >= c) ++k;
    for (std::uint32_t m = 11; m > k; --m) {
      top[m] = top[m - 1];
      counts[m] = counts[m - 1];
    }
    top[k] = t;
    counts[k] = c;
  }
  for (std::uint32_t k = 0; k < 12; ++k) {
    if (counts[k] != 0) {
      s->top_tokens[k] =
          zbm_token{static_cast<std::uint8_t>(top[k] >> 2), static_cast<std::uint8_t>(top[k] & 3)};
      s->token_counts[top[k]] = 0;
    } else {
      s->top_tokens[k] = zbm_token{0, 0};
    }
  }
}

void zbm_build_code_map(zbm_state* s) {
  for (std::uint32_t i = 0; i < 1024; ++i) s->code_map[i] = static_cast<std::uint8_t>(i >> 8);
  for (std::int32_t k = 11; k >= 0; --k) {
    const zbm_token t = s->top_tokens[k];
    s->code_map[t.bitmap + 256u * t.n] = static_cast<std::uint8_t>(3 + k);
  }
}

std::int32_t zbm_write_codes(zbm_state* s) {
  const std::uint8_t* codes = s->row_codes;
  const std::int32_t rows = s->row_count;
  // Nibbles are packed into a local buffer first (4096 rows take at most 2048 bytes), so the
  // room check sees the exact size.
  std::uint8_t packed[kZbmRowsMax / 2 + 8];
  std::uint64_t acc = 0;  // pending nibbles, lowest first
  std::uint32_t held = 0;
  std::uint32_t bytes = 0;
  const auto put = [&](std::uint64_t nibble) {
    acc |= nibble << (4 * held);
    if (++held == 16) {
      std::memcpy(packed + bytes, &acc, 8);
      bytes += 8;
      acc = 0;
      held = 0;
    }
  };
  // Up to 16 nibbles of w, lowest first.
  const auto put_nibbles = [&](std::uint64_t w, std::uint32_t n) {
    if (n == 0) return;
    if (n < 16) w &= (std::uint64_t{1} << (4 * n)) - 1;
    acc |= w << (4 * held);
    held += n;
    if (held >= 16) {
      std::memcpy(packed + bytes, &acc, 8);
      bytes += 8;
      held -= 16;
      const std::uint32_t used = 4 * (n - held);
      acc = used == 64 ? 0 : w >> used;
    }
  };
  // The first n (at most 32) codes at `at` as they are.
  const auto put_codes = [&](const std::uint8_t* at, std::uint32_t n) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i pairs = _mm256_maddubs_epi16(c, _mm256_set1_epi16(0x1001));
    const __m128i bytes16 =
        _mm_packus_epi16(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
    put_nibbles(static_cast<std::uint64_t>(_mm_cvtsi128_si64(bytes16)), n < 16 ? n : 16);
    if (n > 16) put_nibbles(static_cast<std::uint64_t>(_mm_extract_epi64(bytes16, 1)), n - 16);
  };
  // Bit k: codes k .. k + 3 are equal, that is a run of four or more begins at k or before.
  const auto long_run_starts = [&](const std::uint8_t* at) {
    const auto v = [&](int k) {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k));
    };
    const __m256i v0 = v(0);
    const __m256i v1 = v(1);
    const __m256i v2 = v(2);
    const __m256i v3 = v(3);
    const __m256i four =
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(v0, v1), _mm256_cmpeq_epi8(v1, v2)),
                         _mm256_cmpeq_epi8(v2, v3));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(four));
  };
  std::int32_t i = 0;
  while (i < rows) {
    // Codes before the first run of four or more in the next 32 go out as they are, 32 at a
    // time when there is none (the test reads three codes further, so a run that crosses the
    // end of the 32 is seen too). What is left at i is then a run to write by the rule below.
    if (i + 35 <= rows) {
      const std::uint32_t starts = long_run_starts(codes + i);
      const std::uint32_t plain =
          starts == 0 ? 32 : static_cast<std::uint32_t>(__builtin_ctz(starts));
      put_codes(codes + i, plain);
      i += static_cast<std::int32_t>(plain);
      if (plain == 32) continue;
    }
    const std::uint8_t code = codes[i];
    std::int32_t j = i + 1;
    while (j < rows && codes[j] == code) ++j;
    const std::uint32_t len = static_cast<std::uint32_t>(j - i);
    if (len <= 3) {
      for (std::uint32_t m = 0; m < len; ++m) put(code);
    } else {
      put(code);
      put(15);
      for (std::uint32_t m = 0; m < (len - 4) / 15; ++m) put(15);
      put((len - 4) % 15);
    }
    i = j;
  }
  std::memcpy(packed + bytes, &acc, 8);
  const std::uint32_t total = bytes + (held + 1) / 2;
  if (s->dst_limit - s->dst < static_cast<std::ptrdiff_t>(total)) return kZbmStore;
  std::memcpy(s->dst, packed, total);
  s->dst += total;
  s->block_size += total;
  return kZbmOk;
}

std::int32_t zbm_write_trailer(zbm_state* s) {
  if (s->dst_limit - s->dst < 17) return kZbmStore;
  std::uint8_t* out = s->dst;
  std::memset(out, 0, 17);
  for (std::uint32_t k = 0; k < 12; ++k) {
    const std::uint32_t entry =
        s->top_tokens[k].bitmap | static_cast<std::uint32_t>(s->top_tokens[k].n) << 8;
    const std::uint32_t bit = 10 * k;
    // An entry spans two bytes of the little-endian bit string.
    const std::uint32_t shifted = entry << (bit & 7);
    out[bit >> 3] = static_cast<std::uint8_t>(out[bit >> 3] | shifted);
    out[(bit >> 3) + 1] = static_cast<std::uint8_t>(out[(bit >> 3) + 1] | shifted >> 8);
  }
  s->dst += 17;
  s->block_size += 17;
  return kZbmOk;
}

std::int32_t zbm_commit_block(zbm_state* s, std::uint8_t* block_start) {
  zbm_select_top_tokens(s);
  zbm_build_code_map(s);
  const std::int32_t rows = s->row_count;
  std::uint32_t period_bytes = 0;
  std::uint32_t bitmap_bytes = 0;
  std::uint8_t* out = s->dst;
  if (s->dst_limit - s->dst >= 3 * static_cast<std::ptrdiff_t>(rows) + 2) {
    // Room for any outcome: one pass, periods stored two bytes at a time (the cursor moves by
    // the period's size), bitmaps collected aside and appended.
    std::uint8_t bitmaps[kZbmRowsMax];
    for (std::int32_t i = 0; i < rows; ++i) {
      const zbm_token t = s->row_tokens[i];
      const std::uint8_t code = s->code_map[t.bitmap + 256u * t.n];
      s->row_codes[i] = code;
      const std::uint16_t period = s->row_periods[i];
      std::memcpy(out, &period, 2);
      out += t.n;
      bitmaps[bitmap_bytes] = t.bitmap;
      bitmap_bytes += code < 3 ? 1 : 0;
    }
    period_bytes = static_cast<std::uint32_t>(out - s->dst);
    std::memcpy(out, bitmaps, bitmap_bytes);
    out += bitmap_bytes;
  } else {
    for (std::int32_t i = 0; i < rows; ++i) {
      const zbm_token t = s->row_tokens[i];
      const std::uint8_t code = s->code_map[t.bitmap + 256u * t.n];
      s->row_codes[i] = code;
      period_bytes += t.n;
      bitmap_bytes += code < 3 ? 1 : 0;
    }
    if (s->dst_limit - s->dst < static_cast<std::ptrdiff_t>(period_bytes + bitmap_bytes)) {
      return kZbmStore;
    }
    for (std::int32_t i = 0; i < rows; ++i) {
      const std::uint32_t n = s->row_tokens[i].n;
      const std::uint16_t period = s->row_periods[i];
      if (n >= 1) *out++ = static_cast<std::uint8_t>(period);
      if (n == 2) *out++ = static_cast<std::uint8_t>(period >> 8);
    }
    for (std::int32_t i = 0; i < rows; ++i) {
      if (s->row_codes[i] < 3) *out++ = s->row_tokens[i].bitmap;
    }
  }
  put_u24(block_start + 6, s->block_size);
  put_u24(block_start + 9, s->block_size + period_bytes);
  put_u24(block_start + 12, s->block_size + period_bytes + bitmap_bytes);
  s->dst = out;
  s->block_size += period_bytes + bitmap_bytes;
  const std::int32_t codes = zbm_write_codes(s);
  if (codes != kZbmOk) return codes;
  return zbm_write_trailer(s);
}

std::uint64_t zbm_trial_size(zbm_state* s, std::int32_t literals) {
  std::uint8_t* const saved_dst = s->dst;
  std::uint8_t* const saved_limit = s->dst_limit;
  const std::uint32_t saved_size = s->block_size;
  s->dst = s->trial_buffer;
  s->dst_limit = s->trial_buffer + kZbmTrialBytes;
  s->block_size = 0;
  std::uint8_t header[15];
  const std::int32_t result = zbm_commit_block(s, header);
  std::uint64_t size = 0;
  if (result == kZbmOk) {
    size = static_cast<std::uint64_t>(s->block_size) + static_cast<std::uint64_t>(literals) + 15;
    std::memset(s->cheap_tokens, 0, sizeof s->cheap_tokens);
    for (std::uint32_t k = 0; k < 12; ++k) {
      s->cheap_tokens[s->top_tokens[k].bitmap * 4u + s->top_tokens[k].n] = 1;
    }
  }
  s->dst = saved_dst;
  s->dst_limit = saved_limit;
  s->block_size = saved_size;
  return size;
}
