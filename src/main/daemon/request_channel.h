// First-in first-out hand-over of request lines from a connection's reader to its worker, with a
// cap on the bytes waiting: the reader stops reading while the cap is reached, so that the socket
// holds a client back that sends faster than its requests are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace vortle::daemon {

class RequestChannel {
 public:
  // What a waiting line costs beyond its bytes.
  static constexpr std::size_t kEntryCost = 64;

  explicit RequestChannel(std::size_t byte_cap = 2u << 20) : byte_cap_(byte_cap) {}

  // Queues the line whatever the cap: the reader asks for room before it reads the next one.
  void send(std::string line) {
    {
      std::lock_guard lock(mutex_);
      bytes_ += line.size() + kEntryCost;
      queue_.push_back(std::move(line));
    }
    ready_.notify_one();
  }
  // No more values; the receiver still takes those already queued.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // The next line, waiting while none is queued; nothing once closed and empty.
  std::optional<std::string> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    std::string v = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= v.size() + kEntryCost;
    lock.unlock();
    room_.notify_all();
    return v;
  }
  // Waits at most `timeout` for the waiting lines to fall below the cap; true when they are.
  bool wait_for_room(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return room_.wait_for(lock, timeout, [&] { return bytes_ < byte_cap_; });
  }
  std::size_t queued_bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  const std::size_t byte_cap_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace vortle::daemon
