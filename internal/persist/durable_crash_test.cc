// Crashes of the service's journal: a child process stores and deletes items
// through the memory store, takes snapshots with writes going on, and dies by
// SIGKILL at each named point of the journal; the replay that follows holds
// every change the child had answered as kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/persist/durable.h"
#include "internal/produce/await_testing.h"
#include "pkg/journal/test_files.h"

namespace catalogue::persist {
namespace {

using produce::testing::Await;

// The key of the nth item (appended, not concatenated: GCC 12 warns
// wrongly about the temporary of "k" + text).
std::string Key(int n) {
  std::string key(1, 'k');
  key.append(std::to_string(n));
  return key;
}

// What the child tells the parent, one fixed-size message per answered change.
struct Ack {
  char kind;  // 'C' storing, 'c' stored, 'D' deleting, 'd' deleted
  int n;
};

[[noreturn]] void RunChild(const std::string& path, std::string_view point, int ack_fd) {
  std::mutex mu;
  bool armed = false;
  Options options{.path = path, .at_point = [&](std::string_view at) {
                    std::lock_guard lock(mu);
                    if (armed && at == point) ::raise(SIGKILL);
                    return 0;
                  }};
  auto store = std::make_shared<produce::MemoryStore>();
  auto logger = std::make_shared<logging::Logger>(logging::Level::Panic, STDERR_FILENO);
  auto opened = Durable::Open(options, store, logger);
  if (!opened) ::_exit(2);
  auto tell = [&](char kind, int n) {
    const Ack ack{kind, n};
    if (::write(ack_fd, &ack, sizeof ack) != sizeof ack) ::_exit(4);
  };
  for (int n = 0;; ++n) {
    tell('C', n);
    produce::ItemBatch batch;
    batch.Add(Key(n), "{\"n\":" + std::to_string(n) + "}");
    if (!Await(store->InsertNew(std::move(batch))).status) ::_exit(3);
    tell('c', n);
    if (n % 3 == 0) {
      tell('D', n);
      if (!Await(store->Remove(Key(n)))) ::_exit(3);
      tell('d', n);
    }
    if (n == 30) {
      {
        std::lock_guard lock(mu);
        armed = true;
      }
      if (!(*opened)->Snapshot()) ::_exit(5);
    }
    if (n == 5000) ::_exit(6);  // the point was never reached
  }
}

TEST(DurableCrashTest, KillAtEachPointReplaysEveryAnsweredChange) {
  for (std::string_view point : journal::kPoints) {
    SCOPED_TRACE(std::string(point));
    journal::testing::TempDir dir;
    const std::string path = dir.File("produce");
    const auto forked =
        journal::testing::ForkPiped([&](int ack_fd) { RunChild(path, point, ack_fd); });
    ASSERT_TRUE(forked);
    const pid_t child = forked->pid;
    const int ack_fd = forked->fd;
    std::set<std::string> kept;
    std::optional<std::string> in_flight;  // asked for, not answered: either way
    Ack ack{};
    while (::read(ack_fd, &ack, sizeof ack) == sizeof ack) {
      const std::string key = Key(ack.n);
      if (ack.kind == 'C' || ack.kind == 'D') in_flight = key;
      if (ack.kind == 'D') kept.erase(key);
      if (ack.kind == 'c') kept.insert(key);
      if (ack.kind == 'c' || ack.kind == 'd') in_flight.reset();
    }
    ::close(ack_fd);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    auto store = std::make_shared<produce::MemoryStore>();
    auto logger = std::make_shared<logging::Logger>(logging::Level::Panic, STDERR_FILENO);
    auto opened = Durable::Open({.path = path}, store, logger);
    ASSERT_TRUE(opened) << opened.error();
    auto page = Await(store->List({std::nullopt, 100000}));
    ASSERT_TRUE(page);
    std::set<std::string> replayed;
    for (const auto& item : page->items) replayed.insert(item.key);
    // Every answered change is there; the one in flight at the kill may or
    // may not have happened.
    if (in_flight) {
      kept.erase(*in_flight);
      replayed.erase(*in_flight);
    }
    EXPECT_GE(kept.size(), 20u);  // the 31 stored before the snapshot, 11 of them deleted
    EXPECT_EQ(replayed, kept);
  }
}

}  // namespace
}  // namespace catalogue::persist
