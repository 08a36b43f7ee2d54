/*
 * Writes and reads the two places where macOS transparent compression keeps its data: the decmpfs
 * attribute and the chunk table of the resource fork. Algorithm tags map to families, and a family
 * fixes the two type numbers and the marker byte. Zlib forks are wrapped in a classic resource
 * fork with big-endian fields around a little-endian chunk table, while the other families use a
 * bare list of little-endian offsets. Both layouts take their size from chunk_data_start, which
 * the builder, the length calculation and the parser share. Offsets are 32-bit on disk, so sums
 * are kept in 64 bits and builders return nothing when one would not fit.
 */
#include "format/format.h"

#include <cstring>

namespace vortle::brimfold::format {

namespace {

// Works byte by byte, so neither the host's byte order nor the pointer's alignment matters: 0x0104
// is written as 04 01 00 00.
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The resource fork's own fields use this order: 0x0104 is written as 00 00 01 04.
void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}
void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
// Each byte is widened to 32 unsigned bits before its shift, because a plain byte would be
// promoted to signed int and shifting it by 24 could reach the sign bit. Callers must have checked
// that four bytes are there.
std::uint32_t get_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint64_t get_le64(const std::uint8_t* p) {
  return std::uint64_t{get_le32(p)} | std::uint64_t{get_le32(p + 4)} << 32;
}
std::uint32_t get_be32(const std::uint8_t* p) {
  return std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 |
         std::uint32_t{p[0]} << 24;
}

// What a family writes to disk. In each row the fork type is the inline type plus one, but the
// lookups compare both columns and do not rely on that.
struct FamilyRow {
  std::uint32_t inline_type;
  std::uint32_t fork_type;
  std::uint8_t raw_marker;
};

// Indexed by Family.
constexpr FamilyRow kFamilies[] = {
    {3, 4, 0xFF},    // Zlib
    {7, 8, 0x06},    // Lzvn
    {9, 10, 0xCC},   // Stored
    {11, 12, 0xFF},  // Lzfse
    {13, 14, 0xFF},  // Lzbitmap
    {15, 16, 0xFF},  // Lz4
};

// Indexed by algorithm tag: the platform encoders and the in-house ones of a family share it.
constexpr Family kTagFamily[kTagCount] = {
    Family::Zlib,      // 0 Zlib
    Family::Lzfse,     // 1 Lzfse
    Family::Lzvn,      // 2 Lzvn
    Family::Lzbitmap,  // 3 Lzbitmap
    Family::Lzfse,     // 4 VemraLzfse
    Family::Lz4,       // 5 Lz4
    Family::Lzvn,      // 6 VemraLzvn
    Family::Lzbitmap,  // 7 VemraLzbitmap
    Family::Lz4,       // 8 VemraLz4
    Family::Stored,    // 9 Stored
};

// First tag of each family, indexed by Family.
constexpr std::uint8_t kFamilyFirstTag[] = {kTagZlib,  kTagLzvn,     kTagStored,
                                            kTagLzfse, kTagLzbitmap, kTagLz4};

// There is no range check, so the table needs a row for each Family value, in the order of the
// enumeration.
const FamilyRow& row(Family f) { return kFamilies[static_cast<int>(f)]; }

constexpr std::uint64_t kU32Max = 0xFFFFFFFFull;

}  // namespace

// The magic takes bytes 0 to 3, the type 4 to 7 and the size 8 to 15, all little-endian.
std::array<std::uint8_t, kHeaderSize> encode_header(std::uint32_t type, std::uint64_t size) {
  std::array<std::uint8_t, kHeaderSize> h{};
  put_le32(h.data(), kDecmpfsMagic);
  put_le32(h.data() + 4, type);
  put_le64(h.data() + 8, size);
  return h;
}

// The length is tested first so that a short attribute is never read past its end. Bytes after the
// header are allowed, as inline payloads follow it, and the type is handed on without a check that
// it is known.
std::optional<DecmpfsHeader> parse_header(std::span<const std::uint8_t> attr) {
  if (attr.size() < kHeaderSize || get_le32(attr.data()) != kDecmpfsMagic) return std::nullopt;
  return DecmpfsHeader{get_le32(attr.data() + 4), get_le64(attr.data() + 8)};
}

// The bounds check for the tag lookups below. Tag 4, for example, leads to Lzfse and so to inline
// type 11, fork type 12 and marker 0xFF.
std::optional<Family> family_of_tag(std::uint8_t tag) {
  if (tag >= kTagCount) return std::nullopt;
  return kTagFamily[tag];
}
std::optional<std::uint32_t> inline_type(std::uint8_t tag) {
  auto f = family_of_tag(tag);
  if (!f) return std::nullopt;
  return row(*f).inline_type;
}
std::optional<std::uint32_t> fork_type(std::uint8_t tag) {
  auto f = family_of_tag(tag);
  if (!f) return std::nullopt;
  return row(*f).fork_type;
}
std::optional<std::uint8_t> raw_chunk_marker(std::uint8_t tag) {
  auto f = family_of_tag(tag);
  if (!f) return std::nullopt;
  return row(*f).raw_marker;
}

std::uint32_t family_inline_type(Family f) { return row(f).inline_type; }
std::uint32_t family_fork_type(Family f) { return row(f).fork_type; }
std::uint8_t family_raw_marker(Family f) { return row(f).raw_marker; }

// The row's index is the family, so type 8 is found in row 1 and gives Lzvn. A type in neither
// column, such as 5, gives nothing.
std::optional<Family> family_of_type(std::uint32_t type) {
  for (int i = 0; i < static_cast<int>(std::size(kFamilies)); ++i) {
    if (kFamilies[i].inline_type == type || kFamilies[i].fork_type == type) {
      return static_cast<Family>(i);
    }
  }
  return std::nullopt;
}
// Several tags share a family and the type does not tell them apart, so the way back is not exact:
// tag 6 writes inline type 7, which is recognised as kTagLzvn.
std::optional<std::uint8_t> recognised_tag(std::uint32_t type) {
  auto f = family_of_type(type);
  if (!f) return std::nullopt;
  return kFamilyFirstTag[static_cast<int>(*f)];
}
bool is_inline_type(std::uint32_t type) {
  auto f = family_of_type(type);
  return f && row(*f).inline_type == type;
}
bool is_fork_type(std::uint32_t type) {
  auto f = family_of_type(type);
  return f && row(*f).fork_type == type;
}
std::optional<std::uint8_t> recognise(std::span<const std::uint8_t> attr) {
  auto h = parse_header(attr);
  if (!h) return std::nullopt;
  return recognised_tag(h->type);
}

// The payload is appended as it is, so a marker byte it needs must already be in it. `size` goes
// into the header unchanged and is not compared with the payload's length.
std::optional<std::vector<std::uint8_t>> build_inline_attr(std::uint8_t tag, std::uint64_t size,
                                                           std::span<const std::uint8_t> payload) {
  auto type = inline_type(tag);
  if (!type) return std::nullopt;
  auto h = encode_header(*type, size);
  std::vector<std::uint8_t> out(h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Puts a marker byte between header and data, so the result is one byte longer than the two
// together. Empty data still yields header and marker.
std::vector<std::uint8_t> build_stored_inline_attr(std::span<const std::uint8_t> data) {
  auto h = encode_header(family_inline_type(Family::Stored), data.size());
  std::vector<std::uint8_t> out(h.begin(), h.end());
  out.push_back(kStoredMarker);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Only the header goes into the attribute here, as the chunks themselves live in the fork.
std::optional<std::array<std::uint8_t, kHeaderSize>> build_fork_header(std::uint8_t tag,
                                                                       std::uint64_t size) {
  auto type = fork_type(tag);
  if (!type) return std::nullopt;
  return encode_header(*type, size);
}

// Rounds up by testing the remainder, since adding kChunkSize - 1 first could overflow for sizes
// near the 64-bit limit. An empty file has no chunks, and kChunkSize + 1 bytes make two.
std::uint64_t chunk_count(std::uint64_t size) {
  return size / kChunkSize + (size % kChunkSize != 0 ? 1 : 0);
}

// For a size of kChunkSize + 1, index 0 gives a full chunk, index 1 gives 1 and index 2, past the
// end, gives 0.
std::uint64_t chunk_length(std::uint64_t size, std::uint64_t index) {
  const std::uint64_t start = index * kChunkSize;
  if (start >= size) return 0;
  return size - start < kChunkSize ? size - start : kChunkSize;
}

// The marker tells a reader that the bytes after it are uncompressed, so a raw chunk takes one
// byte more than its content.
std::optional<std::vector<std::uint8_t>> raw_chunk(std::uint8_t tag,
                                                   std::span<const std::uint8_t> bytes) {
  auto m = raw_chunk_marker(tag);
  if (!m) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size() + 1);
  out.push_back(*m);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// Zlib has 264 fixed bytes, ending with the chunk count, and then 8 bytes per chunk for offset and
// length. The others hold one 4-byte offset per chunk plus a last one for the end. Three chunks
// give 288 and 16.
std::uint64_t chunk_data_start(bool zlib, std::uint64_t count) {
  return zlib ? 264 + 8 * count : 4 * count + 4;
}

// The fork's bytes that are not chunk data. For zlib, 314 is the 264 fixed bytes plus the 50 of
// the resource map at the end, so three chunks cost 338.
std::uint64_t table_overhead(bool zlib, std::uint64_t count) {
  return zlib ? 8 * count + 314 : 4 * count + 4;
}

// An upper bound as long as no stored chunk is longer than kMaxStoredRawChunk.
std::uint64_t worst_case_fork_length(bool zlib, std::uint64_t count) {
  return table_overhead(zlib, count) + kMaxStoredRawChunk * count;
}

// The limit is tested after every addition, so the 64-bit sum cannot wrap. Chunks of 100 and 50
// bytes end at 12 + 150 = 162 in the plain layout. For zlib they end at 280 + 150 = 430, and the
// map brings the fork to 480.
std::optional<std::uint64_t> fork_length(bool zlib, std::span<const std::uint32_t> chunk_lengths) {
  std::uint64_t end = chunk_data_start(zlib, chunk_lengths.size());
  if (end > kU32Max) return std::nullopt;
  for (std::uint32_t l : chunk_lengths) {
    end += l;
    if (end > kU32Max) return std::nullopt;
  }
  if (zlib) end += kZlibResourceMapSize;  // M itself must fit; the map may end past it
  return end;
}

std::optional<std::vector<std::uint8_t>> build_fork_table(
    bool zlib, std::span<const std::uint32_t> chunk_lengths) {
  const std::uint64_t count = chunk_lengths.size();
  const std::uint64_t start = chunk_data_start(zlib, count);
  if (start > kU32Max) return std::nullopt;
  // Zero filling matters for zlib, where bytes 16 to 255 of the resource header are not written
  // below.
  std::vector<std::uint8_t> out(start, 0);
  if (!zlib) {
    std::uint64_t off = start;
    // The first offset equals the table's own size, which is how a reader later derives the count.
    // Chunks of 100 and 50 bytes give 12, 112 and 162, each offset ending one chunk and starting
    // the next.
    put_le32(out.data(), static_cast<std::uint32_t>(off));
    for (std::uint64_t i = 0; i < count; ++i) {
      off += chunk_lengths[i];
      if (off > kU32Max) return std::nullopt;
      put_le32(out.data() + 4 * (i + 1), static_cast<std::uint32_t>(off));
    }
    return out;
  }
  // Zlib: entry offsets count from byte 260; the first chunk follows the entries.
  std::uint64_t m = start;
  std::uint8_t* entry = out.data() + 264;
  for (std::uint64_t i = 0; i < count; ++i) {
    // With chunks of 100 and 50 bytes the data starts at 280, so the entries are offset 20, length
    // 100 and offset 120, length 50. After the loop m is 430, where the resource map begins.
    const std::uint64_t rel = m - kZlibChunkTableBase;
    if (m + chunk_lengths[i] > kU32Max) return std::nullopt;
    put_le32(entry, static_cast<std::uint32_t>(rel));
    put_le32(entry + 4, chunk_lengths[i]);
    entry += 8;
    m += chunk_lengths[i];
  }
  // The resource fork header: where the data and the map start, then how long each is.
  put_be32(out.data(), static_cast<std::uint32_t>(kZlibResourceDataOffset));
  put_be32(out.data() + 4, static_cast<std::uint32_t>(m));
  put_be32(out.data() + 8, static_cast<std::uint32_t>(m - kZlibResourceDataOffset));
  put_be32(out.data() + 12, static_cast<std::uint32_t>(kZlibResourceMapSize));
  // This length field does not count its own four bytes, so it is measured from byte 260: 430 -
  // 260 = 170 in the example above. The chunk count after it already belongs to the chunk table
  // and is little-endian.
  put_be32(out.data() + 256, static_cast<std::uint32_t>(m - kZlibChunkTableBase));
  put_le32(out.data() + 260, static_cast<std::uint32_t>(count));
  return out;
}

// The fixed map for a fork with a single resource. Counts are stored minus one, so 0 means one.
// The type list starts at 28 and its reference list 10 bytes later, at 38, where the resource ID
// stands. The name list offset of 50 is the end of the map, as there are no names.
std::array<std::uint8_t, kZlibResourceMapSize> zlib_resource_map() {
  std::array<std::uint8_t, kZlibResourceMapSize> m{};
  put_be16(m.data() + 22, 0);       // resource fork attributes
  put_be16(m.data() + 24, 0x001C);  // type list offset
  put_be16(m.data() + 26, 0x0032);  // name list offset
  put_be16(m.data() + 28, 0);       // number of types - 1
  std::memcpy(m.data() + 30, "cmpf", 4);
  put_be16(m.data() + 34, 0);       // resources of this type - 1
  put_be16(m.data() + 36, 0x000A);  // reference list offset from the type list
  put_be16(m.data() + 38, 1);       // resource ID
  put_be16(m.data() + 40, 0xFFFF);  // no name
  // 42: attributes 0; 43..45: data offset 0; 46..49: handle 0.
  return m;
}

// Expects chunks in their stored form, markers included, and copies them unchanged in table order.
// The result is table, chunks and, for zlib, the map.
std::optional<std::vector<std::uint8_t>> build_fork(
    bool zlib, std::span<const std::vector<std::uint8_t>> stored_chunks) {
  std::vector<std::uint32_t> lengths;
  lengths.reserve(stored_chunks.size());
  for (const auto& c : stored_chunks) {
    // Tested before the cast below, which would otherwise cut a long size down to a wrong but
    // plausible one.
    if (c.size() > kU32Max) return std::nullopt;
    lengths.push_back(static_cast<std::uint32_t>(c.size()));
  }
  auto table = build_fork_table(zlib, lengths);
  if (!table) return std::nullopt;
  std::vector<std::uint8_t> out = std::move(*table);
  for (const auto& c : stored_chunks) out.insert(out.end(), c.begin(), c.end());
  if (zlib) {
    auto map = zlib_resource_map();
    out.insert(out.end(), map.begin(), map.end());
  }
  return out;
}

// Just enough bytes to read the count: through byte 263 for zlib, and the first offset for the
// others.
std::size_t fork_head_probe_size(bool zlib) { return zlib ? 264 : 4; }

std::optional<std::uint64_t> fork_claimed_count(bool zlib, std::span<const std::uint8_t> head) {
  if (head.size() < fork_head_probe_size(zlib)) return std::nullopt;
  if (zlib) return get_le32(head.data() + 260);
  const std::uint32_t first = get_le32(head.data());
  // The first offset is 4 * count + 4, so 16 means 3 chunks. A value below 4 would make the
  // subtraction wrap, and one not divisible by 4 cannot be a table size.
  if (first < 4 || first % 4 != 0) return std::nullopt;
  return first / 4 - 1;
}

std::uint64_t fork_table_size(bool zlib, std::uint64_t count) {
  return chunk_data_start(zlib, count);
}

std::optional<std::vector<ChunkEntry>> parse_fork_table(bool zlib,
                                                        std::span<const std::uint8_t> table,
                                                        std::uint64_t fork_len,
                                                        std::uint64_t count) {
  const std::uint64_t start = chunk_data_start(zlib, count);
  // Comes before the reserve and the reads below, since both go by `count`. The table may be
  // longer than needed but not shorter.
  if (start > kU32Max || table.size() < start || fork_len < start) return std::nullopt;
  std::vector<ChunkEntry> entries;
  entries.reserve(count);
  if (!zlib) {
    if (get_le32(table.data()) != start) return std::nullopt;
    std::uint64_t prev = start;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t next = get_le32(table.data() + 4 * (i + 1));
      // Offsets may repeat, which means an empty chunk, but not go back or pass the fork's end.
      // Both ends come from 32-bit fields, so the difference fits the cast.
      if (next < prev || next > fork_len) return std::nullopt;
      entries.push_back({prev, static_cast<std::uint32_t>(next - prev)});
      prev = next;
    }
    return entries;
  }
  const std::uint64_t data_off = get_be32(table.data());
  const std::uint64_t m = get_be32(table.data() + 4);
  const std::uint64_t data_len = get_be32(table.data() + 8);
  // Checks the same relations build_fork_table writes. Testing m against start first keeps the
  // later subtractions from wrapping. The map that follows m is not examined.
  if (data_off != kZlibResourceDataOffset || m < start || m > fork_len ||
      data_len != m - kZlibResourceDataOffset ||
      get_be32(table.data() + 256) != m - kZlibChunkTableBase ||
      get_le32(table.data() + 260) != count) {
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* e = table.data() + 264 + 8 * i;
    const std::uint64_t off = kZlibChunkTableBase + std::uint64_t{get_le32(e)};
    const std::uint32_t len = get_le32(e + 4);
    // Each chunk must lie between the end of the table and the map. The sum is taken in 64 bits,
    // so a large offset and length cannot wrap round to a small value.
    if (off < start || off + len > m) return std::nullopt;
    entries.push_back({off, len});
  }
  return entries;
}

}  // namespace vortle::brimfold::format
