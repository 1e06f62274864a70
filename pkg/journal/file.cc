/*
 * Wraps POSIX file calls so that a failure comes back as an error value, which SystemError builds
 * from errno. Reads and writes take an explicit offset and leave the descriptor's own file
 * position alone, so none depends on an earlier seek. Where a function takes both a descriptor and
 * a path, the path serves only the error text.
 */
#include "pkg/journal/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "pkg/journal/errors.h"

namespace catalogue::journal {

// The error number is a parameter because building the message could change errno.
errors::Error SystemError(std::string_view what, std::string_view path, int err) {
  std::string message = "journal: ";
  message.append(what).append(" ").append(path).append(": ");
  message.append(std::error_code(err, std::system_category()).message());
  return errors::Wrap(ErrUnavailable, std::move(message));
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, assigning an Fd to itself would close the descriptor and keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves other at -1, so its destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Result<Fd> OpenFile(const std::string& path, int flags, unsigned mode) {
  // O_CLOEXEC keeps the descriptor out of programs the process starts. The mode matters only when
  // flags ask for the file to be created, and the umask still applies to it.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return errors::Fail(SystemError("open", path, errno));
  return Fd(fd);
}

// On failure a first part of data may already be in the file; the error does not say how much.
errors::Status WriteAt(const Fd& fd, std::string_view data, std::uint64_t offset,
                       const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd.Get(), data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(SystemError("write", path, errno));
    }
    // After a short write the rest goes out at the matching offset: if 60 of 100 bytes at offset
    // 40 are written, the next call writes 40 bytes at offset 100.
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

errors::Result<std::size_t> ReadAt(const Fd& fd, char* data, std::size_t size, std::uint64_t offset,
                                   const std::string& path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd.Get(), data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(SystemError("read", path, errno));
    }
    // Zero means the end of the file. That is no error, so a caller that needs all the bytes has
    // to compare the count returned with size.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

errors::Result<std::uint64_t> FileSize(const Fd& fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return errors::Fail(SystemError("stat", path, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

errors::Status DataSync(const Fd& fd, const std::string& path) {
  // A failure is reported without a retry: Linux may mark the pages clean after a failed sync, so
  // a second call could succeed although the data never reached the disk.
  if (::fdatasync(fd.Get()) != 0) return errors::Fail(SystemError("fdatasync", path, errno));
  return {};
}

errors::Status StartWriteback(const Fd& fd, std::uint64_t offset, std::uint64_t length,
                              const std::string& path) {
  if (length == 0) return {};  // to sync_file_range, 0 would mean up to the end
  if (::sync_file_range(fd.Get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                        SYNC_FILE_RANGE_WRITE) != 0) {
    return errors::Fail(SystemError("sync_file_range", path, errno));
  }
  return {};
}

errors::Status AwaitWriteback(const Fd& fd, std::uint64_t offset, std::uint64_t length,
                              const std::string& path) {
  if (length == 0) return {};
  // Waits for writes already under way, starts writing pages dirtied since, then waits for those
  // too.
  constexpr unsigned kWait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (::sync_file_range(fd.Get(), static_cast<off_t>(offset), static_cast<off_t>(length), kWait) !=
      0) {
    return errors::Fail(SystemError("sync_file_range", path, errno));
  }
  return {};
}

errors::Status FullSync(const Fd& fd, const std::string& path) {
  if (::fsync(fd.Get()) != 0) return errors::Fail(SystemError("fsync", path, errno));
  return {};
}

errors::Status Truncate(const Fd& fd, std::uint64_t size, const std::string& path) {
  if (::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) {
    return errors::Fail(SystemError("truncate", path, errno));
  }
  return {};
}

errors::Status SyncDirectory(const std::string& dir) {
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return errors::Fail(fd.error());
  return FullSync(*fd, dir);
}

errors::Status RenameFile(const std::string& from, const std::string& to) {
  // An existing file at the target is replaced in one step, so another process sees either the old
  // file or the new one.
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return errors::Fail(SystemError("rename", from, errno));
  }
  return {};
}

errors::Status RemoveFile(const std::string& path) {
  // A file that is already gone counts as removed, so cleanup can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return errors::Fail(SystemError("remove", path, errno));
  }
  return {};
}

errors::Result<std::vector<std::string>> ListDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errors::Fail(SystemError("list", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // has to be cleared first.
  errno = 0;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  // Saved before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return errors::Fail(SystemError("list", dir, err));
  // The list includes "." and ".." and is in no particular order.
  return names;
}

}  // namespace catalogue::journal
