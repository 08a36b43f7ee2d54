/*
 * Queues JSON items for the current page and delivers them in batches through a reply callback
 * that set_pull stores. A batch uses the callback up, so later items wait for the next set_pull.
 * Items carry the page number they were made for, and push drops those of an earlier page. The
 * mutex guards the shared state, but posting and replying happen outside it.
 */
#include "main/window/outbox.h"

namespace vortle::window {

void Outbox::answer(std::uint64_t page, std::int64_t id, bool ok, const Json& value) {
  Json item{{"k", "answer"}, {"id", id}, {"ok", ok}};
  item[ok ? "value" : "error"] = value;
  push(page, std::move(item));
}

void Outbox::record(std::uint64_t page, std::int64_t channel, const Json& value) {
  push(page, Json{{"k", "record"}, {"ch", channel}, {"value", value}});
}

void Outbox::close_channel(std::uint64_t page, std::int64_t channel) {
  push(page, Json{{"k", "close"}, {"ch", channel}});
}

void Outbox::emit(const std::string& event, const Json& payload) {
  std::uint64_t page;
  Json ids = Json::array();
  {
    std::lock_guard lock(mutex_);
    // Read under the same lock as the listeners: if new_page runs before the push, the numbers
    // differ and the stale ids are dropped.
    page = page_;
    for (const auto& [id, name] : listeners_) {
      if (name == event) ids.push_back(id);
    }
  }
  if (ids.empty()) return;
  push(page, Json{{"k", "event"}, {"l", std::move(ids)}, {"event", event}, {"payload", payload}});
}

std::uint64_t Outbox::page() const {
  std::lock_guard lock(mutex_);
  return page_;
}

std::uint64_t Outbox::new_page() {
  std::lock_guard lock(mutex_);
  queue_.clear();
  listeners_.clear();
  pull_ = nullptr;
  return ++page_;
}

void Outbox::listen(const std::string& event, std::int64_t listener) {
  std::lock_guard lock(mutex_);
  listeners_[listener] = event;
}

void Outbox::unlisten(std::int64_t listener) {
  std::lock_guard lock(mutex_);
  listeners_.erase(listener);
}

void Outbox::set_pull(std::function<void(std::string)> reply) {
  {
    std::lock_guard lock(mutex_);
    pull_ = std::move(reply);
  }
  flush();
}

void Outbox::push(std::uint64_t page, Json item) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    if (page != page_) return;
    queue_.push_back(std::move(item));
    // Only the push that turns the flag on posts a flush; three quick pushes share one.
    post = !std::exchange(flush_posted_, true);
  }
  if (post) {
    auto self = weak_from_this();
    if (!post_([self] {
          if (auto o = self.lock()) o->flush();
        })) {
      std::lock_guard lock(mutex_);
      // The item stays queued; clearing the flag lets the next push try posting again.
      flush_posted_ = false;
    }
  }
}

void Outbox::flush() {
  std::string batch;
  std::function<void(std::string)> reply;
  {
    std::lock_guard lock(mutex_);
    flush_posted_ = false;
    if (!pull_ || queue_.empty()) return;
    Json items = Json::array();
    for (auto& item : queue_) items.push_back(std::move(item));
    queue_.clear();
    // Invalid UTF-8 is replaced, since the default handler would throw after the queue was
    // emptied.
    batch = items.dump(-1, ' ', false, Json::error_handler_t::replace);
    reply = std::exchange(pull_, nullptr);
  }
  reply(std::move(batch));
}

}  // namespace vortle::window
