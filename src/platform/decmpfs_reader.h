// The kernel's side of transparent compression, emulated: decoding a UF_COMPRESSED file's
// inline or resource-fork form on the fly. open() (file.h) hands out a File backed by this reader
// when a flagged file is opened read-only; other code rarely needs it directly.
//
// The header and both fork layouts are read through the on-disk format module; each compression
// family goes to its decoder in platform/decoders/decoders.h (stored, zlib, LZVN, LZFSE, LZBITMAP,
// framed LZ4). A chunk that starts with its family's raw-chunk marker holds its bytes unencoded
// (for LZVN 0x06, for Stored 0xCC, else 0xFF); the same holds for an inline payload. Only one
// chunk is decoded at a time (the last one is kept for the next read), never the whole file; the
// chunk table is read once at open. The inline form is decoded as one chunk and is limited to
// 65536 decoded bytes.
//
// Every inconsistency reads as EIO, never as wrong bytes: a missing or unrecognised header, a
// type that is not the form found (inline vs resource fork), a bad chunk table, a chunk that does
// not decode, decodes to another length, or a raw chunk of the wrong length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "format/format.h"
#include "platform/result.h"
#include "platform/state_attr.h"

namespace vortle::platform {

class CompressedReader {
 public:
  // Reads the form of the file open at `fd` (a Linux descriptor, borrowed, not closed). The
  // reader opens even when the form is bad; every read of it then answers EIO. It fails only
  // when the attributes cannot be read at all.
  static Result<std::unique_ptr<CompressedReader>> open(int fd);
  // The same from the file's state already read (state_attr.h), without reading it again.
  static Result<std::unique_ptr<CompressedReader>> open(int fd, const detail::State& state);
  // And from its status, taken since the file's contents last changed.
  static Result<std::unique_ptr<CompressedReader>> open(int fd, const struct ::stat& st,
                                                        const detail::State& state);

  // The uncompressed size from the header (0 when there is no valid header).
  std::uint64_t size() const { return size_; }
  // Whether the form was read and checked (its chunks may still fail to decode).
  bool valid() const { return !broken_; }
  // Reads original bytes at `offset`; 0 at or beyond the end. EIO when the form does not decode.
  // Safe to call from several threads at once.
  Result<std::size_t> pread(void* buf, std::size_t n, std::uint64_t offset);

 private:
  CompressedReader() = default;
  Status load_chunk(std::uint64_t index);

  int fd_ = -1;
  std::uint64_t device_ = 0, inode_ = 0;
  bool broken_ = false;
  std::uint64_t size_ = 0;
  brimfold::format::Family family_ = brimfold::format::Family::Stored;
  bool inline_form_ = false;
  std::uint64_t fork_base_ = 0;               // where the fork starts in the file's contents
  std::vector<std::uint8_t> inline_payload_;  // the attribute after the header
  std::vector<brimfold::format::ChunkEntry> chunks_;  // resource-fork form
  std::optional<std::uint64_t> cached_index_;
  std::vector<std::uint8_t> cached_;  // decoded bytes of cached_index_
  std::vector<std::uint8_t> stored_;  // scratch for a stored chunk
  std::mutex mutex_;                  // guards the cache and the scratch
};

// Decodes one stored chunk (or inline payload) of `family` into exactly `out.size()` bytes:
// the raw-chunk marker case, or the family's decoder. False when it does not decode to exactly
// that length.
bool decode_stored_chunk(brimfold::format::Family family, std::span<const std::uint8_t> stored,
                         std::span<std::uint8_t> out);

// For tests only: makes the decoding of chosen chunks come out wrong (one byte flipped, length
// kept), so that read-back verification failures can be provoked. The hook is asked for every
// chunk decoded by any reader in the process with the file's device, inode and chunk index (0
// for the inline form); answering true corrupts that chunk. Pass an empty function to clear.
// Not for product code.
struct DecodedChunkId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t chunk = 0;
};
void set_decode_corruption_hook_for_testing(std::function<bool(const DecodedChunkId&)> hook);

}  // namespace vortle::platform
