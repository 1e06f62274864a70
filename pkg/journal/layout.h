// Where a journal's files live and what they are called (journal.h), and the
// advisory lock that keeps a second process away from them.
//
// Thread safety: const members may be called from any threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/journal/file.h"

namespace catalogue::journal {

class Layout {
 public:
  // Opens path (creating it empty) and takes an exclusive flock on it for as
  // long as the Layout lives. Fails with ErrLocked while another open file
  // description holds it: another process, or another Layout of this one.
  static errors::Result<Layout> Lock(const std::string& path);

  const std::string& Path() const { return path_; }
  const std::string& Directory() const { return dir_; }
  std::string LogPath(std::uint64_t generation) const;
  std::string SnapshotPath(std::uint64_t generation) const;
  std::string TempPath(std::uint64_t generation) const;

  // The generations present, each list ascending.
  struct Listing {
    std::vector<std::uint64_t> logs;
    std::vector<std::uint64_t> snapshots;
    std::vector<std::uint64_t> temps;
  };
  errors::Result<Listing> List() const;

 private:
  Layout(std::string path, std::string dir, std::string name, Fd lock)
      : path_(std::move(path)),
        dir_(std::move(dir)),
        name_(std::move(name)),
        lock_(std::move(lock)) {}
  std::string Name(std::uint64_t generation, const char* suffix) const;

  std::string path_;
  std::string dir_;   // the directory of path_, "." when it has none
  std::string name_;  // the last component of path_
  Fd lock_;
};

}  // namespace catalogue::journal
