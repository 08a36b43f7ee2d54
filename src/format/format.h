// The on-disk form of a transparently compressed file: the decmpfs header in the
// "com.apple.decmpfs" attribute, the inline form, and the two resource-fork layouts with their
// chunk tables. The operating system reads every byte defined here, so this is the one place the
// tables live: the engine's writer and the platform's reader both go through it.
//
// All multi-byte numbers are little-endian unless a field says big-endian.
//
// Algorithm tags are the engine's `Algorithm` tag numbers (0 Zlib ... 9 Stored); this module
// takes them as plain bytes so that it depends on nothing above it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vortle::brimfold::format {

// --- Header -------------------------------------------------------------------------------

inline constexpr std::uint32_t kDecmpfsMagic = 0x636D7066;  // the bytes "fpmc"
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr const char* kDecmpfsXattr = "com.apple.decmpfs";
inline constexpr const char* kResourceForkXattr = "com.apple.ResourceFork";
inline constexpr const char* kResourceForkSuffix = "/..namedfork/rsrc";

struct DecmpfsHeader {
  std::uint32_t type = 0;               // compression type
  std::uint64_t uncompressed_size = 0;  // the file's logical size
};

// The 16 header bytes: magic, type, size.
std::array<std::uint8_t, kHeaderSize> encode_header(std::uint32_t type, std::uint64_t size);
// The header at the start of an attribute value: at least 16 bytes starting with "fpmc". The type
// is not checked here (see recognised_tag).
std::optional<DecmpfsHeader> parse_header(std::span<const std::uint8_t> attr);

// --- Type tables --------------------------------------------------------------------------

// Compression families. Two algorithms are of the same family exactly when their inline types
// are equal.
enum class Family : std::uint8_t { Zlib, Lzvn, Stored, Lzfse, Lzbitmap, Lz4 };

inline constexpr std::uint8_t kTagZlib = 0, kTagLzfse = 1, kTagLzvn = 2, kTagLzbitmap = 3,
                              kTagVemraLzfse = 4, kTagLz4 = 5, kTagVemraLzvn = 6,
                              kTagVemraLzbitmap = 7, kTagVemraLz4 = 8, kTagStored = 9;
inline constexpr std::uint8_t kTagCount = 10;

// Lookups by algorithm tag; nothing for a tag above 9.
std::optional<Family> family_of_tag(std::uint8_t tag);
std::optional<std::uint32_t> inline_type(std::uint8_t tag);
std::optional<std::uint32_t> fork_type(std::uint8_t tag);
// The byte that precedes a chunk (or an inline payload) kept unencoded: 0x06 for LZVN, 0xCC for
// Stored, 0xFF for the others.
std::optional<std::uint8_t> raw_chunk_marker(std::uint8_t tag);

// Per family (the same values as by tag).
std::uint32_t family_inline_type(Family f);
std::uint32_t family_fork_type(Family f);
std::uint8_t family_raw_marker(Family f);

// Recognition of an existing file's type: 3, 4 and 7 to 16 are recognised (5, 6 and every other
// number are not). A recognised type maps to its family and to the first tag of that family
// (3/4 Zlib, 7/8 Lzvn, 9/10 Stored, 11/12 Lzfse, 13/14 Lzbitmap, 15/16 Lz4).
std::optional<Family> family_of_type(std::uint32_t type);
std::optional<std::uint8_t> recognised_tag(std::uint32_t type);
bool is_inline_type(std::uint32_t type);  // a recognised odd type: 3, 7, 9, 11, 13, 15
bool is_fork_type(std::uint32_t type);    // a recognised even type: 4, 8, 10, 12, 14, 16
// An attribute value that holds a recognised header: its family's first tag.
std::optional<std::uint8_t> recognise(std::span<const std::uint8_t> attr);

// --- Inline form --------------------------------------------------------------------------

inline constexpr std::uint64_t kInlineMaxFileSize = 3786;        // larger files get a fork
inline constexpr std::uint64_t kInlineMaxPayload = 3786;         // longest accepted encoding
inline constexpr std::uint64_t kInlineStoredMaxFileSize = 3785;  // marker + bytes fit in 3786
inline constexpr std::size_t kInlineMaxAttrSize = 3802;          // 16 + 1 + 3785
inline constexpr std::uint8_t kStoredMarker = 0xCC;

// Header (inline type of `tag`, `size`) followed by `payload`: the attribute of an encoded
// inline form. Nothing for an unknown tag.
std::optional<std::vector<std::uint8_t>> build_inline_attr(std::uint8_t tag, std::uint64_t size,
                                                           std::span<const std::uint8_t> payload);
// The Stored inline attribute of `data`: header (type 9, data size), 0xCC, the bytes.
std::vector<std::uint8_t> build_stored_inline_attr(std::span<const std::uint8_t> data);
// The header-only attribute of the resource-fork form. Nothing for an unknown tag.
std::optional<std::array<std::uint8_t, kHeaderSize>> build_fork_header(std::uint8_t tag,
                                                                       std::uint64_t size);

// --- Chunks -------------------------------------------------------------------------------

inline constexpr std::uint64_t kChunkSize = 65536;
inline constexpr std::uint64_t kMaxStoredRawChunk = kChunkSize + 1;  // marker + 65536 bytes

// ceil(size / 65536).
std::uint64_t chunk_count(std::uint64_t size);
// Length of chunk i of a file of `size` bytes (the last one may be shorter).
std::uint64_t chunk_length(std::uint64_t size, std::uint64_t index);
// A chunk kept unencoded: the marker of `tag` followed by the bytes. Nothing for an unknown tag.
std::optional<std::vector<std::uint8_t>> raw_chunk(std::uint8_t tag,
                                                   std::span<const std::uint8_t> bytes);

// --- Resource-fork layouts ----------------------------------------------------------------
//
// Every family but zlib: an offset table of count + 1 32-bit offsets from the fork start
// (offset[0] = 4 * (count + 1), offset[count] = fork length), then the chunks back to back.
//
// Zlib: a classic resource file with one "cmpf" resource, ID 1: a 256-byte resource header
// (big-endian data offset 256, map offset M, data length M - 256, map length 50, 240 zero bytes),
// at 256 the big-endian resource length M - 260, at 260 the little-endian chunk count, at 264 one
// (offset from byte 260, length) pair per chunk, the chunks from D = 264 + 8 * count, and the
// 50-byte resource map at M = D + the chunk bytes. The fork is M + 50 bytes long.

inline constexpr std::uint64_t kZlibResourceDataOffset = 256;
inline constexpr std::uint64_t kZlibChunkTableBase = 260;  // entry offsets count from here
inline constexpr std::size_t kZlibResourceMapSize = 50;

// Where the chunk data starts: 264 + 8 * count for zlib, 4 * count + 4 otherwise.
std::uint64_t chunk_data_start(bool zlib, std::uint64_t count);
// The fork's bytes besides the chunks (for the size comparisons, which add the 16-byte header
// themselves): 8 * count + 314 for zlib, 4 * count + 4 otherwise.
std::uint64_t table_overhead(bool zlib, std::uint64_t count);
// The longest fork `count` chunks can need: table_overhead + 65537 * count.
std::uint64_t worst_case_fork_length(bool zlib, std::uint64_t count);

// The bytes written at offset 0 once every chunk's stored length is known: the offset table, or
// for zlib the resource header, reserved bytes, length word, count and entries (264 + 8 * count
// bytes). Nothing when an offset, M or M - 256 does not fit in 32 bits (the fork is too large).
std::optional<std::vector<std::uint8_t>> build_fork_table(
    bool zlib, std::span<const std::uint32_t> chunk_lengths);
// The 50-byte zlib resource map, written at M.
std::array<std::uint8_t, kZlibResourceMapSize> zlib_resource_map();
// The whole fork's length for these chunk lengths (M + 50 for zlib, offset[count] otherwise);
// nothing when it does not fit the 32-bit tables.
std::optional<std::uint64_t> fork_length(bool zlib, std::span<const std::uint32_t> chunk_lengths);
// A complete fork in memory (table, chunks and, for zlib, the map). Nothing when too large.
std::optional<std::vector<std::uint8_t>> build_fork(
    bool zlib, std::span<const std::vector<std::uint8_t>> stored_chunks);

// --- Reading a fork -----------------------------------------------------------------------

struct ChunkEntry {
  std::uint64_t offset = 0;  // from the start of the fork
  std::uint32_t length = 0;  // stored length
};

// Bytes of the fork's head a reader needs before the table can be parsed: 4 for the offset table
// (offset[0] tells the count), 264 for zlib (the header, length word and count).
std::size_t fork_head_probe_size(bool zlib);
// The chunk count the fork's head claims (nothing when the head is too short or malformed).
std::optional<std::uint64_t> fork_claimed_count(bool zlib, std::span<const std::uint8_t> head);
// Size of the table region to read from offset 0 for `count` chunks: 4 * (count + 1), or
// 264 + 8 * count for zlib.
std::uint64_t fork_table_size(bool zlib, std::uint64_t count);
// Parses and checks the table region (fork_table_size bytes from offset 0) of a fork of
// `fork_len` bytes that must hold `count` chunks. Every chunk must lie inside the fork after the
// table; offsets must not decrease (offset table); the zlib header words must agree. Nothing on
// any inconsistency.
std::optional<std::vector<ChunkEntry>> parse_fork_table(bool zlib,
                                                        std::span<const std::uint8_t> table,
                                                        std::uint64_t fork_len,
                                                        std::uint64_t count);

}  // namespace vortle::brimfold::format
