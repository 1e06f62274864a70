// Feed: the catalogue's change feed in one process. It keeps the last events
// (kKeptEvents by default) in a ring, each with its whole frame (frame.h)
// made once and shared by every watcher, and wakes the watchers waiting for
// the next one.
//
// Ids. Every event has an id, one more than the event before it (Publish),
// or the id the catalogue gave it (PublishAt: the Redis store numbers its
// events in Redis, so every instance gives one change one id). Ids only
// increase. The ring keeps a run of consecutive ids: PublishAt after a gap
// forgets the events before it, so a watcher never passes over a change
// silently; it is told to reload instead.
//
// Watchers. A Watcher is made on the thread (the io_context) of the stream
// it feeds and used only there. Its Wait completes when an event is
// published after it began, when its deadline passes, or when the awaiting
// coroutine is cancelled. Publishing wakes each thread's waiting watchers
// with at most one post per thread however many events come meanwhile (and
// at most one wake per kWakeInterval), so a change costs the publisher a
// few atomic operations per thread, never per watcher.
//
// Thread safety: every member of Feed may be called from any threads at
// once; Publish is cheap enough to call under a store's lock. A Watcher is
// used on its own thread only. A thread's watchers share what the feed
// keeps for that thread, which goes with the last of them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/produce/store.h"

namespace catalogue::feed {

// The events a feed keeps by default.
inline constexpr std::size_t kKeptEvents = 100000;

// The shortest time between two wakes of one thread's watchers: events
// published closer together than this go out together, in one write per
// stream rather than one each, which is what a stream costs the server
// (and its reader). A wake after a quiet spell is not delayed.
inline constexpr std::chrono::milliseconds kWakeInterval{5};

// One event as watchers send it.
struct Event {
  std::uint64_t id = 0;
  std::string frame;
};
using EventPtr = std::shared_ptr<const Event>;

class Feed {
 public:
  explicit Feed(std::size_t capacity = kKeptEvents);
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Adds one event per change, in order, with the ids after Last().
  void Publish(std::span<const produce::Change> changes);
  // Adds the event of change with the id the catalogue gave it. An id that
  // does not follow Last() (a gap) first forgets every event kept.
  // REQUIRES: id > Last().
  void PublishAt(std::uint64_t id, const produce::Change& change);

  // Forgets every event kept and goes on after `last`, which may be below
  // Last(): the catalogue's numbering began anew (its store lost its
  // changes). A watcher past it is told to reload.
  void Restart(std::uint64_t last);

  // The id of the newest event; 0 before the first.
  std::uint64_t Last() const;

  // Whether a watcher that has had every event up to `after` can go on from
  // there: after is Last(), or an event after it is still kept. When it
  // can, appends to out, in order, the events after it, at most `most`.
  bool After(std::uint64_t after, std::size_t most, std::vector<EventPtr>& out) const;

  class Watcher;

 private:
  struct Shard;
  // The shard of the thread running ex's io_context, made on first use.
  std::shared_ptr<Shard> ShardOf(const boost::asio::any_io_executor& ex);
  void Wake();

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards ring_, first_, last_
  std::vector<EventPtr> ring_;
  std::uint64_t first_ = 1;  // id of the oldest event kept (last_ + 1 when none)
  std::uint64_t last_ = 0;

  std::mutex shards_mutex_;
  // One per thread with watchers, owned by them; guarded by shards_mutex_.
  std::vector<std::weak_ptr<Shard>> shards_;
};

// One stream's wait for the next event, on the stream's own thread.
class Feed::Watcher {
 public:
  Watcher(Feed& feed, const boost::asio::any_io_executor& ex);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  enum class Woken { kEvent, kDeadline, kCancelled };
  // Waits until an event is published, the deadline passes or the awaiting
  // coroutine is cancelled (its cancellation state then says so). Events
  // published before the wait began do not wake it: read After first.
  boost::asio::awaitable<Woken> Wait(std::chrono::steady_clock::time_point deadline);

 private:
  friend struct Feed::Shard;
  std::shared_ptr<Shard> shard_;
  boost::asio::steady_timer timer_;
  bool waiting_ = false;
  bool woken_ = false;
};

}  // namespace catalogue::feed
