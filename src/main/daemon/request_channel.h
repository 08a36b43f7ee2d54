// First-in first-out hand-over of request lines from a connection's reader to its worker, with a
// cap on what they hold: a line counts from the moment it is queued until the worker has
// answered it (its parsed form and its reply live that long), against the connection's cap and
// against a total shared by every connection. The reader stops reading while either is reached,
// so that the socket holds a client back that sends faster than its requests are served; a
// connection with nothing held may always queue one line, so that nobody is locked out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vortle::daemon {

// What the lines of every connection hold, and the most they may.
struct HeldBytes {
  explicit HeldBytes(std::size_t cap) : cap(cap) {}
  const std::size_t cap;
  std::atomic<std::size_t> held{0};
};

class RequestChannel {
 public:
  // What a waiting line costs beyond its bytes.
  static constexpr std::size_t kEntryCost = 64;

  explicit RequestChannel(std::size_t byte_cap = 2u << 20,
                          std::shared_ptr<HeldBytes> total = nullptr)
      : byte_cap_(byte_cap), total_(std::move(total)) {}
  ~RequestChannel() {
    if (total_) total_->held.fetch_sub(bytes_);
  }

  static std::size_t cost(const std::string& line) { return line.size() + kEntryCost; }

  // Queues the line whatever the caps: the reader asks for room before it reads the next one.
  void send(std::string line) {
    {
      std::lock_guard lock(mutex_);
      bytes_ += cost(line);
      if (total_) total_->held.fetch_add(cost(line));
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
  // The next line, waiting while none is queued; nothing once closed and empty. It still counts
  // until `release` is called with its cost.
  std::optional<std::string> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    std::string v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }
  // The worker is done with a line of this cost.
  void release(std::size_t line_cost) {
    {
      std::lock_guard lock(mutex_);
      bytes_ -= line_cost;
      if (total_) total_->held.fetch_sub(line_cost);
    }
    room_.notify_all();
  }
  // Waits at most `timeout` for room for another line; true when there is.
  bool wait_for_room(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return room_.wait_for(lock, timeout, [&] {
      return bytes_ == 0 || (bytes_ < byte_cap_ && (!total_ || total_->held.load() < total_->cap));
    });
  }
  std::size_t queued_bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  const std::size_t byte_cap_;
  const std::shared_ptr<HeldBytes> total_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace vortle::daemon
