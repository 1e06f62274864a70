/*
 * Walks a file frame by frame from offset 0. FrameAt fetches each frame through a ChunkReader,
 * which keeps a sliding window of the file in memory, and the two public readers judge the
 * outcome. The journal reader holds a batch back until its last frame and, on a bad frame,
 * searches the rest of the file to tell a torn tail from corruption. The snapshot reader takes no
 * bad frame at all and succeeds only at the end record.
 */
#include "pkg/journal/reader.h"

#include <algorithm>
#include <vector>

#include "pkg/check/check.h"
#include "pkg/journal/errors.h"
#include "pkg/journal/frame.h"

namespace catalogue::journal {
namespace {

// 4 MiB: the least a refill aims to have in the window, unless the file ends sooner.
constexpr std::size_t kChunk = 4 << 20;

// A window over a file read forward in chunks: At(offset, want) gives the
// bytes from offset to the end of the window, at least want of them unless
// the file ends first. Offsets never go back before the previous call's.
class ChunkReader {
 public:
  ChunkReader(const Fd& fd, const std::string& path, std::uint64_t size)
      : fd_(fd), path_(path), size_(size) {}

  std::uint64_t Size() const { return size_; }

  // The view points into buffer_, so the next call that refills makes it invalid. Callers must use
  // or copy a frame's payload before asking for another.
  errors::Result<std::string_view> At(std::uint64_t offset, std::size_t want) {
    CHECK(offset >= start_);
    const std::uint64_t end = start_ + buffer_.size();
    const std::uint64_t wanted_end = std::min<std::uint64_t>(size_, offset + want);
    if (wanted_end > end) {
      // Drops what lies before offset and keeps the rest. With a window of 0 to 4194304 and 12
      // bytes wanted at 4194300, the last 4 bytes move to the front and reading goes on behind
      // them. An offset past the window empties it, and reading resumes at the old end, so the
      // file is read without gaps.
      buffer_.erase(0, static_cast<std::size_t>(std::min(offset, end) - start_));
      start_ = std::min(offset, end);
      const std::uint64_t target = std::min<std::uint64_t>(
          size_ - start_, std::max<std::uint64_t>(wanted_end - start_, kChunk));
      const std::size_t have = buffer_.size();
      buffer_.resize(static_cast<std::size_t>(target));
      auto n = ReadAt(fd_, buffer_.data() + have, buffer_.size() - have, start_ + have, path_);
      if (!n) return errors::Fail(n.error());
      // Fewer bytes may arrive than asked for; the rest of the resized buffer is zeros and must
      // not pass for file content.
      buffer_.resize(have + *n);
    }
    if (offset >= start_ + buffer_.size()) return std::string_view{};
    return std::string_view(buffer_).substr(static_cast<std::size_t>(offset - start_));
  }

 private:
  const Fd& fd_;
  const std::string& path_;
  // Fixed when the read starts, so bytes added to the file later are not looked at.
  const std::uint64_t size_;
  std::uint64_t start_ = 0;  // file offset of buffer_[0]
  std::string buffer_;
};

errors::Error Corrupt(const std::string& path, std::uint64_t offset, std::string_view what) {
  return errors::Wrap(ErrCorrupt, "journal: " + path + ": " + std::string(what) + " at offset " +
                                      std::to_string(offset));
}

// Whether no good frame header starts at or after offset.
errors::Result<bool> NothingGoodFrom(ChunkReader& reader, std::uint64_t offset) {
  while (offset + kFrameHeaderSize <= reader.Size()) {
    auto view = reader.At(offset, kChunk);
    if (!view) return errors::Fail(view.error());
    if (view->size() < kFrameHeaderSize) break;
    // Tries each byte position, since after damage nothing tells where a frame begins. Only
    // headers are tested, not payloads.
    for (std::size_t i = 0; i + kFrameHeaderSize <= view->size(); ++i) {
      if (HeaderLooksValid(view->substr(i))) return false;
    }
    // Steps back so that a header lying across two views is still seen. With a 12-byte header and
    // a view of 100 bytes, positions 0 to 88 have been tried and the next round starts at 89.
    offset += view->size() - kFrameHeaderSize + 1;
  }
  return true;
}

// The frame at offset, with its payload read in whole when the header is good.
errors::Result<ParseOutcome> FrameAt(ChunkReader& reader, std::uint64_t offset, Frame& frame) {
  auto view = reader.At(offset, kFrameHeaderSize);
  if (!view) return errors::Fail(view.error());
  ParseOutcome outcome = ParseFrame(*view, frame);
  if (outcome == ParseOutcome::kShortPayload) {
    // The header was good, so frame.size is known and the whole frame can be asked for. If the
    // outcome is still kShortPayload, the file itself ends inside the frame.
    view = reader.At(offset, frame.size);
    if (!view) return errors::Fail(view.error());
    outcome = ParseFrame(*view, frame);
  }
  return outcome;
}

}  // namespace

errors::Result<FileRead> ReadJournalFile(const Fd& fd, const std::string& path,
                                         const Visitor& visit) {
  auto size = FileSize(fd, path);
  if (!size) return errors::Fail(size.error());
  ChunkReader reader(fd, path, *size);
  FileRead read;
  std::vector<std::string> batch;  // records of kMore frames, until their kLast
  std::uint64_t offset = 0;
  while (offset < *size) {
    Frame frame;
    auto outcome = FrameAt(reader, offset, frame);
    if (!outcome) return errors::Fail(outcome.error());
    if (*outcome == ParseOutcome::kOk && frame.kind == FrameKind::kEnd) {
      return errors::Fail(Corrupt(path, offset, "snapshot end record in a journal"));
    }
    if (*outcome == ParseOutcome::kOk) {
      offset += frame.size;
      if (frame.kind == FrameKind::kMore) {
        // Copied, because the payload is a view into the reader's window and may not survive the
        // next frame.
        batch.emplace_back(frame.payload);
        continue;
      }
      // The last frame has arrived, so the batch is whole and its records go out in order, the
      // last one after them.
      for (const std::string& record : batch) {
        if (auto st = visit(record); !st) return errors::Fail(st.error());
      }
      if (auto st = visit(frame.payload); !st) return errors::Fail(st.error());
      read.records += batch.size() + 1;
      batch.clear();
      // Moves only past whole batches. If the file ends after some kMore frames, good_end still
      // points at the first of them and the tail includes them.
      read.good_end = offset;
      continue;
    }
    // Short: cut by the end of the file. Bad: torn when nothing good follows.
    if (*outcome == ParseOutcome::kShortHeader || *outcome == ParseOutcome::kShortPayload) break;
    const bool bad_checksum = *outcome == ParseOutcome::kBadChecksum;
    // With a bad checksum the header itself was good, so the search must begin after this frame or
    // it would find the same header again. With a bad header the length means nothing, and the
    // search begins one byte on.
    auto torn = NothingGoodFrom(reader, bad_checksum ? offset + frame.size : offset + 1);
    if (!torn) return errors::Fail(torn.error());
    if (!*torn) {
      return errors::Fail(
          Corrupt(path, offset, bad_checksum ? "bad record checksum" : "bad record header"));
    }
    break;
  }
  // Also catches the loop ending normally at the end of the file with an unfinished batch.
  if (read.good_end < *size) read.torn = TornTail{path, read.good_end, *size - read.good_end};
  return read;
}

errors::Result<FileRead> ReadSnapshotFile(const Fd& fd, const std::string& path,
                                          const Visitor& visit) {
  auto size = FileSize(fd, path);
  if (!size) return errors::Fail(size.error());
  ChunkReader reader(fd, path, *size);
  FileRead read;
  std::uint64_t offset = 0;
  while (offset < *size) {
    Frame frame;
    auto outcome = FrameAt(reader, offset, frame);
    if (!outcome) return errors::Fail(outcome.error());
    if (*outcome != ParseOutcome::kOk) return errors::Fail(Corrupt(path, offset, "bad record"));
    if (frame.kind == FrameKind::kEnd) {
      // The end record carries the number of records before it, so a frame lost whole is noticed
      // even when the remaining ones are good.
      if (frame.payload != EndPayload(read.records)) {
        return errors::Fail(Corrupt(path, offset, "record count differs from the end record"));
      }
      if (offset + frame.size != *size) {
        return errors::Fail(Corrupt(path, offset + frame.size, "bytes after the end record"));
      }
      read.good_end = *size;
      return read;
    }
    // Records are visited before the end record has been checked, so on an error the caller may
    // already have seen some and must discard them.
    if (auto st = visit(frame.payload); !st) return errors::Fail(st.error());
    ++read.records;
    offset += frame.size;
  }
  // An empty file ends here too, with offset 0.
  return errors::Fail(Corrupt(path, offset, "snapshot ends without its end record"));
}

}  // namespace catalogue::journal
