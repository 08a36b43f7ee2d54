// Process-wide pool of the read buffers that hold a file's chunks while they are encoded. It caps
// the bytes leased out at 256 MiB and keeps released buffers for reuse; a caller that would pass
// the cap waits, in 50 ms steps, until others give memory back or its file is cancelled.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "brimfold/src/records.h"

namespace vortle::brimfold {

class ReadBufferPool;

// One leased buffer of exactly the size asked for; released when dropped.
class BufferLease {
 public:
  BufferLease(BufferLease&& o) noexcept;
  BufferLease& operator=(BufferLease&& o) noexcept;
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  ~BufferLease();

  std::span<std::uint8_t> bytes() { return buffer_; }
  std::size_t size() const { return buffer_.size(); }
  std::uint8_t* data() { return buffer_.data(); }
  // Gives the buffer back now.
  void release();

 private:
  friend class ReadBufferPool;
  BufferLease(ReadBufferPool* pool, std::vector<std::uint8_t> buffer)
      : pool_(pool), buffer_(std::move(buffer)) {}
  ReadBufferPool* pool_;
  std::vector<std::uint8_t> buffer_;
};

class ReadBufferPool {
 public:
  static constexpr std::uint64_t kDefaultLimit = 0x10000000;  // 256 MiB

  explicit ReadBufferPool(std::uint64_t limit = kDefaultLimit) : limit_(limit) {}
  ReadBufferPool(const ReadBufferPool&) = delete;
  ReadBufferPool& operator=(const ReadBufferPool&) = delete;

  // The one pool of the process.
  static ReadBufferPool& global();

  // A buffer of n bytes, or nothing when the file was cancelled while waiting. Threads of the
  // data-parallel pool never wait, and a request is granted at once when nothing is leased.
  std::optional<BufferLease> lease(std::uint64_t n, const ProgressTracker& tracker);
  void release(BufferLease& lease);
  // Frees the buffers kept for reuse; those leased out stay as they are.
  void trim();

  std::uint64_t leased() const;
  std::uint64_t pooled() const;

 private:
  const std::uint64_t limit_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t leased_ = 0;
  std::uint64_t pooled_ = 0;
  std::vector<std::vector<std::uint8_t>> free_list_;
};

// The global pool's operations.
std::optional<BufferLease> lease_buffer(std::uint64_t n, const ProgressTracker& tracker);
void release_buffer(BufferLease& lease);

}  // namespace vortle::brimfold
