// Crashes at every named point: a child process appends and snapshots, kills
// itself with SIGKILL at one point, and the replay that follows must give
// every acknowledged record, in order, and nothing that was never appended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/journal/journal.h"
#include "pkg/journal/test_files.h"

namespace journal {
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
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      RunChild(path, c.point, c.nth, fds[1]);
    }
    ::close(fds[1]);
    std::vector<std::int32_t> acked;
    std::int32_t n = 0;
    while (::read(fds[0], &n, sizeof n) == sizeof n) acked.push_back(n);
    ::close(fds[0]);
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

}  // namespace
}  // namespace journal
