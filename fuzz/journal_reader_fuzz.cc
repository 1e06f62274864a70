// Fuzzes the reading of journal and snapshot files with arbitrary bytes.
//
// A journal file read ends with records, possibly a torn tail after the last
// whole batch, or ErrCorrupt; nothing else. The bytes before the torn tail
// read back to the same records with no tail. A snapshot read gives records
// or ErrCorrupt.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/journal/errors.h"
#include "pkg/journal/reader.h"

using namespace catalogue;

namespace {

journal::Fd FileOf(std::string_view bytes) {
  journal::Fd fd(::memfd_create("journal", MFD_CLOEXEC));
  FUZZ_CHECK(fd.Valid());
  FUZZ_CHECK(::write(fd.Get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  return fd;
}

struct Read {
  errors::Result<journal::FileRead> outcome;
  std::vector<std::string> records;
};

Read ReadJournal(std::string_view bytes) {
  const journal::Fd fd = FileOf(bytes);
  std::vector<std::string> records;
  auto outcome =
      journal::ReadJournalFile(fd, "fuzz.log", [&](std::string_view r) -> errors::Status {
        records.emplace_back(r);
        return {};
      });
  return {std::move(outcome), std::move(records)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Read first = ReadJournal(bytes);
  if (!first.outcome) {
    FUZZ_CHECK(errors::Is(first.outcome.error(), journal::ErrCorrupt),
               first.outcome.error().Message());
  } else {
    const journal::FileRead& read = *first.outcome;
    FUZZ_CHECK(read.records == first.records.size());
    FUZZ_CHECK(read.good_end <= size);
    FUZZ_CHECK(read.torn.has_value() == (read.good_end < size));
    if (read.torn)
      FUZZ_CHECK(read.torn->offset == read.good_end && read.torn->bytes == size - read.good_end);
    Read again = ReadJournal(bytes.substr(0, read.good_end));
    FUZZ_CHECK(again.outcome.has_value() && !again.outcome->torn);
    FUZZ_CHECK(again.records == first.records);
  }
  const journal::Fd fd = FileOf(bytes);
  auto snapshot = journal::ReadSnapshotFile(fd, "fuzz.snap",
                                            [](std::string_view) -> errors::Status { return {}; });
  if (!snapshot) {
    FUZZ_CHECK(errors::Is(snapshot.error(), journal::ErrCorrupt), snapshot.error().Message());
  }
  return 0;
}
