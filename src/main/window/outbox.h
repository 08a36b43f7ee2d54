// Everything the backend sends to the page (call answers, channel records, channel ends and
// events) in one ordered queue, so that a call's records always reach the page before its
// answer. The page keeps one pull request outstanding; the queue answers it on the main thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "lib/shell/shell.h"

namespace vortle::window {

using app::Json;

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  // Hands work to the main thread; false when the loop has ended.
  using Post = std::function<bool(std::function<void()>)>;
  explicit Outbox(Post post) : post_(std::move(post)) {}

  // Any thread. Items of an older page (generation) are dropped.
  void answer(std::uint64_t page, std::int64_t id, bool ok, const Json& value);
  void record(std::uint64_t page, std::int64_t channel, const Json& value);
  void close_channel(std::uint64_t page, std::int64_t channel);
  // To every listener of the current page.
  void emit(const std::string& event, const Json& payload);
  std::uint64_t page() const;

  // Main thread. A new page: the queue, the listeners and the outstanding pull are dropped.
  std::uint64_t new_page();
  void listen(const std::string& event, std::int64_t listener);
  void unlisten(std::int64_t listener);
  // The page's pull request; `reply` receives the JSON array of queued items when there are any.
  void set_pull(std::function<void(std::string)> reply);

 private:
  void push(std::uint64_t page, Json item);
  void flush();  // main thread

  Post post_;
  mutable std::mutex mutex_;
  std::uint64_t page_ = 0;
  std::deque<Json> queue_;
  std::map<std::int64_t, std::string> listeners_;
  bool flush_posted_ = false;
  std::function<void(std::string)> pull_;  // called on the main thread only
};

}  // namespace vortle::window
