/*
 * Keeps numbered change events in a ring and wakes the coroutines waiting for them. A publisher
 * fills slots under mutex_, releases it, then goes through the shards and posts a wake to each
 * that has none pending. The wake cancels the timers on which that shard's watchers sleep; the
 * events themselves are read with After. The ring and the shard list have separate locks, and
 * neither is taken while the other is held.
 */
#include "internal/feed/feed.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

#include "internal/feed/frame.h"
#include "pkg/check/check.h"

namespace catalogue::feed {

namespace asio = boost::asio;

// The watchers of one thread. watchers is touched on that thread only;
// scheduled tells publishers that a wake is already on its way there.
struct Feed::Shard {
  explicit Shard(asio::any_io_executor executor) : ex(executor), timer(executor) {}

  // On the shard's thread, when a publisher asked: wakes the watchers now,
  // or when kWakeInterval has passed since the last wake.
  static void Wake(const std::shared_ptr<Shard>& s) {
    const auto now = std::chrono::steady_clock::now();
    if (now - s->woke >= kWakeInterval) {
      s->WakeAll(now);
      return;
    }
    // scheduled stays true until WakeAll runs, so no second wake arrives to arm this timer again.
    // After a wake at 100 ms, one asked for at 102 ms runs at 105 ms.
    s->timer.expires_at(s->woke + kWakeInterval);
    s->timer.async_wait(
        [s](boost::system::error_code) { s->WakeAll(std::chrono::steady_clock::now()); });
  }

  void WakeAll(std::chrono::steady_clock::time_point now) {
    // An exchange, not a store: it reads the publishers' exchanges, so the
    // watchers see every event published before them.
    scheduled.exchange(false, std::memory_order_acq_rel);
    woke = now;
    for (Watcher* w : watchers) {
      if (!w->waiting_) continue;
      w->woken_ = true;
      // Cancelling only queues the completion: no Wait resumes inside this loop, so watchers does
      // not change during it.
      w->timer_.cancel();
    }
  }

  const asio::any_io_executor ex;
  std::atomic<bool> scheduled = false;
  // On the shard's thread only:
  asio::steady_timer timer;  // a wake put off until kWakeInterval has passed
  std::chrono::steady_clock::time_point woke{};
  // Plain pointers, valid because a Watcher adds itself when made and removes itself when
  // destroyed.
  std::vector<Watcher*> watchers;
};

Feed::Feed(std::size_t capacity) : capacity_(capacity), ring_(capacity) {
  CHECK(capacity >= 1, "a feed that keeps no event");
}

Feed::~Feed() = default;

void Feed::Publish(std::span<const produce::Change> changes) {
  if (changes.empty()) return;
  // Declared outside the locked block so that replaced events are freed after mutex_ is released.
  std::vector<EventPtr> evicted;
  {
    std::lock_guard lock(mutex_);
    for (const produce::Change& change : changes) {
      const std::uint64_t id = last_ + 1;
      // With a capacity of 3, event 4 goes to slot 1 and replaces event 1; first_ then moves from
      // 1 to 2.
      EventPtr& slot = ring_[id % capacity_];
      if (slot) evicted.push_back(std::move(slot));
      slot = std::make_shared<const Event>(Event{id, Frame(id, change)});
      last_ = id;
      if (last_ - first_ + 1 > capacity_) ++first_;
    }
  }
  Wake();
}

void Feed::PublishAt(std::uint64_t id, const produce::Change& change) {
  // The id is already known, so the frame is built before the lock is taken, which Publish cannot
  // do.
  auto event = std::make_shared<const Event>(Event{id, Frame(id, change)});
  std::vector<EventPtr> evicted;
  {
    std::lock_guard lock(mutex_);
    CHECK(id > last_, "an event id that does not increase");
    if (id != last_ + 1) {
      // A gap: what is kept no longer leads up to the new event.
      for (EventPtr& slot : ring_) {
        if (slot) evicted.push_back(std::move(slot));
      }
      first_ = id;
    }
    EventPtr& slot = ring_[id % capacity_];
    if (slot) evicted.push_back(std::move(slot));
    slot = std::move(event);
    last_ = id;
    if (last_ - first_ + 1 > capacity_) ++first_;
  }
  Wake();
}

void Feed::Restart(std::uint64_t last) {
  std::vector<EventPtr> evicted;
  {
    std::lock_guard lock(mutex_);
    for (EventPtr& slot : ring_) {
      if (slot) evicted.push_back(std::move(slot));
    }
    last_ = last;
    // An empty run: After(last) succeeds with nothing to add, and any other position is refused
    // until an event is published.
    first_ = last + 1;
  }
  Wake();
}

std::uint64_t Feed::Last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

bool Feed::After(std::uint64_t after, std::size_t most, std::vector<EventPtr>& out) const {
  std::lock_guard lock(mutex_);
  // With events 5 to 9 kept, 4 can go on, 3 cannot because event 4 is gone, and 10 is beyond the
  // newest.
  if (after > last_ || after + 1 < first_) return false;
  const std::uint64_t end = after + std::min<std::uint64_t>(most, last_ - after);
  for (std::uint64_t id = after + 1; id <= end; ++id) out.push_back(ring_[id % capacity_]);
  return true;
}

std::shared_ptr<Feed::Shard> Feed::ShardOf(const asio::any_io_executor& ex) {
  // Shards are told apart by the address of their context, so executors of one io_context share a
  // shard. Search and insertion happen under one lock, so two callers cannot each make one.
  const auto* context = &asio::query(ex, asio::execution::context);
  std::lock_guard lock(shards_mutex_);
  std::erase_if(shards_, [](const std::weak_ptr<Shard>& s) { return s.expired(); });
  for (const std::weak_ptr<Shard>& weak : shards_) {
    std::shared_ptr<Shard> s = weak.lock();
    if (s && &asio::query(s->ex, asio::execution::context) == context) return s;
  }
  auto made = std::make_shared<Shard>(ex);
  shards_.push_back(made);
  return made;
}

void Feed::Wake() {
  std::lock_guard lock(shards_mutex_);
  for (const std::weak_ptr<Shard>& weak : shards_) {
    std::shared_ptr<Shard> s = weak.lock();
    // A true flag means an earlier publisher's wake has yet to run and will cover this event too.
    if (!s || s->scheduled.exchange(true, std::memory_order_acq_rel)) continue;
    // Copied first because the next statement moves s into the handler, which keeps the shard
    // alive until it runs.
    const asio::any_io_executor ex = s->ex;
    asio::post(ex, [s = std::move(s)] { Shard::Wake(s); });
  }
}

Feed::Watcher::Watcher(Feed& feed, const asio::any_io_executor& ex)
    : shard_(feed.ShardOf(ex)), timer_(ex) {
  shard_->watchers.push_back(this);
}

Feed::Watcher::~Watcher() {
  auto& all = shard_->watchers;
  const auto it = std::find(all.begin(), all.end(), this);
  // The order of watchers has no meaning, so the last one fills the gap.
  if (it != all.end()) {
    *it = all.back();
    all.pop_back();
  }
}

asio::awaitable<Feed::Watcher::Woken> Feed::Watcher::Wait(
    std::chrono::steady_clock::time_point deadline) {
  // One timer serves both purposes: it expires at the deadline, and WakeAll cancels it for an
  // event.
  timer_.expires_at(deadline);
  waiting_ = true;
  woken_ = false;
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  waiting_ = false;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return Woken::kCancelled;
  // Looked at before ec: if the deadline expires and a wake comes before the coroutine resumes,
  // the event is reported.
  if (woken_) co_return Woken::kEvent;
  co_return ec ? Woken::kCancelled : Woken::kDeadline;
}

}  // namespace catalogue::feed
