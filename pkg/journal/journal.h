// journal: an append-only log of opaque records on disk, with group commit
// and background snapshots, from which a process rebuilds its state at start.
//
//   journal::Options options;                    // FSYNC=always by default
//   auto opened = journal::Journal::Open("/var/lib/api/produce", options,
//                                        [&](std::string_view record) { return Apply(record); });
//   if (!opened) { /* opened.error().Message(): the file, the offset or the reason */ }
//   for (const journal::TornTail& t : opened->replay.torn) { /* log one warning */ }
//   std::unique_ptr<journal::Journal> j = std::move(opened->journal);
//
//   const std::string_view batch[] = {item1, item2};   // one change, many records
//   j->Append(batch, [](errors::Status st) { /* durable (always), or why not */ });
//   j->BeginSnapshot(std::move(source), [](errors::Status st) { ... });
//
// Files, next to the path P given to Open (P itself is the lock file):
//   P.<generation>.log   journal files, records in append order (frame.h)
//   P.<generation>.snap  a snapshot: every record of the state before the
//                        journal file of the same generation, then an end record
//   P.<generation>.snap.tmp  a snapshot being written; removed at Open
// Replay reads the newest snapshot S (if any) and then the journal files of
// generation >= S in order; with no snapshot the journal files must start at
// generation 1, and no generation may be missing in between. A snapshot
// switches appends to a new journal file of generation G (after syncing the
// old one unless FSYNC=off), writes P.G.snap.tmp, fsyncs it, renames it to
// P.G.snap, fsyncs the directory, and only then removes the files of older
// generations. At every point in between, the files on disk replay to the
// same records: the old snapshot and every journal file, or the new snapshot
// and the journal files from G.
//
// Group commit: Append encodes the batch into the queue and returns. One
// writer thread takes everything queued, writes it with one pwrite and (with
// always) one fdatasync, then completes each append of the group in order.
// Appends made while a sync runs form the next group, so concurrent callers
// share syncs. A batch is replayed whole or not at all.
//
// Disk faults: a failed write fails its group with ErrUnavailable and the
// file is cut back to the last good record, so later appends may succeed
// when space returns. A failed fdatasync (or a cut that fails) makes the
// journal untrusted: pages the kernel dropped may never reach the disk, so
// every append fails with ErrUnavailable until a snapshot begun after the
// failure has been written; the snapshot carries the caller's state to new
// files.
//
// Thread safety: Append, BeginSnapshot, GetStats and Trusted may be called
// from any threads at once. Append completions run on the writer thread, in
// append order; a snapshot's on the snapshot thread. Completions must not
// block for long, wait for the journal, nor destroy it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/journal/file.h"
#include "pkg/journal/layout.h"
#include "pkg/journal/reader.h"

namespace catalogue::journal {

enum class SyncMode : std::uint8_t {
  kAlways,       // an append completes once fdatasync has put it on disk
  kEverySecond,  // an append completes once written; a sync follows within about a second
  kOff,          // an append completes once written; the kernel syncs when it likes
};

// "always", "everysec" or "off".
errors::Result<SyncMode> ParseSyncMode(std::string_view text);

// One fdatasync of the journal, as the optional observer sees it.
struct SyncEvent {
  std::uint64_t records = 0;  // records it made durable
  std::uint64_t bytes = 0;
  double seconds = 0;
};

struct Options {
  SyncMode sync = SyncMode::kAlways;
  // Test hook, called at each named point of kPoints before the step it
  // names. Returning an errno makes the step fail as if its system call had;
  // 0 lets it run. A test may also end the process here, as a crash would.
  // Runs on the writer and snapshot threads, possibly at once.
  std::function<int(std::string_view point)> at_point{};
  // Called on the writer thread after each fdatasync of the journal.
  std::function<void(const SyncEvent&)> on_sync{};
};

// The points Options::at_point is called at.
inline constexpr std::string_view kPoints[] = {
    "journal.write",      // a group's pwrite to the journal file
    "journal.sync",       // its fdatasync
    "rotate.create",      // creating the next journal file for a snapshot
    "rotate.switched",    // appends go to the new file; the snapshot has not started
    "snapshot.write",     // writing the snapshot's records to P.G.snap.tmp
    "snapshot.sync",      // its fsync
    "snapshot.rename",    // the rename to P.G.snap
    "snapshot.dir_sync",  // the fsync of the directory
    "snapshot.remove",    // removing each file of an older generation
    "snapshot.done",      // everything is on disk; the completion has not run
};

// What Open found.
struct ReplayReport {
  std::uint64_t snapshot_records = 0;
  std::uint64_t journal_records = 0;
  std::uint64_t generation = 0;  // of the journal file appends go to
  std::vector<TornTail> torn;    // dropped (and cut off) tails, oldest first
  double seconds = 0;
};

// Running totals since Open.
struct Stats {
  std::uint64_t bytes = 0;           // bytes written to journal files
  std::uint64_t records = 0;         // records written
  std::uint64_t syncs = 0;           // fdatasyncs of journal files
  std::uint64_t synced_records = 0;  // records those syncs made durable
  double sync_seconds = 0;           // time in them
  double max_sync_seconds = 0;
  std::uint64_t failed_appends = 0;  // appends completed with an error
  std::uint64_t journal_bytes = 0;   // size of the journal file appends go to
  std::uint64_t snapshots = 0;       // snapshots written
  double last_snapshot_seconds = 0;
  std::uint64_t last_snapshot_bytes = 0;
  bool trusted = true;
};

// The records of a snapshot, read on the snapshot thread (BeginSnapshot
// says what they must be).
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // The next record, or nothing after the last. A view stays valid until the
  // next call.
  virtual std::optional<std::string_view> Next() = 0;
};

// Called once with the outcome of an append or a snapshot.
using Done = std::move_only_function<void(errors::Status)>;

class Journal {
 public:
  struct Opened {
    std::unique_ptr<Journal> journal;
    ReplayReport replay;
  };

  // Locks path, replays the newest snapshot and the journal files after it
  // through visit (records in append order, batches whole), cuts torn tails
  // off, removes leftovers of an interrupted snapshot and opens the last
  // journal file for appending. Errors: ErrLocked when another process holds
  // the lock, ErrCorrupt for damage before a file's end or a missing
  // generation, ErrUnavailable for a file that cannot be opened, read or
  // written; a visit error is returned unchanged.
  static errors::Result<Opened> Open(const std::string& path, Options options,
                                     const Visitor& visit);

  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Completes every queued append (writing it), waits for a running snapshot,
  // then releases the lock. REQUIRES: no Append or BeginSnapshot runs or follows.
  ~Journal();

  // Queues one batch; done runs once on the writer thread, never inside
  // Append: success once the batch is written (and, with always, synced),
  // else an ErrUnavailable error and nothing of the batch counts as durable.
  // Batches reach the file in the order of the Append calls.
  // REQUIRES: records is not empty; each record is at most kMaxPayload bytes.
  void Append(std::span<const std::string_view> records, Done done);

  // Starts a snapshot of the state source yields. REQUIRES: the caller
  // orders this call with its appends so that source yields the records of
  // every batch appended before it (compacted as the caller likes), and
  // either none appended after it or, when source is read while the
  // caller's state changes, records whose replay with the journal after
  // them gives the same state (records that each set or remove one key, say,
  // each key's last one winning). Appends go on meanwhile. done runs on
  // the snapshot thread once the snapshot is on disk and older files are
  // gone, or with the error that stopped it (the older files then stay).
  // Returns ErrBusy, without calling done, while another snapshot runs;
  // once a snapshot's done has been called (even from inside it), a new
  // one may begin.
  errors::Status BeginSnapshot(std::unique_ptr<SnapshotSource> source, Done done);

  Stats GetStats() const;
  // False after a failed sync, until a snapshot begun after it is written.
  bool Trusted() const;

 private:
  struct Waiter {
    Done done;
    std::uint32_t records = 0;
    std::optional<errors::Error> refused;  // failed before reaching the queue
  };
  struct Group {
    std::string bytes;
    std::vector<Waiter> waiters;
    std::uint64_t records = 0;
    std::optional<errors::Error> untrusted;  // the journal was untrusted when it was taken
  };
  struct Rotation {
    std::size_t bytes = 0;    // queued bytes that go to the old file
    std::size_t waiters = 0;  // and their waiters
    std::unique_ptr<SnapshotSource> source;
    Done done;
  };
  Journal(Options options, Layout layout, Fd log, std::uint64_t generation, std::uint64_t log_end);

  int Point(std::string_view name) const;
  void WriterLoop();
  // Takes what the next group is: everything queued, or what precedes a
  // rotation. Sets rotation when the group ends with one.
  Group TakeGroup(std::optional<Rotation>& rotation);
  void WriteGroup(Group& group);
  void Complete(Group& group, const errors::Status& outcome);
  errors::Status SyncLog();
  void MarkUntrusted(const errors::Error& why);
  void Rotate(Rotation rotation);
  void WriteSnapshot(std::uint64_t generation, std::unique_ptr<SnapshotSource> source, Done done);
  errors::Status WriteSnapshotFiles(std::uint64_t generation, SnapshotSource& source,
                                    std::uint64_t& bytes);

  const Options options_;
  const Layout layout_;

  // The writer thread's own: the journal file appends go to.
  Fd log_;
  std::uint64_t generation_;
  std::uint64_t log_end_;               // the end of the last good record
  std::uint64_t unsynced_records_ = 0;  // written since the last sync
  std::uint64_t unsynced_bytes_ = 0;
  std::chrono::steady_clock::time_point last_sync_;

  mutable std::mutex mu_;
  std::condition_variable wake_;            // the writer: work queued or stopping
  std::string queued_;                      // frames not yet written; guarded by mu_
  std::vector<Waiter> waiters_;             // their appends, in order; guarded by mu_
  std::optional<Rotation> rotation_;        // guarded by mu_
  bool snapshot_running_ = false;           // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::optional<errors::Error> untrusted_;  // why; guarded by mu_
  std::uint64_t untrusted_generation_ = 0;  // guarded by mu_
  Stats stats_;                             // guarded by mu_

  std::thread snapshot_thread_;  // started by the writer; joined by the writer or ~Journal
  std::thread writer_;
};

// Appends and waits for the outcome, for callers that may block.
errors::Status AppendAndWait(Journal& journal, std::span<const std::string_view> records);

}  // namespace catalogue::journal
