// LocalCopy: a Store over a catalogue kept in Redis that answers reads from a
// copy of the whole catalogue in this process's memory (a MemoryStore) and
// sends every write to Redis's scripts, so the HTTP layer serves reads at
// in-memory speed and writes as over Redis.
//
// The copy. Start loads it page by page from Redis, after reading the
// stream's newest change id N, then follows the stream of changes
// (ChangeFollower, follower.h) from N, applying each change in the order of
// its id. Changes made while the pages are read come after N and are
// applied again once the pages are in, so the copy ends at what Redis holds.
// A change whose id does not follow the last applied (entries trimmed before
// they were read) or a stream begun anew (Redis flushed or restarted empty)
// reloads the copy the same way; the copy also forgets what Redis no longer
// holds. Until the first load is done, and during a reload, reads go to
// Redis; Available() is false until the first load is done.
//
// Own writes. A write answered with success is applied to the copy before the
// write's await completes, so a caller reads its own writes from the same
// instance; until the stream brings the write's own entry back, the stream's
// earlier changes of that key are passed over (they are older). When the
// stream delivered a change of the same key while the write was in flight,
// or a reload came between, the write is not applied but waits (at most
// kCatchUpWait) until the copy holds what the stream held after the write.
//
// Staleness. Another instance's write is in this copy once the follower's
// XREAD has returned it: about one round trip to Redis after its script, more
// while the follower is behind (Lag()).
//
// Thread safety: every Store member may be called from any threads at once.
// Start, Stop and Lag may be called from any thread; the load and the
// follower run on the io_context given, which one thread runs.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/produce/memory_store.h"
#include "internal/produce/store.h"
#include "internal/redisdb/follower.h"
#include "pkg/redis/pool.h"
#include "pkg/redis/url.h"

namespace catalogue::redisdb {

// The longest a write waits for the copy to catch up with it.
inline constexpr std::chrono::milliseconds kCatchUpWait{1000};

struct LocalCopyOptions {
  std::size_t page = 1000;               // items per page of a load
  std::chrono::milliseconds retry{100};  // the wait after a failed load step
  std::chrono::milliseconds probe{250};  // between reads of the stream's newest id (Lag)
  FollowerOptions follower = {};
};

class LocalCopy final : public produce::Store, public std::enable_shared_from_this<LocalCopy> {
 public:
  // A copy of the catalogue that writes (a Redis store over pool, made with
  // the change feed on) keeps, loaded and followed on io from the server of
  // url. pool and io outlive the copy's work.
  LocalCopy(boost::asio::io_context& io, std::shared_ptr<redis::Pool> pool, const redis::URL& url,
            std::shared_ptr<produce::Store> writes, produce::Search search,
            LocalCopyOptions options = {});
  ~LocalCopy() override;

  // Begins the load and the following. Once. REQUIRES: the copy is owned by
  // a shared_ptr.
  void Start();
  // Ends the following and any load; reads go on from the copy as it is.
  void Stop();

  // Whether the first load is done.
  bool Loaded() const { return loaded_.load(); }

  struct LagNow {
    std::uint64_t events = 0;  // changes in the stream not yet in the copy
    double seconds = 0;        // since the copy last held every change known
  };
  // How far the copy is behind the newest change last read from the stream.
  LagNow Lag() const;

  boost::asio::awaitable<produce::BatchOutcome> InsertNew(produce::ItemBatch items) override;
  boost::asio::awaitable<errors::Result<produce::StoredItem>> Find(std::string_view key) override;
  boost::asio::awaitable<errors::Status> Remove(std::string_view key) override;
  boost::asio::awaitable<errors::Result<produce::PutOutcome>> Put(produce::StoredItem item,
                                                                  produce::Expect expect) override;
  boost::asio::awaitable<errors::Status> RemoveIf(std::string_view key,
                                                  produce::Expect expect) override;
  boost::asio::awaitable<errors::Result<produce::Page>> List(produce::PageRequest request) override;
  boost::asio::awaitable<errors::Result<std::size_t>> Count() override;
  // Once loaded, while Redis can take writes.
  bool Available() const override;

 private:
  using Clock = std::chrono::steady_clock;
  // What a write saw when it began.
  struct Begun {
    std::uint64_t seq;
    std::uint64_t reloads;
  };
  // A change the follower delivered during a load, kept to apply after it.
  struct Held {
    std::uint64_t id;
    produce::Change::Kind kind;
    std::string key;
    std::string bytes;
  };

  bool Serving() const { return serving_.load(std::memory_order_acquire); }
  Begun BeginWrite();
  // Applies the changes of a write that succeeded and keeps them until the
  // stream brings them back, and forgets the write. True when a change could
  // not be applied so (a change of its key came from the stream meanwhile, or
  // a reload): the write must then wait for the copy to catch up (CatchUp).
  bool FinishWrite(Begun begun, std::span<const produce::Change> changes);
  // Waits, at most kCatchUpWait, until the copy holds every change the
  // stream held when it began (or reads go to Redis).
  boost::asio::awaitable<void> CatchUp();
  // Under mu_: a change of the stream into the copy.
  void ApplyFollowed(std::uint64_t id, const produce::Change& change);
  void OnChange(std::uint64_t id, const produce::Change& change);
  void BeginReload();
  boost::asio::awaitable<void> Load();
  boost::asio::awaitable<bool> LoadOnce();
  boost::asio::awaitable<std::optional<std::uint64_t>> NewestID();
  boost::asio::awaitable<void> Probe();
  boost::asio::awaitable<void> Sleep(boost::asio::steady_timer& timer, std::chrono::milliseconds d);

  boost::asio::io_context& io_;
  std::shared_ptr<redis::Pool> pool_;
  const redis::URL url_;
  std::shared_ptr<produce::Store> writes_;
  std::shared_ptr<produce::MemoryStore> memory_;
  const LocalCopyOptions options_;
  std::unique_ptr<ChangeFollower> follower_;
  boost::asio::steady_timer timer_;        // on io_
  boost::asio::steady_timer probe_timer_;  // on io_

  bool follower_started_ = false;  // on io_
  std::atomic<bool> stopped_ = false;
  std::atomic<bool> loaded_ = false;
  std::atomic<bool> serving_ = false;  // reads from the copy: loaded and not reloading

  // Guards what follows, and orders the follower's changes against own writes.
  mutable std::mutex mu_;
  bool reloading_ = true;                 // changes followed are held, own writes not applied
  bool again_ = false;                    // the stream began anew during the load running
  std::uint64_t reloads_ = 0;             // loads begun
  std::uint64_t applied_ = 0;             // id of the last change in the copy
  std::uint64_t seq_ = 0;                 // changes followed into the copy
  std::multiset<std::uint64_t> writing_;  // seq_ at the start of each write in flight
  // What recent_, mine_ and each write's notes allocate: blocks of their
  // own, apart from the copy's records. Notes made between records and freed
  // soon after (when the stream brings a change back, when the writes in
  // flight end) would leave the heap the records live in full of small
  // holes, and every allocation of a read (a list page copies a thousand
  // items) would then pay for searching them.
  std::pmr::unsynchronized_pool_resource notes_memory_;
  // Keys followed while writes were in flight, by seq_, kept while a write
  // begun before them is.
  std::pmr::deque<std::pair<std::uint64_t, std::pmr::string>> recent_{&notes_memory_};
  // The seq_ of each key's newest entry in recent_: whether a key was
  // followed after a write began, without a walk over recent_ per write.
  std::pmr::unordered_map<std::pmr::string, std::uint64_t> followed_{&notes_memory_};
  std::vector<Held> held_;
  // An own change applied to the copy whose entry the stream has not brought
  // back yet: until it does, the stream's changes of that key are older and
  // are not applied.
  struct Mine {
    bool deleted;
    std::pmr::string bytes;
  };
  std::pmr::unordered_map<std::pmr::string, std::pmr::deque<Mine>> mine_{&notes_memory_};
  std::uint64_t newest_ = 0;                    // the stream's newest id, last read
  Clock::time_point caught_up_ = Clock::now();  // when applied_ last reached newest_
};

}  // namespace catalogue::redisdb
