// Durable: the journal (pkg/journal) of an in-memory catalogue. Open replays
// DATAFILE's snapshot and journal into the store, then attaches itself as the
// store's ChangeSink, so that every later change is appended as one journal
// batch in the order it took effect, and its caller is answered only once the
// journal has it (with FSYNC=always: on disk, requests sharing one fdatasync).
//
// Snapshots are written in the background while writes go on: automatically
// when the records appended since the last snapshot pass twice the size of
// the live data (keys and item texts) and kSnapshotMinimum, and on
// Snapshot(). Beginning one takes no store lock: the snapshot thread reads
// the store a page at a time, so writes never wait for it, and the journal
// file begun with it replays every change made meanwhile over it (each
// record sets or removes one key).
//
// Disk faults: when an append fails (a full disk, EIO, a failed fdatasync)
// the store refuses every change with ErrStoreUnavailable and is not
// Available (/ready 503); reads go on. A background thread then writes a
// snapshot each second until one succeeds: it carries the table to new files,
// after which changes are admitted again. Each change of state is logged
// once.
//
// Thread safety: the sink members run under the store's write lock (store.h);
// Snapshot and Stats may be called from any threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/produce/memory_store.h"
#include "pkg/errors/errors.h"
#include "pkg/journal/journal.h"
#include "pkg/logging/logging.h"
#include "pkg/metrics/metrics.h"

namespace catalogue::persist {

// Appended bytes below which no automatic snapshot is taken.
inline constexpr std::uint64_t kSnapshotMinimum = 1 << 20;

struct Options {
  std::string path;  // DATAFILE
  journal::SyncMode sync = journal::SyncMode::kAlways;
  // The journal's test hook (journal::Options::at_point).
  std::function<int(std::string_view point)> at_point{};
  // Where the journal's metrics are registered; none for no metrics. Must
  // outlive the Durable's last scrape.
  metrics::Registry* registry = nullptr;
};

class Durable final : public produce::ChangeSink {
 public:
  // Locks and replays the files into store (which must be empty and not yet
  // shared) and attaches to it. Torn tails are logged as warnings. Errors:
  // those of journal::Journal::Open (the file and offset of corruption, the
  // lock held by another process, a file that cannot be opened), and a
  // record that is not a catalogue change.
  static errors::Result<std::unique_ptr<Durable>> Open(Options options,
                                                       std::shared_ptr<produce::MemoryStore> store,
                                                       std::shared_ptr<logging::Logger> logger);

  // Stops the background thread and closes the journal (writing what is
  // queued). REQUIRES: no store operation runs or follows.
  ~Durable() override;

  errors::Status Admit() override;
  std::shared_ptr<produce::Durability> Record(std::span<const produce::Change> changes,
                                              const produce::Footprint& after) override;

  // Begins a snapshot now; journal::ErrBusy while one is being written.
  errors::Status Snapshot();

  // The store this journal keeps.
  std::shared_ptr<produce::MemoryStore> Store() const { return store_; }
  journal::Stats Stats() const { return journal_->GetStats(); }
  const journal::ReplayReport& Replay() const { return replay_; }

 private:
  Durable(std::shared_ptr<produce::MemoryStore> store, std::shared_ptr<logging::Logger> logger)
      : store_(std::move(store)), logger_(std::move(logger)) {}

  void AddMetrics(metrics::Registry& registry);
  void Maintain();
  void SnapshotDone(std::uint64_t epoch, const errors::Status& outcome);
  void Fault(const errors::Error& why);

  std::shared_ptr<produce::MemoryStore> store_;
  std::shared_ptr<logging::Logger> logger_;
  std::unique_ptr<journal::Journal> journal_;
  journal::ReplayReport replay_;

  // Bytes appended since the last snapshot began: added to under the store's
  // write lock, taken when a snapshot begins (on any thread).
  std::atomic<std::uint64_t> appended_ = 0;

  mutable std::mutex mu_;
  std::condition_variable wake_;        // the maintenance thread
  std::optional<errors::Error> fault_;  // why changes are refused; guarded by mu_
  std::uint64_t epoch_ = 0;             // faults so far; guarded by mu_
  bool snapshot_wanted_ = false;        // guarded by mu_
  bool stopping_ = false;               // guarded by mu_
  std::atomic<bool> faulted_ = false;   // fault_ is set, read without mu_
  std::thread maintenance_;
};

}  // namespace catalogue::persist
