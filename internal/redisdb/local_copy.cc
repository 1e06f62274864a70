/*
 * Serves reads from an in-memory store and sends writes to the store over Redis, keeping the two
 * in step through the stream's change ids. Load fills the memory store while the follower's
 * changes wait in held_, then replays them and turns serving_ on; from then on OnChange applies
 * each next id. Own writes run between BeginWrite and FinishWrite, which decide under mu_ whether
 * the result goes straight into the copy or the caller waits in CatchUp. A gap or a restarted
 * stream goes through BeginReload, which sends reads back to Redis until a new load succeeds.
 */
#include "internal/redisdb/local_copy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "internal/redisdb/redis_store.h"

namespace catalogue::redisdb {

namespace asio = boost::asio;
using produce::Change;

LocalCopy::LocalCopy(asio::io_context& io, std::shared_ptr<redis::Pool> pool, const redis::URL& url,
                     std::shared_ptr<produce::Store> writes, produce::Search search,
                     LocalCopyOptions options)
    : io_(io),
      pool_(std::move(pool)),
      url_(url),
      writes_(std::move(writes)),
      memory_(std::make_shared<produce::MemoryStore>(search)),
      options_(options),
      timer_(io),
      probe_timer_(io) {}

LocalCopy::~LocalCopy() { Stop(); }

// The follower is only built here; LoadOnce starts it once it has an id to start from. Its
// handlers hold weak pointers because the copy owns the follower, and a shared one would form a
// cycle. The two coroutines do own the copy while they run, so Probe keeps it alive until Stop.
void LocalCopy::Start() {
  std::weak_ptr<LocalCopy> weak = weak_from_this();
  follower_ = std::make_unique<ChangeFollower>(
      io_, url_,
      ChangeFollower::Handler{.change =
                                  [weak](std::uint64_t id, const Change& change) {
                                    if (auto self = weak.lock()) self->OnChange(id, change);
                                  },
                              .restart =
                                  [weak](std::uint64_t) {
                                    if (auto self = weak.lock()) self->BeginReload();
                                  }},
      options_.follower);
  asio::co_spawn(
      io_, [self = shared_from_this()] { return self->Load(); }, asio::detached);
  asio::co_spawn(
      io_, [self = shared_from_this()] { return self->Probe(); }, asio::detached);
}

void LocalCopy::Stop() {
  // Later calls, the destructor's among them, return here.
  if (stopped_.exchange(true)) return;
  if (follower_) follower_->Stop();
  // The timers are used on io_'s thread, so they are cancelled there. The pointer is weak because
  // the destructor also comes this way, when no shared owner can be made any more.
  asio::post(io_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->timer_.cancel();
      self->probe_timer_.cancel();
    }
  });
}

LocalCopy::LagNow LocalCopy::Lag() const {
  std::lock_guard lock(mu_);
  LagNow lag;
  // newest_ is only read now and then, so applied_ may be ahead of it: with newest_ 7 and applied_
  // 9 the unsigned difference would wrap, and the lag stays 0.
  if (newest_ > applied_) lag.events = newest_ - applied_;
  if (lag.events > 0 || reloading_) {
    lag.seconds = std::chrono::duration<double>(Clock::now() - caught_up_).count();
  }
  return lag;
}

bool LocalCopy::Available() const { return loaded_.load() && writes_->Available(); }

LocalCopy::Begun LocalCopy::BeginWrite() {
  std::lock_guard lock(mu_);
  // Several writes may begin at the same seq_, hence a multiset. Every BeginWrite needs its
  // FinishWrite, or recent_ and followed_ are not pruned past this entry.
  writing_.insert(seq_);
  return {seq_, reloads_};
}

bool LocalCopy::FinishWrite(Begun begun, std::span<const Change> changes) {
  std::lock_guard lock(mu_);
  bool behind = false;
  if (!changes.empty()) {
    // A load that is running, or that began since the write did, may have read its pages before or
    // after the write, so only the stream can place it.
    if (reloading_ || reloads_ != begun.reloads) {
      behind = true;
    } else {
      for (const Change& change : changes) {
        const auto followed = followed_.find(std::pmr::string(change.key, &notes_memory_));
        // Example: the write began at seq 5 and a change of its key was followed as seq 6. Which
        // of the two Redis made last is not known here, so the copy is left to the stream's order.
        if (followed != followed_.end() && followed->second > begun.seq) {
          behind = true;
          continue;
        }
        const bool deleted = change.kind == Change::Kind::kDeleted;
        // Noted and applied under one hold of mu_, so ApplyFollowed cannot come between and put an
        // older change over this one.
        mine_[std::pmr::string(change.key, &notes_memory_)].push_back(
            {deleted,
             std::pmr::string(deleted ? std::string_view() : change.bytes, &notes_memory_)});
        memory_->Apply(change);
      }
    }
  }
  // Erases by iterator, since erasing by value would also remove other writes begun at the same
  // seq.
  writing_.erase(writing_.find(begun.seq));
  // An entry matters only to a write begun before it. With writes in flight from 5 and 8, entries
  // up to 5 go; with none in flight, all go.
  const std::uint64_t keep = writing_.empty() ? seq_ : *writing_.begin();
  while (!recent_.empty() && recent_.front().first <= keep) {
    const auto& [seq, key] = recent_.front();
    // A key followed at 3 and again at 7 has 7 in followed_, so dropping entry 3 must leave it
    // there.
    if (auto newest = followed_.find(key); newest != followed_.end() && newest->second == seq) {
      followed_.erase(newest);
    }
    recent_.pop_front();
  }
  return behind;
}

// The id is read after the write has returned, so it is at least that of the write's own entry.
// The copy is then polled each millisecond, on the caller's executor. If the id can't be read
// there is nothing to wait for, and once a reload begins reads go to Redis anyway.
asio::awaitable<void> LocalCopy::CatchUp() {
  const auto deadline = Clock::now() + kCatchUpWait;
  const std::optional<std::uint64_t> newest = co_await NewestID();
  if (!newest) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (Serving() && Clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      if (applied_ >= *newest) co_return;
    }
    timer.expires_after(std::chrono::milliseconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void LocalCopy::ApplyFollowed(std::uint64_t id, const Change& change) {
  applied_ = id;
  // Unlike ids, which may begin again after a restart, seq_ only grows, so writes can be ordered
  // by it.
  ++seq_;
  if (!writing_.empty()) {
    recent_.emplace_back(seq_, change.key);
    followed_[recent_.back().second] = seq_;
  }
  bool apply = true;
  if (!mine_.empty()) {
    if (auto it = mine_.find(std::pmr::string(change.key, &notes_memory_)); it != mine_.end()) {
      std::pmr::deque<Mine>& waiting = it->second;
      const bool deleted = change.kind == Change::Kind::kDeleted;
      const Mine& first = waiting.front();
      // Example: this instance put v1 while the stream still had an older v0 of the key to bring.
      // v0 doesn't match and is passed over, v1 matches and removes the note, and the key's next
      // change is applied again.
      if (first.deleted == deleted && (deleted || first.bytes == change.bytes)) {
        waiting.pop_front();
      }
      // Older than the own change the copy shows, or that change itself.
      apply = false;
      if (waiting.empty()) mine_.erase(it);
    }
  }
  if (apply) memory_->Apply(change);
  if (applied_ >= newest_) caught_up_ = Clock::now();
}

void LocalCopy::OnChange(std::uint64_t id, const Change& change) {
  {
    std::lock_guard lock(mu_);
    if (!reloading_ && id == applied_ + 1) {
      ApplyFollowed(id, change);
      return;
    }
    // Held has one text: the former bytes for a delete, the new bytes otherwise. LoadOnce splits
    // them again.
    held_.push_back(
        {id, change.kind, std::string(change.key),
         std::string(change.kind == Change::Kind::kDeleted ? change.before : change.bytes)});
    if (reloading_) return;
  }
  // A gap: the changes between are no longer in the stream.
  BeginReload();
}

void LocalCopy::BeginReload() {
  {
    std::lock_guard lock(mu_);
    // Counted even when a load is already running, so that writes in flight see that their start
    // no longer holds.
    ++reloads_;
    if (reloading_) {
      // The running load read its start id from the former stream; again_ makes it fail at its
      // end, and Load repeats it.
      again_ = true;
      return;
    }
    reloading_ = true;
    serving_.store(false, std::memory_order_release);
    mine_.clear();
  }
  asio::co_spawn(
      io_, [self = shared_from_this()] { return self->Load(); }, asio::detached);
}

asio::awaitable<void> LocalCopy::Sleep(asio::steady_timer& timer, std::chrono::milliseconds d) {
  timer.expires_after(d);
  boost::system::error_code ec;
  // Cancelling the timer ends the wait without an exception, so the calling loop goes on to check
  // stopped_.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::optional<std::uint64_t>> LocalCopy::NewestID() {
  errors::Result<redis::Reply> reply =
      co_await pool_->Exec("XREVRANGE", kChangeStream, "+", "-", "COUNT", "1");
  if (!reply) co_return std::nullopt;
  co_return NewestChangeID(*reply);
}

asio::awaitable<void> LocalCopy::Load() {
  while (!stopped_.load()) {
    const bool done = co_await LoadOnce();
    if (done) break;
    co_await Sleep(timer_, options_.retry);
  }
}

// One attempt at a load: true when done or stopped, false to try again. A failed attempt leaves
// reloading_ set, so changes stay held and reads stay with Redis.
asio::awaitable<bool> LocalCopy::LoadOnce() {
  {
    std::lock_guard lock(mu_);
    // Whatever was held so far is covered by the newest id read next and by the pages read after
    // it.
    held_.clear();
    again_ = false;
  }
  const std::optional<std::uint64_t> newest = co_await NewestID();
  if (!newest || stopped_.load()) co_return stopped_.load();
  // Started after the id is read and before the first page, so changes made during paging are
  // delivered and held. Later attempts find it already following.
  if (!follower_started_) {
    follower_started_ = true;
    follower_->Start(*newest);
  }
  // On a reload the copy holds items Redis may no longer hold.
  const errors::Result<std::size_t> before = co_await memory_->Count();
  const bool track = before && *before > 0;
  std::unordered_set<std::string> seen;
  produce::PageRequest request(std::nullopt, options_.page);
  for (;;) {
    errors::Result<produce::Page> page = co_await writes_->List(request);
    if (stopped_.load()) co_return true;
    if (!page) co_return false;
    for (const produce::StoredItem& item : page->items) {
      // Applied without mu_: while reloading_ is set, neither OnChange nor FinishWrite touches the
      // memory store.
      memory_->Apply({Change::Kind::kCreated, item.key, item.bytes});
      if (track) seen.insert(item.key);
    }
    if (!page->next) break;
    request.after = std::move(page->next);
  }
  if (track) {
    std::vector<std::string> gone;
    memory_->Capture([&](produce::ItemList items, const produce::Footprint&) {
      for (std::size_t i = 0; i < items.Size(); ++i) {
        if (!seen.contains(std::string(items[i].key))) gone.emplace_back(items[i].key);
      }
    });
    for (const std::string& key : gone) memory_->Apply({Change::Kind::kDeleted, key, {}});
  }
  std::lock_guard lock(mu_);
  if (again_) co_return false;
  mine_.clear();
  applied_ = *newest;
  for (const Held& h : held_) {
    // Example: with newest 10, a held 9 or 10 is already in the pages and is skipped. 11 is
    // applied even if a page showed it, and 12 must follow; a 13 there instead means a gap.
    if (h.id <= *newest) continue;
    if (h.id != applied_ + 1) co_return false;  // trimmed meanwhile: load again
    const bool deleted = h.kind == Change::Kind::kDeleted;
    ApplyFollowed(h.id, {h.kind, h.key, deleted ? std::string_view() : h.bytes,
                         deleted ? std::string_view(h.bytes) : std::string_view()});
  }
  held_.clear();
  if (applied_ >= newest_) caught_up_ = Clock::now();
  reloading_ = false;
  loaded_.store(true);
  // Set last and with release, so a reader that sees true also sees the loaded copy.
  serving_.store(true, std::memory_order_release);
  co_return true;
}

asio::awaitable<void> LocalCopy::Probe() {
  while (!stopped_.load()) {
    const std::optional<std::uint64_t> newest = co_await NewestID();
    if (newest) {
      std::lock_guard lock(mu_);
      // A failed read keeps the former value; after a restart of the stream the new one may be
      // lower.
      newest_ = *newest;
      if (!reloading_ && applied_ >= newest_) caught_up_ = Clock::now();
    }
    co_await Sleep(probe_timer_, options_.probe);
  }
}

asio::awaitable<produce::BatchOutcome> LocalCopy::InsertNew(produce::ItemBatch items) {
  const Begun begun = BeginWrite();
  // The batch is passed as a copy, because the changes below are views into items.
  produce::BatchOutcome out = co_await writes_->InsertNew(items);
  std::vector<Change> changes;
  changes.reserve(out.stored);
  // What is stored is the front of the batch: if d, a, e stops at a, stored is 1 and only d is
  // applied.
  for (std::size_t i = 0; i < out.stored && i < items.Size(); ++i) {
    changes.push_back({Change::Kind::kCreated, items[i].key, items[i].bytes});
  }
  if (FinishWrite(begun, changes)) co_await CatchUp();
  co_return out;
}

asio::awaitable<errors::Result<produce::StoredItem>> LocalCopy::Find(std::string_view key) {
  // The choice is made at the call; a reload that begins later doesn't move this read to Redis.
  return Serving() ? memory_->Find(key) : writes_->Find(key);
}

asio::awaitable<errors::Status> LocalCopy::Remove(std::string_view key) {
  const Begun begun = BeginWrite();
  errors::Status done = co_await writes_->Remove(key);
  const Change change{Change::Kind::kDeleted, key, {}};
  const bool behind =
      FinishWrite(begun, done ? std::span<const Change>(&change, 1) : std::span<const Change>());
  if (behind) co_await CatchUp();
  co_return done;
}

asio::awaitable<errors::Result<produce::PutOutcome>> LocalCopy::Put(produce::StoredItem item,
                                                                    produce::Expect expect) {
  const Begun begun = BeginWrite();
  errors::Result<produce::PutOutcome> done =
      co_await writes_->Put(std::move(item), std::move(expect));
  if (done) {
    // item has been moved from, so the change takes its views from the outcome, which lives until
    // the return.
    const Change change{done->created ? Change::Kind::kCreated : Change::Kind::kUpdated,
                        done->item.key, done->item.bytes};
    if (FinishWrite(begun, std::span<const Change>(&change, 1))) co_await CatchUp();
  } else {
    FinishWrite(begun, {});
  }
  co_return done;
}

asio::awaitable<errors::Status> LocalCopy::RemoveIf(std::string_view key, produce::Expect expect) {
  const Begun begun = BeginWrite();
  errors::Status done = co_await writes_->RemoveIf(key, std::move(expect));
  const Change change{Change::Kind::kDeleted, key, {}};
  const bool behind =
      FinishWrite(begun, done ? std::span<const Change>(&change, 1) : std::span<const Change>());
  if (behind) co_await CatchUp();
  co_return done;
}

asio::awaitable<errors::Result<produce::Page>> LocalCopy::List(produce::PageRequest request) {
  return Serving() ? memory_->List(std::move(request)) : writes_->List(std::move(request));
}

asio::awaitable<errors::Result<std::size_t>> LocalCopy::Count() {
  return Serving() ? memory_->Count() : writes_->Count();
}

}  // namespace catalogue::redisdb
