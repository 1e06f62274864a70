// Disk faults: a full disk (a real one, on a small tmpfs) and injected write,
// sync and snapshot failures.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/journal/errors.h"
#include "pkg/journal/journal.h"
#include "pkg/journal/test_files.h"

namespace catalogue::journal {
namespace {

using testing::Append1;
using testing::Exists;
using testing::OpenCollecting;
using testing::Replayed;
using testing::SnapshotAndWait;
using testing::TempDir;

using Records = std::vector<std::string>;

// A 1 MiB tmpfs mounted on a directory of its own (root only).
class SmallDisk {
 public:
  SmallDisk() {
    // A failed mount is only recorded, so that the test can skip itself where it lacks the
    // privilege.
    if (::mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, "size=1m") != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    // Runs before dir_ is destroyed, so the directory is no longer a mount point by then.
    // MNT_DETACH lets the unmount succeed even while a file on it is still open. After a failed
    // mount there is nothing to undo.
    if (error_.empty()) ::umount2(dir_.Path().c_str(), MNT_DETACH);
  }
  const std::string& Error() const { return error_; }
  std::string File(std::string_view name) const { return dir_.File(name); }

 private:
  TempDir dir_;
  std::string error_;
};

// Fills the disk with a file of its own; returns whether it ended full.
bool Fill(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const std::string block(4096, 'f');
  // Ends at the first short write, which leaves its reason in errno.
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  // Read before fclose, which may set errno itself. Any other reason for stopping counts as a
  // failure to fill the disk.
  const bool full = errno == ENOSPC;
  std::fclose(f);
  return full;
}

TEST(DiskFaultTest, AFullDiskFailsAppendsAndSnapshotsUntilSpaceReturns) {
  SmallDisk disk;
  if (!disk.Error().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.Error();
  const std::string path = disk.File("produce");
  // Larger than a 4096-byte page, so a record cannot slip into the unused rest of the journal's
  // last page once the disk is full.
  const std::string record(8192, 'r');
  Records acked;
  {
    // The inner scope destroys the journal before its files are replayed at the end of the test.
    Records none;
    auto opened = OpenCollecting(path, none);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    Journal& journal = *opened->journal;
    for (int i = 0; i < 4; ++i) {
      acked.push_back(std::to_string(i) + record);
      ASSERT_TRUE(Append1(journal, acked.back()));
    }
    ASSERT_TRUE(Fill(disk.File("filler")));
    auto failed = Append1(journal, "full" + record);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(errors::Is(failed.error(), ErrUnavailable));
    EXPECT_NE(
        failed.error().Message().find("write " + path + ".000001.log: No space left on device"),
        std::string::npos)
        << failed.error();
    EXPECT_TRUE(journal.Trusted());  // the write failed, no sync did
    // The snapshot needs space as well, so it fails for the same reason, and it must not leave its
    // temporary file behind.
    auto snapshot = SnapshotAndWait(journal, acked);
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_TRUE(errors::Is(snapshot.error(), ErrUnavailable));
    EXPECT_FALSE(Exists(path + ".000002.snap.tmp"));
    // Fill has closed the file, so removing its name gives the space back at once.
    ASSERT_EQ(::unlink(disk.File("filler").c_str()), 0);
    acked.push_back("room again" + record);
    ASSERT_TRUE(Append1(journal, acked.back()));
    // Only the append of "full" counts; the failed snapshot is not a failed append.
    EXPECT_EQ(journal.GetStats().failed_appends, 1u);
  }
  // A replay that fails yields an empty list here and so shows up as a mismatch. The record
  // refused on the full disk must be absent, while the one written after it must be there.
  EXPECT_EQ(Replayed(path).value_or(Records{}), acked);
}

TEST(DiskFaultTest, AFailedWriteFailsItsAppendOnly) {
  TempDir dir;
  const std::string path = dir.File("produce");
  int writes = 0;
  Records none;
  // The hook returns the errno to inject, or 0 to let the step go on. The counter moves only at
  // "journal.write", so "one" is write 1 and passes, "two" is write 2 and gets EIO, and "three" is
  // write 3 and passes.
  auto opened = OpenCollecting(path, none, Options{.at_point = [&](std::string_view point) {
                                 return point == "journal.write" && ++writes == 2 ? EIO : 0;
                               }});
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(Append1(*opened->journal, "one"));
  auto failed = Append1(*opened->journal, "two");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "journal: write " + path + ".000001.log: Input/output error");
  EXPECT_TRUE(opened->journal->Trusted());
  ASSERT_TRUE(Append1(*opened->journal, "three"));
  opened->journal.reset();
  EXPECT_EQ(Replayed(path).value_or(Records{}), (Records{"one", "three"}));
}

TEST(DiskFaultTest, AfterAFailedSyncNothingIsAcknowledgedUntilASnapshotIsWritten) {
  for (SyncMode mode : {SyncMode::kAlways, SyncMode::kEverySecond}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TempDir dir;
    const std::string path = dir.File("produce");
    // Atomic because in kEverySecond mode the sync, and with it the hook, runs on a background
    // thread while the test sets the flag.
    std::atomic<bool> fail_sync = false;
    Records none;
    auto opened = OpenCollecting(
        path, none, Options{.sync = mode, .at_point = [&](std::string_view point) {
                              // The exchange disarms the fault as it fires, so exactly one sync
                              // fails and the syncs made after it go through. It stays unarmed
                              // while the journal opens and takes "kept".
                              return point == "journal.sync" && fail_sync.exchange(false) ? EIO : 0;
                            }});
    ASSERT_TRUE(opened.has_value());
    Journal& journal = *opened->journal;
    ASSERT_TRUE(Append1(journal, "kept"));
    fail_sync = true;
    if (mode == SyncMode::kAlways) {
      auto failed = Append1(journal, "lost");
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().Message(),
                "journal: fdatasync " + path + ".000001.log: Input/output error");
    } else {
      ASSERT_TRUE(Append1(journal, "written"));             // acknowledged before its sync
      while (journal.Trusted()) std::this_thread::yield();  // the background sync fails
    }
    EXPECT_FALSE(journal.Trusted());
    EXPECT_FALSE(journal.GetStats().trusted);
    auto refused = Append1(journal, "refused");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(errors::Is(refused.error(), ErrUnavailable));
    // The refusal carries the message of the sync that failed earlier, so a caller's log still
    // shows the root cause.
    EXPECT_EQ(refused.error().Message(),
              "journal: not trusted until a snapshot is written: journal: fdatasync " + path +
                  ".000001.log: Input/output error");
    // The snapshot replaces the history before it. Replay must therefore give these two records
    // and "after", without "lost" or "written", whatever the old log holds.
    const Records state = {"kept", "from the snapshot"};
    ASSERT_TRUE(SnapshotAndWait(journal, state));
    EXPECT_TRUE(journal.Trusted());
    ASSERT_TRUE(Append1(journal, "after"));
    opened->journal.reset();
    EXPECT_EQ(Replayed(path).value_or(Records{}), (Records{"kept", "from the snapshot", "after"}));
  }
}

TEST(DiskFaultTest, AFailedSnapshotKeepsTheOlderFiles) {
  for (std::string_view step : {"rotate.create", "snapshot.write", "snapshot.sync",
                                "snapshot.rename", "snapshot.dir_sync"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    const std::string path = dir.File("produce");
    Records none;
    // Unlike a one-time fault, this fails the chosen step whenever it is reached. The hook refers
    // to the loop's step, which outlives the journal opened in the loop body.
    auto opened = OpenCollecting(path, none, Options{.at_point = [&](std::string_view point) {
                                   return point == step ? ENOSPC : 0;
                                 }});
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(Append1(*opened->journal, "a"));
    auto st = SnapshotAndWait(*opened->journal, {"snapshot state"});
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Message().find("No space left on device"), std::string::npos);
    // Holds for the two sync steps as well: they concern the snapshot and its directory, not the
    // journal's own log, so appends go on.
    EXPECT_TRUE(opened->journal->Trusted());
    // Appended after the failure, "b" must survive whichever files the replay starts from.
    ASSERT_TRUE(Append1(*opened->journal, "b"));
    opened->journal.reset();
    EXPECT_FALSE(Exists(path + ".000002.snap.tmp"));
    // The rename happened before a failed directory sync: the snapshot is
    // complete and the newer state; else the older files replay.
    const Records want =
        step == "snapshot.dir_sync" ? Records{"snapshot state", "b"} : Records{"a", "b"};
    EXPECT_EQ(Replayed(path).value_or(Records{}), want);
  }
}

}  // namespace
}  // namespace catalogue::journal
