/*
 * Leases byte buffers from a pool and takes them back, with the leased and pooled totals kept
 * under one mutex. A lease carries a pointer to its pool, so dropping it ends in the pool's
 * release, which lowers the count, keeps or frees the memory and wakes the waiters. Buffers are
 * resized and freed outside the lock.
 */
#include "brimfold/src/read_buffers.h"

#include <chrono>

#include "qos/qos.h"

namespace vortle::brimfold {

BufferLease::BufferLease(BufferLease&& o) noexcept : pool_(o.pool_), buffer_(std::move(o.buffer_)) {
  // A null pool marks a lease with nothing to give back, so the source's destructor does nothing.
  o.pool_ = nullptr;
}

BufferLease& BufferLease::operator=(BufferLease&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = o.pool_;
    buffer_ = std::move(o.buffer_);
    o.pool_ = nullptr;
  }
  return *this;
}

BufferLease::~BufferLease() { release(); }

void BufferLease::release() {
  if (pool_ != nullptr) pool_->release(*this);
}

ReadBufferPool& ReadBufferPool::global() {
  static ReadBufferPool pool;
  return pool;
}

std::optional<BufferLease> ReadBufferPool::lease(std::uint64_t n, const ProgressTracker& tracker) {
  std::vector<std::uint8_t> buffer;
  {
    std::unique_lock lock(m_);
    // A pool worker must never block here: the work it would wait for may need it.
    if (!qos::is_pool_thread() && leased_ != 0) {
      // With 200 of 256 MiB leased, a request for 100 waits until at most 156 are out.
      // Cancellation is found by polling, hence the timed wait.
      while (leased_ + n > limit_) {
        if (tracker.cancelled()) return std::nullopt;
        cv_.wait_for(lock, std::chrono::milliseconds(50));
        if (leased_ == 0) break;
      }
    }
    leased_ += n;
    if (!free_list_.empty()) {
      buffer = std::move(free_list_.back());
      free_list_.pop_back();
      pooled_ -= buffer.capacity();
    }
  }
  buffer.resize(static_cast<std::size_t>(n));
  return BufferLease(this, std::move(buffer));
}

void ReadBufferPool::release(BufferLease& lease) {
  if (lease.pool_ != this) return;
  std::vector<std::uint8_t> buffer = std::move(lease.buffer_);
  lease.pool_ = nullptr;
  lease.buffer_.clear();
  {
    std::lock_guard lock(m_);
    // Subtracts the size, as lease added it; the pooled total counts capacity, which may be larger
    // in a reused buffer.
    leased_ -= buffer.size();
    if (limit_ >= leased_ + pooled_ + buffer.capacity()) {
      pooled_ += buffer.capacity();
      free_list_.push_back(std::move(buffer));
    }
  }
  // Waiters may want different amounts, so all wake and each checks again.
  cv_.notify_all();
  // A buffer not kept is freed here, outside the lock.
}

void ReadBufferPool::trim() {
  std::vector<std::vector<std::uint8_t>> kept;
  {
    std::lock_guard lock(m_);
    kept.swap(free_list_);
    pooled_ = 0;
  }
  // Freed here, outside the lock.
}

std::uint64_t ReadBufferPool::leased() const {
  std::lock_guard lock(m_);
  return leased_;
}

std::uint64_t ReadBufferPool::pooled() const {
  std::lock_guard lock(m_);
  return pooled_;
}

std::optional<BufferLease> lease_buffer(std::uint64_t n, const ProgressTracker& tracker) {
  return ReadBufferPool::global().lease(n, tracker);
}

void release_buffer(BufferLease& lease) { lease.release(); }

}  // namespace vortle::brimfold
