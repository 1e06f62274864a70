// Replay of damaged files: torn tails are dropped, reported and cut off;
// damage before the end is an error naming the file and the offset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "pkg/journal/errors.h"
#include "pkg/journal/frame.h"
#include "pkg/journal/journal.h"
#include "pkg/journal/test_files.h"

namespace catalogue::journal {
namespace {

using testing::Append1;
using testing::OpenCollecting;
using testing::ReadWhole;
using testing::Replayed;
using testing::TempDir;
using testing::WriteWhole;

using Records = std::vector<std::string>;

// Frame sizes of the journal every case starts from: "a", the batch
// {"b1", "b2"}, then "c".
constexpr std::size_t kA = kFrameHeaderSize + 1;
constexpr std::size_t kB1 = kFrameHeaderSize + 2;
constexpr std::size_t kB = 2 * kB1;
constexpr std::size_t kC = kFrameHeaderSize + 1;
// With the 12-byte header that the literal offsets in the tests below rest on, the frames of "a",
// "b1", "b2" and "c" start at 0, 13, 27 and 41, and the file is 54 bytes long.
constexpr std::size_t kAll = kA + kB + kC;

// The journal closes on return, so the caller can open the path or rewrite its files. A failed
// ASSERT in here ends only this helper, not the test that called it.
void WriteStart(const std::string& path) {
  std::vector<std::string> none;
  auto opened = OpenCollecting(path, none);
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(Append1(*opened->journal, "a"));
  const std::string_view batch[] = {"b1", "b2"};
  ASSERT_TRUE(AppendAndWait(*opened->journal, batch));
  ASSERT_TRUE(Append1(*opened->journal, "c"));
}

// Changes one bit, so the byte always differs from what it was and the length stays the same. The
// index must lie inside the string.
std::string Flip(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  return bytes;
}

// damage takes the whole journal file and returns its new content. The two torn fields are what
// the replay must report: where the dropped tail starts and how many bytes it had.
struct TornCase {
  const char* name;
  std::function<std::string(std::string)> damage;
  Records want;
  std::size_t torn_offset;
  std::size_t torn_bytes;
};

TEST(RecoveryTest, ATornTailIsDroppedReportedAndCutOff) {
  // In each case no good header follows the damage, which is what makes it a torn tail. Cutting
  // the last header to 5 bytes leaves a file of 46 with the tail at 41. Cutting one byte off "b2"
  // leaves 40 bytes, but the tail starts at 13 and has 27, because "b1" is dropped along with the
  // rest of its batch.
  const TornCase cases[] = {
      {"the last header cut short",
       [](std::string s) { return s.substr(0, kAll - kC + 5); },
       {"a", "b1", "b2"},
       kA + kB,
       5},
      {"the last payload cut short",
       [](std::string s) { return s.substr(0, kAll - 1); },
       {"a", "b1", "b2"},
       kA + kB,
       kC - 1},
      {"the last record's checksum wrong",
       [](std::string s) { return Flip(s, kAll - 1); },
       {"a", "b1", "b2"},
       kA + kB,
       kC},
      {"the last record's length damaged",
       [](std::string s) { return Flip(s, kA + kB + 1); },
       {"a", "b1", "b2"},
       kA + kB,
       kC},
      {"zeros after the last record",
       [](std::string s) { return s + std::string(4096, '\0'); },
       {"a", "b1", "b2", "c"},
       kAll,
       4096},
      {"garbage after the last record",
       [](std::string s) { return s + "garbage, not a frame"; },
       {"a", "b1", "b2", "c"},
       kAll,
       20},
      {"a batch without its last record",
       [](std::string s) { return s.substr(0, kA + kB1); },
       {"a"},
       kA,
       kB1},
      {"a batch whose last record is cut",
       [](std::string s) { return s.substr(0, kA + kB - 1); },
       {"a"},
       kA,
       kB - 1},
      {"a bad record then zeros",
       [](std::string s) { return Flip(s, kAll - 1) + std::string(100, '\0'); },
       {"a", "b1", "b2"},
       kA + kB,
       kC + 100},
  };
  for (const TornCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("produce");
    const std::string log = path + ".000001.log";
    WriteStart(path);
    // Damages the file while no journal has it open.
    WriteWhole(log, c.damage(ReadWhole(log)));
    Records records;
    {
      auto opened = OpenCollecting(path, records);
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_EQ(records, c.want);
      // One entry, for the only journal file there is.
      ASSERT_EQ(opened->replay.torn.size(), 1u);
      EXPECT_EQ(opened->replay.torn[0].file, log);
      EXPECT_EQ(opened->replay.torn[0].offset, c.torn_offset);
      EXPECT_EQ(opened->replay.torn[0].bytes, c.torn_bytes);
      // Opening has already cut the file back to its good part, before anything is appended.
      // Otherwise the next record would land behind the damage, and a later replay would find a
      // good header after a bad one and call it corruption.
      EXPECT_EQ(ReadWhole(log).size(), c.torn_offset);
      // A new record follows the last good one.
      ASSERT_TRUE(Append1(*opened->journal, "after"));
    }
    Records want = c.want;
    want.push_back("after");
    records.clear();
    // The second open must report no tail: the cut lasted, and "after" was written straight after
    // the last good record.
    auto again = OpenCollecting(path, records);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(records, want);
    EXPECT_TRUE(again->replay.torn.empty());
  }
}

// Unlike TornCase this expects no records, only the error text, since the open fails.
struct CorruptCase {
  const char* name;
  std::function<std::string(std::string)> damage;
  std::string message;  // after "journal: <log>: "
};

TEST(RecoveryTest, DamageBeforeTheTailIsAnErrorNamingTheFileAndOffset) {
  // Each case leaves a good header somewhere after the damage. A changed first byte of "b1" is
  // reported at 13, because the search goes on and finds "b2" at 27. In the last case the ten
  // zeros at the end do not help: the damaged "b2" is still followed by an intact "c" at 41.
  const CorruptCase cases[] = {
      {"a payload byte of the first record", [](std::string s) { return Flip(s, kA - 1); },
       "bad record checksum at offset 0"},
      {"the length of a batch's first record", [](std::string s) { return Flip(s, kA); },
       "bad record header at offset 13"},
      {"the header check of the record before the last",
       [](std::string s) { return Flip(s, kA + kB1 + 5); }, "bad record header at offset 27"},
      {"a bad record followed by good ones",
       [](std::string s) { return Flip(s, kA + kB - 1) + std::string(10, '\0'); },
       "bad record checksum at offset 27"},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("produce");
    const std::string log = path + ".000001.log";
    WriteStart(path);
    // Kept so that the file can be compared afterwards; a refused open must leave the evidence in
    // place.
    const std::string damaged = c.damage(ReadWhole(log));
    WriteWhole(log, damaged);
    auto replayed = Replayed(path);
    ASSERT_FALSE(replayed.has_value());
    EXPECT_TRUE(errors::Is(replayed.error(), ErrCorrupt));
    EXPECT_EQ(replayed.error().Message(), "journal: " + log + ": " + c.message);
    EXPECT_EQ(ReadWhole(log), damaged);  // nothing was cut
  }
}

TEST(RecoveryTest, ADamagedOrIncompleteSnapshotIsAnError) {
  // The snapshot holds "s1" at 0, "s2" at 14 and the end record at 28, which has an 8-byte payload
  // and so ends at 48. Damage at the very end, which a journal file would survive as a torn tail,
  // is an error here.
  const struct {
    const char* name;
    std::function<std::string(std::string)> damage;
    std::string message;
  } cases[] = {
      {"a flipped byte in a record", [](std::string s) { return Flip(s, kFrameHeaderSize); },
       "bad record at offset 0"},
      {"the end record missing",
       [](std::string s) { return s.substr(0, s.size() - kFrameHeaderSize - 8); },
       "snapshot ends without its end record at offset 28"},
      {"the end record cut short", [](std::string s) { return s.substr(0, s.size() - 1); },
       "bad record at offset 28"},
      {"bytes after the end record", [](std::string s) { return s + std::string(1, '\0'); },
       "bytes after the end record at offset 48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("produce");
    // The first snapshot of a new journal belongs to generation 2, as the journal file before it
    // was generation 1.
    const std::string snapshot = path + ".000002.snap";
    {
      std::vector<std::string> none;
      auto opened = OpenCollecting(path, none);
      ASSERT_TRUE(opened.has_value());
      ASSERT_TRUE(testing::SnapshotAndWait(*opened->journal, {"s1", "s2"}));
    }
    // The journal was closed by the block above, and only the snapshot is damaged; the journal
    // file beside it stays intact, so the error must come from the snapshot.
    WriteWhole(snapshot, c.damage(ReadWhole(snapshot)));
    auto replayed = Replayed(path);
    ASSERT_FALSE(replayed.has_value());
    EXPECT_TRUE(errors::Is(replayed.error(), ErrCorrupt));
    EXPECT_EQ(replayed.error().Message(), "journal: " + snapshot + ": " + c.message);
  }
}

// Three journal files, as snapshots that fail before their rename leave
// them, and, with written, a snapshot that begins the third.
void WriteGenerations(const std::string& path, bool written) {
  std::vector<std::string> none;
  // Counts passes through "snapshot.sync". With written only the first fails, so the second
  // snapshot is kept; without it both fail and no snapshot exists.
  int failures = 0;
  auto opened =
      OpenCollecting(path, none, Options{.at_point = [&](std::string_view point) {
                       return point == "snapshot.sync" && failures++ < (written ? 1 : 2) ? EIO : 0;
                     }});
  ASSERT_TRUE(opened.has_value());
  // A failed snapshot still moves appending to a new journal file, so "1", "2" and "3" end up in
  // generations 1, 2 and 3. No snapshot is tried after "3", which leaves the third file as the
  // newest.
  for (const char* r : {"1", "2", "3"}) {
    ASSERT_TRUE(Append1(*opened->journal, r));
    if (r[0] != '3') {
      auto st = testing::SnapshotAndWait(*opened->journal, {"snapshot"});
      // Success is expected only for the attempt after "2", and only with written.
      ASSERT_EQ(st.has_value(), written && r[0] == '2');
    }
  }
}

TEST(RecoveryTest, AMissingGenerationIsAnError) {
  // remove is the suffix of the file to delete. In the last case the snapshot itself is intact,
  // but opening without its journal file would silently lose "3".
  const struct {
    const char* name;
    bool snapshot;
    const char* remove;
  } cases[] = {
      {"the first journal file, with no snapshot", false, ".000001.log"},
      {"a journal file between two others", false, ".000002.log"},
      {"the journal file the snapshot starts", true, ".000003.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("produce");
    WriteGenerations(path, c.snapshot);
    // With the snapshot, "1" and "2" are replaced by its single record and only "3" is read from a
    // journal file. Replaying once before the removal shows that the set was complete, so the
    // error afterwards is due to the missing file.
    const Records before = c.snapshot ? Records{"snapshot", "3"} : Records{"1", "2", "3"};
    ASSERT_EQ(Replayed(path).value_or(Records{}), before);
    ASSERT_EQ(::unlink((path + c.remove).c_str()), 0);
    auto replayed = Replayed(path);
    ASSERT_FALSE(replayed.has_value());
    EXPECT_TRUE(errors::Is(replayed.error(), ErrCorrupt));
    // The path appears twice: first the journal's own, then the full name of the file that is
    // gone.
    EXPECT_EQ(replayed.error().Message(),
              "journal: " + path + ": " + path + c.remove + " is missing");
  }
}

}  // namespace
}  // namespace catalogue::journal
