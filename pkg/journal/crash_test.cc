// Crashes: a child process appends and snapshots and dies by SIGKILL, at
// each named point or at a random moment, and the replay that follows must
// give every acknowledged record, in order, and nothing never appended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/journal/journal.h"
#include "pkg/journal/test_files.h"

namespace catalogue::journal {
namespace {

using testing::OpenCollecting;
using testing::TempDir;

std::string RecordName(int i) { return "record " + std::to_string(i); }

// The child's work: 20 appends, a snapshot, 20 appends, a second snapshot
// with 20 appends made while it runs, 20 more. Each acknowledged append's
// number goes down the pipe. Kills itself at the nth call of point.
[[noreturn]] void RunChild(const std::string& path, std::string_view point, int nth, int ack_fd) {
  int calls = 0;  // at_point runs on the writer and snapshot threads
  std::mutex mu;
  Options options{.at_point = [&](std::string_view at) {
    std::lock_guard lock(mu);
    if (at == point && ++calls == nth) ::raise(SIGKILL);
    return 0;
  }};
  std::vector<std::string> state;
  auto opened = OpenCollecting(path, state, options);
  if (!opened) ::_exit(2);
  Journal& journal = *opened->journal;
  int next = 0;
  auto append = [&] {
    state.push_back(RecordName(next));
    if (!testing::Append1(journal, state.back())) ::_exit(3);
    const std::int32_t n = next++;
    if (::write(ack_fd, &n, sizeof n) != sizeof n) ::_exit(4);
  };
  for (int i = 0; i < 20; ++i) append();
  if (!testing::SnapshotAndWait(journal, state)) ::_exit(5);
  for (int i = 0; i < 20; ++i) append();
  std::promise<errors::Status> done;
  auto begun = journal.BeginSnapshot(std::make_unique<testing::VectorSource>(state),
                                     [&](errors::Status st) { done.set_value(st); });
  if (!begun) ::_exit(6);
  for (int i = 0; i < 20; ++i) append();
  if (!done.get_future().get()) ::_exit(7);
  for (int i = 0; i < 20; ++i) append();
  opened->journal.reset();
  ::_exit(0);
}

struct CrashCase {
  std::string_view point;
  int nth;  // 0: no crash
};

TEST(CrashTest, ReplayAfterACrashAtAnyPointGivesTheAcknowledgedRecords) {
  const CrashCase cases[] = {
      {"none", 0},
      {"journal.write", 1},
      {"journal.write", 10},
      {"journal.write", 50},
      {"journal.sync", 1},
      {"journal.sync", 30},
      {"journal.sync", 70},
      {"rotate.create", 1},
      {"rotate.create", 2},
      {"rotate.switched", 1},
      {"rotate.switched", 2},
      {"snapshot.write", 1},
      {"snapshot.write", 2},
      {"snapshot.sync", 1},
      {"snapshot.sync", 2},
      {"snapshot.rename", 1},
      {"snapshot.rename", 2},
      {"snapshot.dir_sync", 1},
      {"snapshot.dir_sync", 2},
      {"snapshot.remove", 1},  // the first snapshot removes generation 1's journal
      {"snapshot.remove", 2},  // the second removes generation 2's snapshot, then its journal
      {"snapshot.remove", 3},
      {"snapshot.done", 1},
      {"snapshot.done", 2},
  };
  for (std::string_view point : kPoints) {
    SCOPED_TRACE(point);
    EXPECT_TRUE(std::ranges::any_of(cases, [&](const CrashCase& c) { return c.point == point; }))
        << "every point has a crash case";
  }
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " call " + std::to_string(c.nth));
    TempDir dir;
    const std::string path = dir.File("produce");
    const auto child =
        testing::ForkPiped([&](int ack_fd) { RunChild(path, c.point, c.nth, ack_fd); });
    ASSERT_TRUE(child);
    const pid_t pid = child->pid;
    const int ack_fd = child->fd;
    std::vector<std::int32_t> acked;
    std::int32_t n = 0;
    while (::read(ack_fd, &n, sizeof n) == sizeof n) acked.push_back(n);
    ::close(ack_fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (c.nth == 0) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    for (std::size_t i = 0; i < acked.size(); ++i) ASSERT_EQ(acked[i], static_cast<int>(i));

    std::vector<std::string> records;
    auto opened = OpenCollecting(path, records);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_TRUE(opened->replay.torn.empty());
    // A prefix of what was appended, holding every acknowledged record: the
    // one append in flight at the crash may or may not be there.
    ASSERT_GE(records.size(), acked.size());
    ASSERT_LE(records.size(), acked.size() + 1);
    for (std::size_t i = 0; i < records.size(); ++i) {
      ASSERT_EQ(records[i], RecordName(static_cast<int>(i))) << i;
    }
    // The journal goes on from there, and so does the next replay.
    ASSERT_TRUE(testing::Append1(*opened->journal, "after"));
    opened->journal.reset();
    records.push_back("after");
    EXPECT_EQ(testing::Replayed(path).value_or(std::vector<std::string>{}), records);
  }
}

// The child of the kill test: kThreads appenders of "<thread>:<n>" records,
// thread 0 taking a snapshot now and then, until it is killed. Each
// acknowledged append sends its thread and number down the pipe.
constexpr int kThreads = 4;

[[noreturn]] void RunAppenders(const std::string& path, int ack_fd) {
  std::vector<std::string> none;
  auto opened = OpenCollecting(path, none);
  if (!opened) ::_exit(2);
  Journal& journal = *opened->journal;
  std::mutex state_mu;  // orders appends with snapshots, as a store would
  std::vector<std::string> state;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::int32_t i = 0;; ++i) {
        std::promise<errors::Status> outcome;
        {
          std::lock_guard lock(state_mu);
          state.push_back(std::to_string(t) + ":" + std::to_string(i));
          const std::string_view batch[] = {state.back()};
          journal.Append(batch, [&outcome](errors::Status st) { outcome.set_value(st); });
        }
        if (!outcome.get_future().get()) ::_exit(3);
        const std::int32_t ack[2] = {t, i};
        if (::write(ack_fd, ack, sizeof ack) != sizeof ack) ::_exit(4);
        if (t == 0 && i % 40 == 39) {
          std::promise<errors::Status> done;
          errors::Status begun;
          {
            std::lock_guard lock(state_mu);
            begun = journal.BeginSnapshot(std::make_unique<testing::VectorSource>(state),
                                          [&done](errors::Status st) { done.set_value(st); });
          }
          if (!begun || !done.get_future().get()) ::_exit(5);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ::_exit(0);
}

TEST(CrashTest, AfterAKillAtARandomMomentEveryAcknowledgedRecordIsReplayed) {
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 5; ++round) {
    const int delay_ms = std::uniform_int_distribution<int>(20, 300)(rng);
    SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " ms");
    TempDir dir;
    const std::string path = dir.File("produce");
    const auto child = testing::ForkPiped([&](int ack_fd) { RunAppenders(path, ack_fd); });
    ASSERT_TRUE(child);
    const pid_t pid = child->pid;
    const int ack_fd = child->fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    std::vector<int> acked(kThreads, 0);  // per thread: records acknowledged
    std::int32_t ack[2];
    while (::read(ack_fd, ack, sizeof ack) == sizeof ack) {
      ASSERT_EQ(ack[1], acked[ack[0]]) << "thread " << ack[0];
      ++acked[ack[0]];
    }
    ::close(ack_fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    std::vector<std::string> records;
    auto opened = OpenCollecting(path, records);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // Per thread, its records in order from 0: every acknowledged one and
    // at most the one in flight.
    std::vector<int> replayed(kThreads, 0);
    for (const std::string& r : records) {
      const std::size_t colon = r.find(':');
      const int t = std::stoi(r.substr(0, colon));
      ASSERT_EQ(std::stoi(r.substr(colon + 1)), replayed[t]) << r;
      ++replayed[t];
    }
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE("thread " + std::to_string(t));
      EXPECT_GE(replayed[t], acked[t]);
      EXPECT_LE(replayed[t], acked[t] + 1);
    }
  }
}

}  // namespace
}  // namespace catalogue::journal
