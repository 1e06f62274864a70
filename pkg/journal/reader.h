// Reading one file of frames (frame.h) back, record by record.
//
// A journal file may end in a torn tail, the remains of a write a crash cut
// short: a short header, a short payload, a bad frame after which no good
// header starts anywhere (zeros or garbage up to the end), or the first frames
// of a batch whose last frame never came. The tail is dropped and reported;
// no record of a torn batch is visited. A bad header or checksum with a good
// frame after it is corruption in the middle: an ErrCorrupt error naming the
// file and the offset, never a skip.
//
// A snapshot file is read strictly: it was complete before it got its name,
// so anything short or bad, a missing end record or bytes after it is
// corruption.
//
// Thread safety: none needed; a read uses only its arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/journal/file.h"

namespace catalogue::journal {

// Called once per record, in file order. An error stops the read and is
// returned unchanged.
using Visitor = std::function<errors::Status(std::string_view record)>;

// A dropped tail: the file, where it starts and how many bytes it had.
struct TornTail {
  std::string file;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

struct FileRead {
  std::uint64_t records = 0;     // records visited
  std::uint64_t good_end = 0;    // where the last whole batch (or the end record) ends
  std::optional<TornTail> torn;  // journal files only
};

errors::Result<FileRead> ReadJournalFile(const Fd& fd, const std::string& path,
                                         const Visitor& visit);
errors::Result<FileRead> ReadSnapshotFile(const Fd& fd, const std::string& path,
                                          const Visitor& visit);

}  // namespace catalogue::journal
