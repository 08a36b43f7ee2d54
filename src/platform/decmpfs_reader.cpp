/*
 * Gives random access to the uncompressed contents of a compressed file. Opening parses the header
 * attribute, then either copies the inline payload or checks the chunk table in the fork; a
 * malformed form still yields a reader, but one whose reads fail. Reading maps the offset to a
 * chunk, which is loaded, decoded and kept as the single cached chunk under the reader's mutex.
 * Chunks in the fork are read through the descriptor given at opening, so it must stay open as
 * long as they are read.
 */
#include "platform/decmpfs_reader.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/decoders/decoders.h"
#include "platform/inode_state.h"

namespace vortle::platform {

namespace {

namespace fmt = brimfold::format;

// No stored chunk is longer than its raw form (marker + 65536 bytes); a little slack is left for
// encoders that write a stream slightly longer than its input.
constexpr std::uint64_t kMaxStoredChunk = 2 * fmt::kChunkSize;
// The inline form is decoded as one unit.
constexpr std::uint64_t kMaxInlineSize = fmt::kChunkSize;

// The one place that says which decoder reads which family.
DecodeFn decoder_for(fmt::Family f) {
  switch (f) {
    case fmt::Family::Zlib:
      return decode_zlib;
    case fmt::Family::Lzvn:
      return decode_lzvn;
    case fmt::Family::Lzfse:
      return decode_lzfse;
    case fmt::Family::Lzbitmap:
      return decode_lzbitmap;
    case fmt::Family::Lz4:
      return decode_lz4_framed;
    case fmt::Family::Stored:
      return nullptr;  // raw chunks only
  }
  return nullptr;
}

// Lets chunk loads skip the mutex while no hook is set.
std::atomic<bool> g_hook_set{false};
std::mutex g_hook_mutex;
std::function<bool(const DecodedChunkId&)> g_hook;

// The hook is tested again under the lock, since it may be cleared after the flag was read. It
// runs with g_hook_mutex held, so it must not set or clear the hook itself.
bool corruption_wanted(const DecodedChunkId& id) {
  if (!g_hook_set.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(g_hook_mutex);
  return g_hook && g_hook(id);
}

}  // namespace

// An empty function switches the hook off.
void set_decode_corruption_hook_for_testing(std::function<bool(const DecodedChunkId&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
  g_hook_set.store(static_cast<bool>(g_hook), std::memory_order_release);
}

// `out` must have exactly the expected decoded length, because its size is part of the check.
bool decode_stored_chunk(fmt::Family family, std::span<const std::uint8_t> stored,
                         std::span<std::uint8_t> out) {
  // Nothing stored is valid only when nothing is expected; this also protects the read of
  // stored[0].
  if (stored.empty()) return out.empty();
  // The marker alone is not enough: the length must also be one byte more than the output, 65537
  // for a chunk of 65536. Otherwise the bytes go to the decoder.
  if (stored[0] == fmt::family_raw_marker(family) && stored.size() - 1 == out.size()) {
    if (!out.empty()) std::memcpy(out.data(), stored.data() + 1, out.size());
    return true;
  }
  DecodeFn fn = decoder_for(family);
  if (fn == nullptr) return false;
  const std::optional<std::size_t> n = fn(stored, out);
  // A stream that ends early is refused, not padded.
  return n && *n == out.size();
}

Result<std::unique_ptr<CompressedReader>> CompressedReader::open(int fd) {
  auto state = detail::read_state(detail::Target::of_fd(fd));
  if (!state) return fail(state.error());
  return open(fd, *state);
}

Result<std::unique_ptr<CompressedReader>> CompressedReader::open(int fd, const detail::State& s) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return open(fd, st, s);
}

Result<std::unique_ptr<CompressedReader>> CompressedReader::open(int fd, const struct ::stat& st,
                                                                 const detail::State& s) {
  std::unique_ptr<CompressedReader> r(new CompressedReader());
  r->fd_ = fd;
  // Broken until a form has passed its checks, so each early `return r` below gives a reader that
  // answers EIO. Failed system calls are reported from open instead.
  r->broken_ = true;
  r->device_ = static_cast<std::uint64_t>(st.st_dev);
  r->inode_ = st.st_ino;
  const detail::Target t = detail::Target::of_fd(fd);
  const detail::State* state = &s;
  auto attr = detail::read_decmpfs(t, *state);
  if (!attr) {
    if (attr.error() == ENODATA) return r;  // flagged without a form: reads fail
    return fail(attr.error());
  }
  auto header = fmt::parse_header(*attr);
  if (!header) return r;
  // Set before the remaining checks, so even a broken reader keeps the size its header claims.
  r->size_ = header->uncompressed_size;
  auto family = fmt::family_of_type(header->type);
  if (!family) return r;
  r->family_ = *family;
  if (fmt::is_inline_type(header->type)) {
    if (r->size_ > kMaxInlineSize) return r;
    // A size of 0 with a payload behind it would read as an empty file and lose the payload.
    if (r->size_ == 0 && attr->size() > fmt::kHeaderSize) return r;
    r->inline_form_ = true;
    r->inline_payload_.assign(attr->begin() + fmt::kHeaderSize, attr->end());
    r->broken_ = false;
    return r;
  }
  const std::uint64_t count = fmt::chunk_count(r->size_);
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (count == 0) {
    // Size 0 is a form only without chunks: a fork that holds data contradicts the header.
    const bool fork_has_data = state->fork && file_size > state->fork->offset;
    r->broken_ = fork_has_data;
    return r;
  }
  if (!state->fork) return r;
  r->fork_base_ = state->fork->offset;
  // Guards the unsigned subtraction: a fork at 4096 in a 5000-byte file has 904 bytes, one
  // starting past the end has 0 instead of a huge number.
  const std::uint64_t fork_len = file_size > r->fork_base_ ? file_size - r->fork_base_ : 0;
  const bool zlib = r->family_ == fmt::Family::Zlib;
  const std::uint64_t table_size = fmt::fork_table_size(zlib, count);
  if (table_size > fork_len) return r;  // also keeps a lying header from sizing the table
  std::vector<std::uint8_t> table(static_cast<std::size_t>(table_size));
  auto got = detail::pread_full(fd, table.data(), table.size(), r->fork_base_);
  if (!got) return fail(got.error());
  if (*got != table.size()) return r;
  auto entries = fmt::parse_fork_table(zlib, table, fork_len, count);
  if (!entries) return r;
  // Limits what load_chunk later allocates for stored_ on the word of the table.
  for (const auto& e : *entries) {
    if (e.length > kMaxStoredChunk) return r;
  }
  r->chunks_ = std::move(*entries);
  r->broken_ = false;
  return r;
}

// Call with mutex_ held and an index inside the file; the index is not checked against chunks_.
Status CompressedReader::load_chunk(std::uint64_t index) {
  if (cached_index_ == index) return {};
  // Forgotten before cached_ is overwritten, so a failed read or decode cannot leave half-written
  // bytes that pass for a cached chunk.
  cached_index_.reset();
  const std::uint64_t expected = inline_form_ ? size_ : fmt::chunk_length(size_, index);
  cached_.resize(static_cast<std::size_t>(expected));
  std::span<const std::uint8_t> stored;
  if (inline_form_) {
    stored = inline_payload_;
  } else {
    const fmt::ChunkEntry& e = chunks_[index];
    stored_.resize(e.length);
    auto got = detail::pread_full(fd_, stored_.data(), e.length, fork_base_ + e.offset);
    if (!got) return fail(got.error());
    if (*got != e.length) return fail(EIO);
    stored = stored_;
  }
  if (!decode_stored_chunk(family_, stored, cached_)) return fail(EIO);
  // Applied after a successful decode, so the altered byte is served as good data until another
  // chunk replaces it in the cache.
  if (!cached_.empty() && corruption_wanted({device_, inode_, index})) cached_[0] ^= 0x01;
  cached_index_ = index;
  return {};
}

// Stops at size_, so a read across the end is short and one beyond it answers 0. If a later chunk
// fails, the whole call fails, though buf may already hold earlier bytes.
Result<std::size_t> CompressedReader::pread(void* buf, std::size_t n, std::uint64_t offset) {
  if (broken_) return fail(EIO);
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  auto* out = static_cast<std::uint8_t*>(buf);
  while (done < n && offset < size_) {
    const std::uint64_t index = inline_form_ ? 0 : offset / fmt::kChunkSize;
    if (auto s = load_chunk(index); !s) return fail(s.error());
    const std::uint64_t chunk_start = inline_form_ ? 0 : index * fmt::kChunkSize;
    const std::uint64_t in_chunk = offset - chunk_start;
    // Limited to the rest of this chunk: 10 bytes at offset 65530 take 6 from chunk 0, then 4 from
    // chunk 1.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(n - done, cached_.size() - in_chunk));
    std::memcpy(out + done, cached_.data() + in_chunk, take);
    done += take;
    offset += take;
  }
  return done;
}

}  // namespace vortle::platform
