// Test helpers of the journal's suites: a fresh directory per test, records
// collected from a replay, a snapshot source over a vector, and whole-file
// reads and writes for damaging files on purpose, and a child process with
// a pipe back.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/check/check.h"
#include "pkg/journal/journal.h"

namespace catalogue::journal::testing {

// A directory of its own under the test temp directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "journal-XXXXXX";
    CHECK(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Opens path, collecting replayed records into records.
inline errors::Result<Journal::Opened> OpenCollecting(const std::string& path,
                                                      std::vector<std::string>& records,
                                                      Options options = {}) {
  return Journal::Open(path, std::move(options), [&records](std::string_view r) -> errors::Status {
    records.emplace_back(r);
    return {};
  });
}

// The records a fresh Open of path replays, or the error it fails with.
inline errors::Result<std::vector<std::string>> Replayed(const std::string& path) {
  std::vector<std::string> records;
  auto opened = OpenCollecting(path, records);
  if (!opened) return errors::Fail(opened.error());
  return records;
}

class VectorSource : public SnapshotSource {
 public:
  explicit VectorSource(std::vector<std::string> records) : records_(std::move(records)) {}
  std::optional<std::string_view> Next() override {
    if (next_ == records_.size()) return std::nullopt;
    return records_[next_++];
  }

 private:
  std::vector<std::string> records_;
  std::size_t next_ = 0;
};

// Begins a snapshot of records and waits for its outcome.
inline errors::Status SnapshotAndWait(Journal& journal, std::vector<std::string> records) {
  std::promise<errors::Status> outcome;
  auto future = outcome.get_future();
  auto begun = journal.BeginSnapshot(std::make_unique<VectorSource>(std::move(records)),
                                     [&outcome](errors::Status st) { outcome.set_value(st); });
  if (!begun) return begun;
  return future.get();
}

inline errors::Status Append1(Journal& journal, std::string_view record) {
  const std::string_view batch[] = {record};
  return AppendAndWait(journal, batch);
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteWhole(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A child process and the read end of a pipe whose write end it holds.
struct PipedChild {
  pid_t pid;
  int fd;
};

// Forks a child that runs child(fd), fd the write end of a pipe, and exits
// with status 0 should it return; the parent gets the child's pid and the
// read end. Nothing when the pipe or the fork fails.
template <class Child>
std::optional<PipedChild> ForkPiped(Child child) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  return PipedChild{pid, fds[0]};
}

}  // namespace catalogue::journal::testing
