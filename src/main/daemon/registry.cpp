/*
 * Admits daemon connections under per-user and total caps and tracks the work they have pending. A
 * successful admit() counts the place and hands out a ticket, whose destructor gives the place
 * back through release(). Each queued() needs a matching done(), since both move the ticket's own
 * count and the registry's sum. When that sum reaches zero, waiters in wait_idle() are woken,
 * which is what drain() relies on at shutdown.
 */
#include "main/daemon/registry.h"

#include <algorithm>
#include <utility>

namespace vortle::daemon {

namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ConnectionTicket::ConnectionTicket(std::shared_ptr<ConnectionRegistry> registry, uid_t uid)
    : registry_(std::move(registry)), uid_(uid), last_done_ns_(steady_ns()) {}

ConnectionTicket::~ConnectionTicket() { registry_->release(*this); }

void ConnectionTicket::attach(std::shared_ptr<CancelSlot> slot) {
  std::lock_guard lock(registry_->mutex_);
  // Slots are held weakly, so those of ended connections are dropped here or the list would grow
  // with every attach.
  std::erase_if(registry_->slots_, [](const auto& w) { return w.expired(); });
  registry_->slots_.push_back(std::move(slot));
}

void ConnectionTicket::queued() {
  pending_.fetch_add(1);
  registry_->pending_.fetch_add(1);
}

void ConnectionTicket::done() {
  // Stored before the count falls, so whoever sees the ticket no longer busy also sees this finish
  // time.
  last_done_ns_.store(steady_ns());
  pending_.fetch_sub(1);
  if (registry_->pending_.fetch_sub(1) == 1) registry_->changed();
}

std::chrono::steady_clock::time_point ConnectionTicket::last_done() const {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(last_done_ns_.load()));
}

std::expected<std::shared_ptr<ConnectionTicket>, std::string> ConnectionRegistry::admit(uid_t uid) {
  {
    std::lock_guard lock(mutex_);
    std::size_t& mine = per_user_[uid];
    std::size_t ceiling = limits_.total;
    // With the default limits root may fill 256 places, a user's first connection needs a total
    // below 240, and further ones below 224. The min keeps the unsigned ceiling from wrapping when
    // a reserve exceeds it.
    if (uid != 0) ceiling -= std::min(ceiling, limits_.kept_for_root);
    if (uid != 0 && mine > 0) ceiling -= std::min(ceiling, limits_.kept_for_newcomers);
    if (total_ >= ceiling || mine >= limits_.per_user) {
      const bool per_user = total_ < ceiling;
      // The lookup above created a zero entry for a new uid; `mine` dangles once it is erased.
      if (mine == 0) per_user_.erase(uid);
      if (per_user) {
        return std::unexpected("Too many connections to the helper for UID " + std::to_string(uid) +
                               " (at most " + std::to_string(limits_.per_user) + " at once)");
      }
      return std::unexpected("Too many connections to the helper (at most " +
                             std::to_string(ceiling) + " at once)");
    }
    ++mine;
    ++total_;
  }
  return std::make_shared<ConnectionTicket>(shared_from_this(), uid);
}

void ConnectionRegistry::release(const ConnectionTicket& ticket) {
  // Whatever the connection still counted as pending is gone with it.
  const int left = ticket.pending_.load();
  if (left > 0) pending_.fetch_sub(left);
  {
    std::lock_guard lock(mutex_);
    --total_;
    auto it = per_user_.find(ticket.uid_);
    if (it != per_user_.end() && --it->second == 0) per_user_.erase(it);
  }
  changed();
}

void ConnectionRegistry::changed() {
  // Taken so that a waiter between its test and its wait cannot miss the notification.
  { std::lock_guard lock(mutex_); }
  idle_.notify_all();
}

bool ConnectionRegistry::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return pending_.load() <= 0; });
}

void ConnectionRegistry::cancel_all() {
  // Strong references keep the slots alive while they are cancelled after the lock is released.
  std::vector<std::shared_ptr<CancelSlot>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : slots_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (const auto& s : live) request_cancel(*s);
}

void ConnectionRegistry::drain() {
  // By default this waits up to 30 seconds, then 10 more after cancelling, and returns even if
  // requests still run.
  if (wait_idle(limits_.drain_timeout)) return;
  cancel_all();
  (void)wait_idle(limits_.cancel_timeout);
}

}  // namespace vortle::daemon
