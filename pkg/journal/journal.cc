/*
 * Keeps a log of records on disk by passing every append to one writer thread. Open replays the
 * files and then starts that thread; Append and BeginSnapshot only queue work under mu_ and wake
 * it. The writer takes a group, writes and perhaps syncs it, and runs its completions. If a
 * rotation was queued, it then switches to a new journal file and starts a thread that writes the
 * snapshot. The log file, its generation, its end and the unsynced counts belong to the writer and
 * are used without the lock, while the queue, flags and stats are shared under mu_.
 */
#include "pkg/journal/journal.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <utility>

#include "pkg/check/check.h"
#include "pkg/journal/errors.h"
#include "pkg/journal/frame.h"

namespace catalogue::journal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSyncInterval = std::chrono::seconds(1);
// A threshold, not a cap: the size is tested after a record is added, so a buffer can pass 1 MiB
// by part of that record's frame.
constexpr std::size_t kSnapshotBuffer = 1 << 20;

// The nice value of the snapshot thread. Writing a snapshot of a large
// catalogue is CPU work (encoding, CRC32C) that can wait, while requests
// cannot: at 10 the scheduler gives it about a tenth of what a server thread
// gets when both want a CPU, and all it wants when the CPUs are idle.
constexpr int kSnapshotNice = 10;

// Lowers the calling thread's priority to kSnapshotNice (Linux keeps a nice
// value per thread); a refusal leaves it as it was.
void LowerThreadPriority() {
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kSnapshotNice);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

errors::Error Missing(const std::string& path, const std::string& file) {
  return errors::Wrap(ErrCorrupt, "journal: " + path + ": " + file + " is missing");
}

// Replays the newest snapshot and the journal files after it; returns the
// generation and end of the last journal file, open for appending.
struct Replayed {
  Fd log;
  // Stays 0 when no journal file was read. Generations start at 1, so Open takes 0 to mean that
  // the first file has still to be created.
  std::uint64_t generation = 0;
  std::uint64_t log_end = 0;
};

errors::Result<Replayed> Replay(const Layout& layout, const Layout::Listing& listing,
                                const Visitor& visit, ReplayReport& report) {
  // Relies on the listing being in ascending order, so that back() is the newest. 0 stands for no
  // snapshot.
  const std::uint64_t snapshot = listing.snapshots.empty() ? 0 : listing.snapshots.back();
  if (snapshot != 0) {
    const std::string path = layout.SnapshotPath(snapshot);
    auto fd = OpenFile(path, O_RDONLY);
    if (!fd) return errors::Fail(fd.error());
    auto read = ReadSnapshotFile(*fd, path, visit);
    if (!read) return errors::Fail(read.error());
    report.snapshot_records = read->records;
  }
  Replayed replayed;
  // With snapshot 4 and logs 3, 4, 5, log 3 is skipped and 4 and 5 are replayed. With logs 4 and
  // 6, the pass for 6 still expects 5 and fails, naming 5 as missing. Without a snapshot the first
  // log must be 1.
  std::uint64_t expected = snapshot != 0 ? snapshot : 1;
  for (std::uint64_t generation : listing.logs) {
    if (generation < expected && snapshot != 0) continue;  // covered by the snapshot
    const std::string path = layout.LogPath(generation);
    if (generation != expected)
      return errors::Fail(Missing(layout.Path(), layout.LogPath(expected)));
    ++expected;
    auto fd = OpenFile(path, O_RDWR);
    if (!fd) return errors::Fail(fd.error());
    auto read = ReadJournalFile(*fd, path, visit);
    if (!read) return errors::Fail(read.error());
    report.journal_records += read->records;
    if (read->torn) {
      // Cuts the tail off before anything is appended at good_end; otherwise leftover bytes could
      // follow a shorter new record. The sync makes the cut itself last.
      if (auto st = Truncate(*fd, read->good_end, path); !st) return errors::Fail(st.error());
      if (auto st = FullSync(*fd, path); !st) return errors::Fail(st.error());
      report.torn.push_back(*read->torn);
    }
    // Each pass replaces the one before, so what remains after the loop is the newest file, still
    // open for appending.
    replayed = Replayed{std::move(*fd), generation, read->good_end};
  }
  // Rotate creates log G before snapshot G is written, so a snapshot without its log means that
  // appended records may be lost, not that there were none.
  if (snapshot != 0 && replayed.generation == 0) {
    return errors::Fail(Missing(layout.Path(), layout.LogPath(snapshot)));
  }
  return replayed;
}

// Removes what no replay reads: unfinished snapshots, and the snapshots and
// journal files older than the newest snapshot.
errors::Status RemoveStale(const Layout& layout, const Layout::Listing& listing) {
  // Without a snapshot this is 0, so both loops below break at their first element and no journal
  // file is removed.
  const std::uint64_t snapshot = listing.snapshots.empty() ? 0 : listing.snapshots.back();
  for (std::uint64_t g : listing.temps) {
    if (auto st = RemoveFile(layout.TempPath(g)); !st) return st;
  }
  for (std::uint64_t g : listing.snapshots) {
    if (g >= snapshot) break;
    if (auto st = RemoveFile(layout.SnapshotPath(g)); !st) return st;
  }
  for (std::uint64_t g : listing.logs) {
    if (g >= snapshot) break;
    if (auto st = RemoveFile(layout.LogPath(g)); !st) return st;
  }
  return {};
}

// Creates a file that must not exist yet (O_EXCL) and syncs the directory so that its name
// survives a crash. If that sync fails the file is removed again, because a retry with the same
// generation would otherwise fail on the existing file.
errors::Result<Fd> CreateLog(const Layout& layout, std::uint64_t generation) {
  const std::string path = layout.LogPath(generation);
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return fd;
  if (auto st = SyncDirectory(layout.Directory()); !st) {
    (void)RemoveFile(path);
    return errors::Fail(st.error());
  }
  return fd;
}

}  // namespace

// The match is exact, so "Always" and an empty text are errors.
errors::Result<SyncMode> ParseSyncMode(std::string_view text) {
  if (text == "always") return SyncMode::kAlways;
  if (text == "everysec") return SyncMode::kEverySecond;
  if (text == "off") return SyncMode::kOff;
  return errors::Fail(errors::Error("journal: sync mode must be always, everysec or off, not '" +
                                    std::string(text) + "'"));
}

errors::Result<Journal::Opened> Journal::Open(const std::string& path, Options options,
                                              const Visitor& visit) {
  const auto start = Clock::now();
  auto layout = Layout::Lock(path);
  if (!layout) return errors::Fail(layout.error());
  auto listing = layout->List();
  if (!listing) return errors::Fail(listing.error());
  Opened opened;
  auto replayed = Replay(*layout, *listing, visit, opened.replay);
  if (!replayed) return errors::Fail(replayed.error());
  // Only after a successful replay: a set of files that fails to replay keeps its older
  // generations.
  if (auto st = RemoveStale(*layout, *listing); !st) return errors::Fail(st.error());
  if (replayed->generation == 0) {
    auto fd = CreateLog(*layout, 1);
    if (!fd) return errors::Fail(fd.error());
    replayed->log = std::move(*fd);
    replayed->generation = 1;
  }
  opened.replay.generation = replayed->generation;
  opened.replay.seconds = SecondsSince(start);
  // Comes last because the constructor starts the writer thread; every step that can return an
  // error is behind it.
  opened.journal.reset(new Journal(std::move(options), std::move(*layout), std::move(replayed->log),
                                   replayed->generation, replayed->log_end));
  return opened;
}

Journal::Journal(Options options, Layout layout, Fd log, std::uint64_t generation,
                 std::uint64_t log_end)
    : options_(std::move(options)),
      layout_(std::move(layout)),
      log_(std::move(log)),
      generation_(generation),
      log_end_(log_end),
      last_sync_(Clock::now()) {
  stats_.journal_bytes = log_end;
  // Started once all members have their values, since WriterLoop uses them at once. Until then
  // stats_ needs no lock.
  writer_ = std::thread([this] { WriterLoop(); });
}

Journal::~Journal() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The writer empties the queue before it returns, and may still start a snapshot thread while
  // doing so. Only after this join can snapshot_thread_ be examined without racing with it.
  writer_.join();
  if (snapshot_thread_.joinable()) snapshot_thread_.join();
}

// Returns the errno the hook wants the step to fail with, or 0 to go ahead, which is also the
// answer without a hook.
int Journal::Point(std::string_view name) const {
  return options_.at_point ? options_.at_point(name) : 0;
}

// Encodes outside the lock, into a buffer each thread reuses, so that mu_ is held only for the
// copy into the queue. Three records become kMore, kMore, kLast. The bytes and the waiter are
// added under one lock, which keeps both queues in the same order. A refused append adds a waiter
// but no bytes, so its completion still runs in turn on the writer thread.
void Journal::Append(std::span<const std::string_view> records, Done done) {
  CHECK(!records.empty(), "an append needs at least one record");
  thread_local std::string frames;
  frames.clear();
  for (std::size_t i = 0; i < records.size(); ++i) {
    AppendFrame(frames, i + 1 < records.size() ? FrameKind::kMore : FrameKind::kLast, records[i]);
  }
  {
    std::lock_guard lock(mu_);
    CHECK(!stopping_, "append to a journal being destroyed");
    if (untrusted_) {
      waiters_.push_back(Waiter{std::move(done), 0, *untrusted_});
    } else {
      queued_.append(frames);
      waiters_.push_back(
          Waiter{std::move(done), static_cast<std::uint32_t>(records.size()), std::nullopt});
    }
  }
  wake_.notify_one();
}

errors::Status Journal::BeginSnapshot(std::unique_ptr<SnapshotSource> source, Done done) {
  {
    std::lock_guard lock(mu_);
    CHECK(!stopping_, "snapshot of a journal being destroyed");
    if (snapshot_running_) return errors::Fail(ErrBusy);
    snapshot_running_ = true;
    // The two sizes mark the boundary: what is queued now goes to the old file, and what is
    // appended later goes to the new one.
    rotation_ = Rotation{queued_.size(), waiters_.size(), std::move(source), std::move(done)};
  }
  wake_.notify_one();
  return {};
}

Stats Journal::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

bool Journal::Trusted() const {
  std::lock_guard lock(mu_);
  return !untrusted_.has_value();
}

void Journal::WriterLoop() {
  for (;;) {
    std::optional<Rotation> rotation;
    Group group;
    bool stop = false;
    {
      std::unique_lock lock(mu_);
      auto ready = [this] { return !waiters_.empty() || rotation_ || stopping_; };
      // A deadline is needed only while written bytes await a sync. If the last sync was at 10.0 s
      // and bytes are written at 10.4 s, the writer wakes by 11.0 s; if they are written at 50.0
      // s, the deadline has passed and the sync follows at once.
      if (options_.sync == SyncMode::kEverySecond && unsynced_bytes_ > 0) {
        wake_.wait_until(lock, last_sync_ + kSyncInterval, ready);
      } else {
        wake_.wait(lock, ready);
      }
      group = TakeGroup(rotation);
      // A rotation just taken, or appends queued behind it, need another pass, so the loop ends
      // only when nothing is left.
      stop = stopping_ && waiters_.empty() && !rotation_ && !rotation;
    }
    if (options_.sync == SyncMode::kEverySecond && unsynced_bytes_ > 0 &&
        Clock::now() - last_sync_ >= kSyncInterval) {
      (void)SyncLog();  // a failure marks the journal untrusted
    }
    // The group goes first: it holds the appends made before BeginSnapshot, which belong in the
    // old file.
    if (!group.waiters.empty()) WriteGroup(group);
    if (rotation) Rotate(std::move(*rotation));
    if (stop) {
      if (options_.sync != SyncMode::kOff && unsynced_bytes_ > 0) (void)SyncLog();
      return;
    }
  }
}

// Runs with mu_ held. If 300 bytes and 2 waiters were queued at BeginSnapshot and 100 bytes with 1
// waiter came after, this takes the 300 bytes and 2 waiters; the rest waits for the next pass,
// after Rotate has switched files.
Journal::Group Journal::TakeGroup(std::optional<Rotation>& rotation) {
  Group group;
  group.untrusted = untrusted_;
  if (rotation_) {
    group.bytes = queued_.substr(0, rotation_->bytes);
    queued_.erase(0, rotation_->bytes);
    group.waiters.assign(std::make_move_iterator(waiters_.begin()),
                         std::make_move_iterator(waiters_.begin() + rotation_->waiters));
    waiters_.erase(waiters_.begin(), waiters_.begin() + rotation_->waiters);
    rotation = std::move(rotation_);
    // A moved-from optional still holds a value, so without the reset the same rotation would be
    // taken again.
    rotation_.reset();
  } else {
    group.bytes.swap(queued_);
    group.waiters.swap(waiters_);
  }
  for (const Waiter& w : group.waiters) group.records += w.records;
  return group;
}

void Journal::WriteGroup(Group& group) {
  if (group.untrusted) return Complete(group, errors::Fail(*group.untrusted));
  if (group.bytes.empty()) return Complete(group, {});  // only refused appends
  const std::string path = layout_.LogPath(generation_);
  const std::uint64_t start = log_end_;
  errors::Status st;
  if (const int err = Point("journal.write"); err != 0) {
    st = errors::Fail(SystemError("write", path, err));
  } else {
    st = WriteAt(log_, group.bytes, start, path);
  }
  if (!st) {
    // Cut off whatever part of the group reached the file.
    if (auto cut = Truncate(log_, start, path); !cut) MarkUntrusted(cut.error());
    return Complete(group, st);
  }
  // Moves only after a complete write. A failed group leaves it at start, so the next group is
  // written over the same place.
  log_end_ += group.bytes.size();
  unsynced_records_ += group.records;
  unsynced_bytes_ += group.bytes.size();
  {
    std::lock_guard lock(mu_);
    stats_.bytes += group.bytes.size();
    stats_.records += group.records;
    stats_.journal_bytes = log_end_;
  }
  if (options_.sync == SyncMode::kAlways) {
    // Completions wait for this, since success under kAlways means the bytes are synced. On
    // failure log_end_ need not move back: the journal is now untrusted, and nothing more is
    // written to this file.
    st = SyncLog();
    // Make the group's failure as likely to be final on disk as it is here.
    if (!st) (void)Truncate(log_, start, path);
  }
  Complete(group, st);
}

void Journal::Complete(Group& group, const errors::Status& outcome) {
  std::uint64_t failed = 0;
  for (Waiter& w : group.waiters) {
    if (w.refused || !outcome) ++failed;
  }
  // Counted before any completion runs, so one that calls GetStats sees its own failure. The lock
  // is released first because completions may call Append or GetStats, which take mu_.
  if (failed != 0) {
    std::lock_guard lock(mu_);
    stats_.failed_appends += failed;
  }
  for (Waiter& w : group.waiters) {
    if (w.refused) {
      w.done(errors::Fail(*w.refused));
    } else {
      w.done(outcome);
    }
  }
}

errors::Status Journal::SyncLog() {
  const std::string path = layout_.LogPath(generation_);
  const auto start = Clock::now();
  errors::Status st;
  if (const int err = Point("journal.sync"); err != 0) {
    st = errors::Fail(SystemError("fdatasync", path, err));
  } else {
    st = DataSync(log_, path);
  }
  const double seconds = SecondsSince(start);
  if (!st) {
    MarkUntrusted(st.error());
    return st;
  }
  // Copies the counts before they are zeroed; the observer is called later, without the lock.
  const SyncEvent event{unsynced_records_, unsynced_bytes_, seconds};
  unsynced_records_ = 0;
  unsynced_bytes_ = 0;
  last_sync_ = Clock::now();
  {
    std::lock_guard lock(mu_);
    ++stats_.syncs;
    stats_.synced_records += event.records;
    stats_.sync_seconds += seconds;
    stats_.max_sync_seconds = std::max(stats_.max_sync_seconds, seconds);
  }
  if (options_.on_sync) options_.on_sync(event);
  return {};
}

void Journal::MarkUntrusted(const errors::Error& why) {
  std::lock_guard lock(mu_);
  // The first failure keeps its reason and generation. WriteSnapshot compares that generation to
  // decide whether a snapshot ends the untrusted state.
  if (untrusted_) return;
  untrusted_ = errors::Wrap(ErrUnavailable,
                            "journal: not trusted until a snapshot is written: " + why.Message());
  untrusted_generation_ = generation_;
  stats_.trusted = false;
}

// Runs on the writer thread after the last group for the old file. If the next file cannot be
// created, generation_ and log_ stay as they are, appends go on in the old file, and a later
// snapshot tries the same number.
void Journal::Rotate(Rotation rotation) {
  if (options_.sync != SyncMode::kOff && unsynced_bytes_ > 0) {
    (void)SyncLog();  // a failure marks the journal untrusted; the snapshot mends it
  }
  const std::uint64_t next = generation_ + 1;
  errors::Result<Fd> fd = errors::Fail(ErrUnavailable);
  if (const int err = Point("rotate.create"); err != 0) {
    fd = errors::Fail(SystemError("open", layout_.LogPath(next), err));
  } else {
    fd = CreateLog(layout_, next);
  }
  if (!fd) {
    {
      std::lock_guard lock(mu_);
      snapshot_running_ = false;
    }
    // The flag is cleared and the lock released before this call, so the completion can begin
    // another snapshot.
    rotation.done(errors::Fail(fd.error()));
    return;
  }
  log_ = std::move(*fd);
  generation_ = next;
  log_end_ = 0;
  // Whatever is still counted here was written to the old file, and a sync of the new one would
  // not cover it.
  unsynced_records_ = 0;
  unsynced_bytes_ = 0;
  {
    std::lock_guard lock(mu_);
    stats_.journal_bytes = 0;
  }
  (void)Point("rotate.switched");
  // The previous snapshot may have cleared snapshot_running_ and still be in its completion.
  // Assigning to a std::thread that is still joinable would terminate the process.
  if (snapshot_thread_.joinable()) snapshot_thread_.join();
  snapshot_thread_ = std::thread(
      [this, next, source = std::move(rotation.source), done = std::move(rotation.done)]() mutable {
        LowerThreadPriority();
        WriteSnapshot(next, std::move(source), std::move(done));
      });
}

void Journal::WriteSnapshot(std::uint64_t generation, std::unique_ptr<SnapshotSource> source,
                            Done done) {
  const auto start = Clock::now();
  std::uint64_t bytes = 0;
  errors::Status st = WriteSnapshotFiles(generation, *source, bytes);
  // The source is destroyed before the completion runs and before another snapshot can begin.
  source.reset();
  if (st) {
    // The new snapshot is on disk: nothing older is read again. A file that
    // cannot be removed now is removed at the next Open.
    if (auto listing = layout_.List()) {
      for (std::uint64_t g : listing->snapshots) {
        if (g < generation && Point("snapshot.remove") == 0) {
          (void)RemoveFile(layout_.SnapshotPath(g));
        }
      }
      for (std::uint64_t g : listing->logs) {
        if (g < generation && Point("snapshot.remove") == 0) (void)RemoveFile(layout_.LogPath(g));
      }
    }
    (void)Point("snapshot.done");
  }
  {
    std::lock_guard lock(mu_);
    if (st) {
      ++stats_.snapshots;
      stats_.last_snapshot_seconds = SecondsSince(start);
      stats_.last_snapshot_bytes = bytes;
      // A sync that failed in generation 3 is mended by snapshot 4, which holds the state up to
      // the switch. A failure in generation 4 while snapshot 4 is being written is not, as it
      // concerns records after that snapshot.
      if (untrusted_ && untrusted_generation_ < generation) {
        untrusted_.reset();
        stats_.trusted = true;
      }
    }
    // Before done: a caller that begins the next snapshot once it has seen
    // this one's outcome must not be told one is still running. The writer
    // joins this thread before it starts the next one.
    snapshot_running_ = false;
  }
  done(std::move(st));
}

errors::Status Journal::WriteSnapshotFiles(std::uint64_t generation, SnapshotSource& source,
                                           std::uint64_t& bytes) {
  const std::string temp = layout_.TempPath(generation);
  // For failures up to the rename: removes the unfinished file and passes the error on.
  auto fail = [&](errors::Error e) {
    (void)RemoveFile(temp);
    return errors::Fail(std::move(e));
  };
  auto fd = OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return errors::Fail(fd.error());
  if (const int err = Point("snapshot.write"); err != 0) {
    return fail(SystemError("write", temp, err));
  }
  std::string buffer;
  std::uint64_t count = 0;
  std::uint64_t written_back = 0;  // the bytes before this are on their way to the disk
  while (auto record = source.Next()) {
    // Copies the record into the buffer at once, as its view is valid only until the next Next().
    AppendFrame(buffer, FrameKind::kLast, *record);
    ++count;
    if (buffer.size() >= kSnapshotBuffer) {
      if (auto st = WriteAt(*fd, buffer, bytes, temp); !st) return fail(st.error());
      // Write-behind: the buffer just written starts for the disk, the one
      // before it is waited for, so the file never holds more than about two
      // buffers of dirty pages for the journal's fdatasync to wait behind.
      if (auto st = StartWriteback(*fd, bytes, buffer.size(), temp); !st) {
        return fail(st.error());
      }
      if (auto st = AwaitWriteback(*fd, written_back, bytes - written_back, temp); !st) {
        return fail(st.error());
      }
      // With buffers of exactly 1 MiB, the second pass starts writeback of bytes 1 to 2 MiB and
      // waits for 0 to 1 MiB; the third starts 2 to 3 and waits for 1 to 2.
      written_back = bytes;
      bytes += buffer.size();
      buffer.clear();
    }
  }
  // Written even for an empty source, whose snapshot is then a single kEnd frame with count 0.
  AppendFrame(buffer, FrameKind::kEnd, EndPayload(count));
  if (auto st = WriteAt(*fd, buffer, bytes, temp); !st) return fail(st.error());
  bytes += buffer.size();
  if (const int err = Point("snapshot.sync"); err != 0)
    return fail(SystemError("fsync", temp, err));
  // Must precede the rename, so that a crash cannot leave the final name on a file whose contents
  // never reached the disk.
  if (auto st = FullSync(*fd, temp); !st) return fail(st.error());
  const std::string final_path = layout_.SnapshotPath(generation);
  if (const int err = Point("snapshot.rename"); err != 0) {
    return fail(SystemError("rename", temp, err));
  }
  if (auto st = RenameFile(temp, final_path); !st) return fail(st.error());
  if (const int err = Point("snapshot.dir_sync"); err != 0) {
    // Does not use fail: after the rename the temporary name is gone. The older files stay too,
    // because WriteSnapshot removes them only on success.
    return errors::Fail(SystemError("fsync", layout_.Directory(), err));
  }
  return SyncDirectory(layout_.Directory());
}

// Must not be called from an append's completion: that runs on the writer thread, which would then
// wait for itself.
errors::Status AppendAndWait(Journal& journal, std::span<const std::string_view> records) {
  std::promise<errors::Status> outcome;
  std::future<errors::Status> future = outcome.get_future();
  journal.Append(records, [&outcome](errors::Status st) { outcome.set_value(std::move(st)); });
  return future.get();
}

}  // namespace catalogue::journal
