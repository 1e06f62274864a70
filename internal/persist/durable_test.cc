/*
 * Tests how Durable keeps a MemoryStore's changes in a journal across disk faults and reopening.
 * Both tests work in a temporary directory, run the store's awaitables to completion through
 * Await, and check the outcome by opening the same journal path over an empty store, which Open
 * fills by replay. The first injects errors through the journal's point hook while changes go
 * through the store; the second writes records to the journal directly. In each, an inner scope
 * destroys the first opener before the path is opened again.
 */
#include "internal/persist/durable.h"
#include "internal/persist/change_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "internal/produce/await_testing.h"
#include "pkg/journal/test_files.h"

namespace catalogue::persist {
namespace {

using produce::testing::Await;

std::shared_ptr<logging::Logger> Silent() {
  return std::make_shared<logging::Logger>(logging::Level::Panic, STDERR_FILENO);
}

produce::BatchOutcome Insert(produce::Store& store, std::string_view key) {
  produce::ItemBatch batch;
  batch.Add(key, "{}");
  return Await(store.InsertNew(std::move(batch)));
}

// Polls every 10 ms, since the store becomes available again in the background; gives up with
// false after 10 seconds, so a store that never recovers fails the test instead of hanging it.
bool WaitAvailable(const produce::Store& store) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!store.Available()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A failed write (a full disk) or a failed fdatasync refuses that change and
// every later one as an unavailable store, without changing the table for the
// later ones; once the disk works again a background snapshot brings writes
// back, and a reopen replays what was answered as kept.
TEST(DurableTest, DiskFaultRefusesChangesUntilASnapshotSucceeds) {
  struct Case {
    const char* point;
    int error;
  };
  for (const Case& c :
       {Case{"journal.write", ENOSPC}, Case{"journal.write", EIO}, Case{"journal.sync", EIO}}) {
    SCOPED_TRACE(std::string(c.point) + " " + std::to_string(c.error));
    journal::testing::TempDir dir;
    // Atomic because the test thread flips it while the hook may read it from a background
    // snapshot. The hook captures it by reference, so it must outlive every Durable opened with
    // these options.
    std::atomic<bool> failing = false;
    Options options{.path = dir.File("produce"), .at_point = [&](std::string_view point) {
                      return failing && point == c.point ? c.error : 0;
                    }};
    auto store = std::make_shared<produce::MemoryStore>();
    {
      auto opened = Durable::Open(options, store, Silent());
      ASSERT_TRUE(opened) << opened.error();
      ASSERT_TRUE(Insert(*store, "kept").status);
      failing = true;
      produce::BatchOutcome failed = Insert(*store, "lost");
      ASSERT_FALSE(failed.status);
      EXPECT_TRUE(errors::Is(failed.status.error(), produce::ErrStoreUnavailable));
      EXPECT_FALSE(store->Available());
      produce::BatchOutcome refused = Insert(*store, "refused");
      ASSERT_FALSE(refused.status);
      EXPECT_EQ(refused.stored, 0u);
      EXPECT_FALSE(Await(store->Remove("kept")));
      EXPECT_TRUE(Await(store->Find("kept")));  // reads go on
      EXPECT_FALSE(Await(store->Find("refused")));
      // Clearing the fault does not by itself bring writes back, so the insert of "after" has to
      // wait for the store to report itself available.
      failing = false;
      ASSERT_TRUE(WaitAvailable(*store));
      EXPECT_TRUE(Insert(*store, "after").status);
    }
    auto reopened = std::make_shared<produce::MemoryStore>();
    auto opened = Durable::Open(options, reopened, Silent());
    ASSERT_TRUE(opened) << opened.error();
    // "lost" is left unchecked: only changes refused after the first failure are promised to leave
    // the table alone.
    EXPECT_TRUE(Await(reopened->Find("kept")));
    EXPECT_TRUE(Await(reopened->Find("after")));
    EXPECT_FALSE(Await(reopened->Find("refused")));
  }
}

// A replay applies what each change left: a created key, a deletion, and an
// update that replaces the stored bytes.
TEST(DurableTest, ReplayAppliesEveryKindOfChange) {
  journal::testing::TempDir dir;
  {
    std::vector<std::string> records;
    auto opened = journal::Journal::Open(dir.File("produce"), {},
                                         [](std::string_view) { return errors::Status{}; });
    ASSERT_TRUE(opened) << opened.error();
    using ChangeKind = produce::Change::Kind;
    // "a" is created and then deleted, "b" goes from "2" to "3", and "c" is updated without having
    // been created, so b=3 and c=4 remain.
    const produce::Change changes[] = {
        {ChangeKind::kCreated, "a", "1"}, {ChangeKind::kCreated, "b", "2"},
        {ChangeKind::kDeleted, "a", ""},  {ChangeKind::kUpdated, "b", "3"},
        {ChangeKind::kUpdated, "c", "4"},
    };
    for (const produce::Change& change : changes) {
      std::string record;
      AppendChangeRecord(change, record);
      const std::string_view one[] = {record};
      ASSERT_TRUE(journal::AppendAndWait(*opened->journal, one));
    }
  }
  auto store = std::make_shared<produce::MemoryStore>();
  auto opened = Durable::Open({.path = dir.File("produce")}, store, Silent());
  ASSERT_TRUE(opened) << opened.error();
  auto page = Await(store->List({std::nullopt, 10}));
  ASSERT_TRUE(page);
  std::map<std::string, std::string> items;
  for (const auto& item : page->items) items[item.key] = item.bytes;
  EXPECT_EQ(items, (std::map<std::string, std::string>{{"b", "3"}, {"c", "4"}}));
  EXPECT_EQ(store->Size().items, 2u);
  // Keys count as well as values: two one-byte keys and two one-byte values make 4.
  EXPECT_EQ(store->Size().bytes, 4u);
}

}  // namespace
}  // namespace catalogue::persist
