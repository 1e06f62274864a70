// The few POSIX file operations the journal makes, each returning an error
// value that names the operation, the file and the system's reason, wrapped
// around ErrUnavailable:
//   "journal: write /var/lib/api/produce.000002.log: No space left on device"
//
// Thread safety: the functions keep no state; an Fd is used by one thread at
// a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace catalogue::journal {

// The error of a failed system call: ErrUnavailable wrapped with what was
// done, to which file, and errno's text.
errors::Error SystemError(std::string_view what, std::string_view path, int err);

// An owned file descriptor, closed when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

errors::Result<Fd> OpenFile(const std::string& path, int flags, unsigned mode = 0644);
// Writes every byte at offset (pwrite, retried after short writes and EINTR).
errors::Status WriteAt(const Fd& fd, std::string_view data, std::uint64_t offset,
                       const std::string& path);
// Reads up to data.size() bytes at offset; fewer only at the end of the file.
errors::Result<std::size_t> ReadAt(const Fd& fd, char* data, std::size_t size, std::uint64_t offset,
                                   const std::string& path);
errors::Result<std::uint64_t> FileSize(const Fd& fd, const std::string& path);
errors::Status DataSync(const Fd& fd, const std::string& path);  // fdatasync
// Write-behind for a large file written front to back (sync_file_range):
// StartWriteback begins writing the range's dirty pages to disk and returns;
// AwaitWriteback waits until the range's pages are written. Neither makes the
// data durable (no metadata, no disk cache flush): fsync does. An empty
// range does nothing. Keeping the
// file's dirty pages to a few ranges keeps another file's fdatasync, which
// the file system may make wait for them, short.
errors::Status StartWriteback(const Fd& fd, std::uint64_t offset, std::uint64_t length,
                              const std::string& path);
errors::Status AwaitWriteback(const Fd& fd, std::uint64_t offset, std::uint64_t length,
                              const std::string& path);
errors::Status FullSync(const Fd& fd, const std::string& path);  // fsync
errors::Status Truncate(const Fd& fd, std::uint64_t size, const std::string& path);
// fsync of a directory, so that names created, renamed or removed in it last.
errors::Status SyncDirectory(const std::string& dir);
errors::Status RenameFile(const std::string& from, const std::string& to);
errors::Status RemoveFile(const std::string& path);
// The names (not paths) of the entries of dir.
errors::Result<std::vector<std::string>> ListDirectory(const std::string& dir);

}  // namespace catalogue::journal
