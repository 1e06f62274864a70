/*
 * Drives a journal from outside: the tests append records, take snapshots, close the journal and
 * open the same path again to see what is replayed and which files remain. Hooks passed in Options
 * hold a sync or a snapshot at a named point, or make it fail, so promises fix the order of events
 * and no test has to sleep. Closing matters: the lock lasts as long as the journal, so a test
 * resets it or lets its scope end before replaying, and before reading variables that a hook
 * writes on another thread.
 */
#include "pkg/journal/journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "pkg/journal/errors.h"
#include "pkg/journal/frame.h"
#include "pkg/journal/test_files.h"

namespace catalogue::journal {
namespace {

using testing::Append1;
using testing::Exists;
using testing::OpenCollecting;
using testing::ReadWhole;
using testing::Replayed;
using testing::SnapshotAndWait;
using testing::TempDir;
using testing::WriteWhole;

// googletest builds a new fixture for each test, so files left by one test are not seen by the
// next.
class JournalTest : public ::testing::Test {
 protected:
  // Drops the replayed records and the replay report; a test that needs them calls OpenCollecting
  // itself. CHECK stands in for ASSERT_TRUE, which returns without a value and so does not compile
  // in a function that returns one.
  std::unique_ptr<Journal> Open(Options options = {}) {
    std::vector<std::string> ignored;
    auto opened = OpenCollecting(path_, ignored, std::move(options));
    CHECK(opened.has_value(), "open the journal");
    return std::move(opened->journal);
  }

  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it: members are built in declaration
  // order.
  const std::string path_ = dir_.File("produce");
};

TEST_F(JournalTest, ReplaysAppendedRecordsInOrderInEverySyncMode) {
  for (SyncMode mode : {SyncMode::kAlways, SyncMode::kEverySecond, SyncMode::kOff}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // A directory per mode, not the fixture's, so that each round starts from an empty journal and
    // want holds only its own records.
    TempDir dir;
    const std::string path = dir.File("produce");
    std::vector<std::string> want;
    {
      std::vector<std::string> none;
      auto opened = OpenCollecting(path, none, Options{.sync = mode});
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_TRUE(none.empty());
      for (int i = 0; i < 100; ++i) {
        // Lengths grow with i, from 8 bytes for "record 0" to 108 for "record 99" and its 99 x's,
        // so frames do not start at regular offsets.
        want.push_back("record " + std::to_string(i) + std::string(i, 'x'));
        ASSERT_TRUE(Append1(*opened->journal, want.back()));
      }
      // An empty record must come back as a record of its own, and a zero byte must not end one.
      // The explicit length 2 keeps both bytes, since a view made from a plain literal would stop
      // at the first zero.
      const std::string_view batch[] = {"", "empty before me", std::string_view("\0\1", 2)};
      ASSERT_TRUE(AppendAndWait(*opened->journal, batch));
      want.insert(want.end(), std::begin(batch), std::end(batch));
    }
    // The block above has closed the journal; while it was open this second open would fail with
    // ErrLocked.
    auto replayed = Replayed(path);
    ASSERT_TRUE(replayed.has_value()) << replayed.error();
    EXPECT_EQ(*replayed, want);
    // Replaying does not change what the next replay sees.
    EXPECT_EQ(Replayed(path).value_or(std::vector<std::string>{}), want);
  }
}

TEST_F(JournalTest, CountsBytesRecordsAndSyncs) {
  std::vector<SyncEvent> events;
  // The observer keeps a reference to events, so events is declared before the journal and
  // outlives it.
  auto journal = Open(Options{.on_sync = [&](const SyncEvent& e) { events.push_back(e); }});
  ASSERT_TRUE(Append1(*journal, "abc"));
  const std::string_view batch[] = {"d", "ef"};
  ASSERT_TRUE(AppendAndWait(*journal, batch));
  const Stats stats = journal->GetStats();
  EXPECT_EQ(stats.records, 3u);
  // Three frames carry 3 + 1 + 2 payload bytes. A batch has no header of its own: each of its
  // records pays for one.
  EXPECT_EQ(stats.bytes, 3 * kFrameHeaderSize + 6);
  EXPECT_EQ(stats.journal_bytes, stats.bytes);
  // Each append was waited for before the next began, so the two could not share a sync: one for
  // "abc", one for the batch.
  EXPECT_EQ(stats.syncs, 2u);
  EXPECT_EQ(stats.synced_records, 3u);
  EXPECT_EQ(stats.failed_appends, 0u);
  // The sum over both syncs cannot be less than the longest of them.
  EXPECT_GE(stats.sync_seconds, stats.max_sync_seconds);
  EXPECT_TRUE(stats.trusted);
  journal.reset();  // the observer ran on the writer thread, which is gone now
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].records, 1u);
  EXPECT_EQ(events[1].records, 2u);
  EXPECT_EQ(events[1].bytes, 2 * kFrameHeaderSize + 3);
}

// Holds the writer inside its first sync, queues 63 more appends meanwhile, then checks that one
// further sync covers them.
TEST_F(JournalTest, AppendsQueuedDuringASyncShareTheNextOne) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_sync_started;
  int syncs = 0;
  auto journal = Open(Options{.at_point = [&](std::string_view point) {
    // The && keeps other points from raising the counter, and only the first sync waits; the
    // second must run through or the test would hang.
    if (point == "journal.sync" && ++syncs == 1) {
      first_sync_started.set_value();
      released.wait();
    }
    // Zero lets the step go on. Tests that want it to fail return an errno value such as EIO.
    return 0;
  }});
  // Sized once and never resized, because the callbacks index into it by reference from another
  // thread.
  std::vector<std::promise<errors::Status>> outcomes(64);
  auto append = [&](int i) {
    const std::string_view batch[] = {"r"};
    journal->Append(batch, [&outcomes, i](errors::Status st) { outcomes[i].set_value(st); });
  };
  append(0);
  // Without this wait some of the later appends could be queued before the first sync starts and
  // be covered by it, and the counts below would vary.
  first_sync_started.get_future().wait();
  for (int i = 1; i < 64; ++i) append(i);
  release.set_value();
  for (auto& o : outcomes) EXPECT_TRUE(o.get_future().get());
  const Stats stats = journal->GetStats();
  // The first sync took record 0 alone and the second took records 1 to 63.
  EXPECT_EQ(stats.syncs, 2u);
  EXPECT_EQ(stats.synced_records, 64u);
}

TEST_F(JournalTest, EverySecondSyncsInTheBackgroundAndOffNever) {
  for (SyncMode mode : {SyncMode::kEverySecond, SyncMode::kOff}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::promise<void> synced;
    // A promise may be set only once and a second set_value throws, so the flag lets just the
    // first sync through.
    bool once = false;
    TempDir dir;
    std::vector<std::string> none;
    auto opened =
        OpenCollecting(dir.File("p"), none, Options{.sync = mode, .on_sync = [&](const SyncEvent&) {
                                                      if (!std::exchange(once, true))
                                                        synced.set_value();
                                                    }});
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(Append1(*opened->journal, "r"));
    // The append completed without a sync of its own.
    EXPECT_EQ(opened->journal->GetStats().syncs, 0u);
    if (mode == SyncMode::kEverySecond) {
      // Blocks until the observer has run. In kOff mode nothing would ever set the promise, hence
      // the condition around it.
      synced.get_future().wait();  // the background sync comes without further appends
      EXPECT_EQ(opened->journal->GetStats().synced_records, 1u);
    }
    // Close before reading once, which the observer writes without a lock. With kOff this also
    // shows that closing does not sync.
    opened->journal.reset();
    EXPECT_EQ(once, mode == SyncMode::kEverySecond);
  }
}

TEST_F(JournalTest, ParsesTheSyncModes) {
  EXPECT_EQ(ParseSyncMode("always").value(), SyncMode::kAlways);
  EXPECT_EQ(ParseSyncMode("everysec").value(), SyncMode::kEverySecond);
  EXPECT_EQ(ParseSyncMode("off").value(), SyncMode::kOff);
  // Names must match exactly: another case, a space inside or an empty string is refused, and the
  // error lists the accepted spellings.
  for (const char* bad : {"", "Always", "no", "every sec", "1"}) {
    SCOPED_TRACE(bad);
    auto mode = ParseSyncMode(bad);
    ASSERT_FALSE(mode.has_value());
    EXPECT_NE(mode.error().Message().find("always, everysec or off"), std::string::npos);
  }
}

TEST_F(JournalTest, ASecondOpenOfTheSameFileFailsUntilTheFirstCloses) {
  auto journal = Open();
  ASSERT_TRUE(Append1(*journal, "kept"));
  // Another process.
  const auto child = testing::ForkPiped([&](int out) {
    // Runs in the child. Exit code 0 means the open failed with ErrLocked; any other result gives
    // 1, and the message travels through the pipe so that the parent can show it.
    std::vector<std::string> records;
    auto second = OpenCollecting(path_, records);
    const std::string message = second ? std::string("opened") : second.error().Message();
    const int code = !second && errors::Is(second.error(), ErrLocked) ? 0 : 1;
    (void)!::write(out, message.data(), message.size());
    ::_exit(code);
  });
  ASSERT_TRUE(child);
  const pid_t pid = child->pid;
  std::string message;
  char buf[256];
  // Reads until the child's end of the pipe closes, before waiting for its exit, so the child
  // cannot block on a full pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(child->fd, buf, sizeof buf)) > 0;) message.append(buf, n);
  ::close(child->fd);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << message;
  EXPECT_EQ(message, "journal: " + path_ + " is in use by another process (locked)");
  // This process, through a second open.
  std::vector<std::string> records;
  // An flock belongs to the open file description and not to the process, so opening the path
  // again conflicts here as well.
  auto again = OpenCollecting(path_, records);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::Is(again.error(), ErrLocked));
  // Closing gives up the lock. The replay then shows that the two refused opens left the record
  // alone.
  journal.reset();
  EXPECT_EQ(Replayed(path_).value_or(std::vector<std::string>{}), std::vector<std::string>{"kept"});
}

TEST_F(JournalTest, APathThatCannotBeOpenedIsAnErrorWithTheReason) {
  std::vector<std::string> records;
  auto opened = OpenCollecting(dir_.File("no-such-dir/produce"), records);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(errors::Is(opened.error(), ErrUnavailable));
  EXPECT_EQ(opened.error().Message(),
            "journal: open " + dir_.File("no-such-dir/produce") + ": No such file or directory");
}

TEST_F(JournalTest, AVisitorErrorStopsTheOpen) {
  {
    auto journal = Open();
    ASSERT_TRUE(Append1(*journal, "one"));
    ASSERT_TRUE(Append1(*journal, "two"));
  }
  const errors::Error refused("apply: refused");
  int visits = 0;
  // Calls Journal::Open directly because the test needs a visitor of its own, one that refuses the
  // first record.
  auto opened = Journal::Open(path_, {}, [&](std::string_view) -> errors::Status {
    ++visits;
    return errors::Fail(refused);
  });
  ASSERT_FALSE(opened.has_value());
  // Compared with == and not errors::Is: the visitor's error comes back as it was, with nothing
  // wrapped around it. One visit out of two records shows that replay stopped there.
  EXPECT_EQ(opened.error(), refused);
  EXPECT_EQ(visits, 1);
}

TEST_F(JournalTest, ASnapshotReplacesTheJournalAndAppendsGoOnDuringIt) {
  std::promise<void> writing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto journal = Open(Options{.at_point = [&](std::string_view point) {
    // Reports that the snapshot has reached its write, then parks it until the test sets release.
    if (point == "snapshot.write") {
      writing.set_value();
      released.wait();
    }
    return 0;
  }});
  for (const char* r : {"a", "b", "c"}) ASSERT_TRUE(Append1(*journal, r));
  std::promise<errors::Status> done;
  // The source merges "b" and "c" into one record, so the replay below can tell whether they came
  // from the snapshot or from the old journal file.
  ASSERT_TRUE(journal->BeginSnapshot(
      std::make_unique<testing::VectorSource>(std::vector<std::string>{"a", "b+c"}),
      [&](errors::Status st) { done.set_value(st); }));
  writing.get_future().wait();
  // The snapshot is held at its first write; appends still complete.
  ASSERT_TRUE(Append1(*journal, "d"));
  // The first snapshot is still parked, so this one is refused through the return value, at once.
  auto busy = journal->BeginSnapshot(
      std::make_unique<testing::VectorSource>(std::vector<std::string>{}), [](errors::Status) {});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), ErrBusy);
  release.set_value();
  ASSERT_TRUE(done.get_future().get());
  ASSERT_TRUE(Append1(*journal, "e"));
  const Stats stats = journal->GetStats();
  EXPECT_EQ(stats.snapshots, 1u);
  EXPECT_GT(stats.last_snapshot_bytes, 0u);
  // Counts the current journal file only, which holds "d" and "e" at one payload byte each. The
  // first three records went to the file before it.
  EXPECT_EQ(stats.journal_bytes, 2 * (kFrameHeaderSize + 1));
  journal.reset();
  EXPECT_FALSE(Exists(path_ + ".000001.log"));
  EXPECT_TRUE(Exists(path_ + ".000002.log"));
  EXPECT_TRUE(Exists(path_ + ".000002.snap"));
  std::vector<std::string> records;
  auto opened = OpenCollecting(path_, records);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // Snapshot records come first, then those of the journal file that starts with it. "d" was
  // appended while the snapshot was being written and still appears once, after it.
  EXPECT_EQ(records, (std::vector<std::string>{"a", "b+c", "d", "e"}));
  EXPECT_EQ(opened->replay.snapshot_records, 2u);
  EXPECT_EQ(opened->replay.journal_records, 2u);
  EXPECT_EQ(opened->replay.generation, 2u);
  EXPECT_TRUE(opened->replay.torn.empty());
}

TEST_F(JournalTest, SnapshotsInARowKeepOnlyTheNewestFiles) {
  std::vector<std::string> state;
  {
    auto journal = Open();
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < 3; ++i) {
        state.push_back(std::to_string(round) + "." + std::to_string(i));
        ASSERT_TRUE(Append1(*journal, state.back()));
      }
      // The source gets the whole state so far and not just this round's three records, because
      // the snapshot replaces everything before it.
      ASSERT_TRUE(SnapshotAndWait(*journal, state));
    }
    ASSERT_TRUE(Append1(*journal, "last"));
    state.push_back("last");
  }
  EXPECT_EQ(Replayed(path_).value_or(std::vector<std::string>{}), state);
  for (int g = 1; g <= 4; ++g) {
    SCOPED_TRACE(g);
    // Five zeros and one digit match the six-digit names for the generations 1 to 4 checked here.
    const std::string digits = "00000" + std::to_string(g);
    EXPECT_FALSE(Exists(path_ + "." + digits + ".log"));
    EXPECT_FALSE(Exists(path_ + "." + digits + ".snap"));
  }
  // A new journal starts at generation 1 and each of the four snapshots moves it on by one, which
  // gives 5.
  EXPECT_TRUE(Exists(path_ + ".000005.log"));
  EXPECT_TRUE(Exists(path_ + ".000005.snap"));
}

// A caller that begins the next snapshot as soon as it sees an outcome (a
// retry after a failure, or the next round) is not told one still runs.
TEST(JournalSnapshotTest, TheNextSnapshotMayBeginFromTheLastOnesCompletion) {
  const struct {
    const char* name;
    const char* failing;  // the point the first snapshot fails at, or nullptr
  } cases[] = {
      {"after a snapshot was written", nullptr},
      {"after the next journal file could not be created", "rotate.create"},
      {"after the snapshot could not be synced", "snapshot.sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("produce");
    std::atomic<int> failures = 0;
    std::vector<std::string> none;
    auto opened = OpenCollecting(
        path, none, Options{.at_point = [&](std::string_view point) {
          // The counter rises only at the failing point, and only its first pass returns EIO, so
          // the second snapshot gets through the same point.
          return c.failing != nullptr && point == c.failing && failures++ == 0 ? EIO : 0;
        }});
    ASSERT_TRUE(opened.has_value());
    Journal& journal = *opened->journal;
    ASSERT_TRUE(Append1(journal, "a"));
    std::promise<errors::Status> first;
    std::promise<errors::Status> second;
    // Starts as a failure, so the check below cannot pass unless the callback has assigned it.
    errors::Status begun_again = errors::Fail(errors::Error("not begun"));
    ASSERT_TRUE(journal.BeginSnapshot(
        std::make_unique<testing::VectorSource>(std::vector<std::string>{"a"}),
        [&](errors::Status st) {
          // Begins the next snapshot from inside the first one's callback, where the first must
          // already count as finished; otherwise this would return ErrBusy. first is set
          // afterwards, so once its future is ready the main thread can read begun_again.
          begun_again = journal.BeginSnapshot(
              std::make_unique<testing::VectorSource>(std::vector<std::string>{"a"}),
              [&](errors::Status again) { second.set_value(std::move(again)); });
          first.set_value(std::move(st));
        }));
    EXPECT_EQ(first.get_future().get().has_value(), c.failing == nullptr);
    ASSERT_TRUE(begun_again) << begun_again.error();
    EXPECT_TRUE(second.get_future().get());
    ASSERT_TRUE(Append1(journal, "b"));
    opened->journal.reset();
    // The result is the same in each case: "a" comes from the second snapshot and "b" from the
    // journal file after it.
    EXPECT_EQ(Replayed(path).value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"a", "b"}));
  }
}

TEST_F(JournalTest, ALeftoverTemporarySnapshotIsIgnoredAndRemoved) {
  {
    auto journal = Open();
    ASSERT_TRUE(Append1(*journal, "a"));
  }
  // The name is the one generation 2 would use, while only generation 1 exists. The content is not
  // a frame, so reading it as a snapshot would fail the open.
  WriteWhole(path_ + ".000002.snap.tmp", "half a snapshot");
  EXPECT_EQ(Replayed(path_).value_or(std::vector<std::string>{}), std::vector<std::string>{"a"});
  EXPECT_FALSE(Exists(path_ + ".000002.snap.tmp"));
}

}  // namespace
}  // namespace catalogue::journal
