#include "internal/produce/order_index.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/produce/store.h"
#include "pkg/ramdb/record.h"

namespace catalogue::produce {
namespace {

// Records whose value is the folded text they sort by.
std::string_view ValueText(const ramdb::Record& record) { return record.Value(); }

// Texts that meet the index's edge cases: one start of 23, 24 or 25 bytes
// (around the 24 bytes an entry holds) or of 16, NUL bytes inside, bytes above 0x7F,
// the empty text, and one text shared by many records (ties go by id).
std::string RandomText(std::mt19937& random) {
  static const std::vector<std::string> kStarts = {"",
                                                   "a",
                                                   "bench item",
                                                   "0123456789abcde",
                                                   "0123456789abcdef",
                                                   "0123456789abcdefg",
                                                   std::string("nul\0inside", 10),
                                                   "\xc3\xa4pfel"};
  static constexpr char kTail[] = {'a', 'b', 'z', '\0', '\x7f', '\xc3', '0', 'f'};
  std::string text = kStarts[random() % kStarts.size()];
  const std::size_t tail = random() % 4 == 0 ? 0 : random() % 6;
  for (std::size_t i = 0; i < tail; ++i) text.push_back(kTail[random() % sizeof(kTail)]);
  return text;
}

// A position text that no record need stand at, hex digits in either case,
// as a cursor a client made may hold.
std::string RandomProbe(std::mt19937& random) {
  static constexpr char kDigits[] = "0123456789abcdefABCDEF";
  std::string probe = RandomText(random);
  probe.push_back('\0');
  for (int i = 0; i < 16; ++i) probe.push_back(kDigits[random() % (sizeof(kDigits) - 1)]);
  return probe;
}

// The index against a std::map of the position texts (OrderPosition), over
// random insertions one by one and in batches, removals and walks from
// positions of records and from arbitrary ones.
TEST(OrderIndexTest, FollowsTheByteOrderOfPositionsThroughRandomChanges) {
  std::mt19937 random(20261220);
  OrderIndex index(ValueText);
  std::map<std::string, ramdb::RecordPtr> model;
  std::vector<ramdb::RecordPtr> records;  // the filed ones, kept alive as a table would
  int next_key = 0;
  auto make = [&] {
    return ramdb::NewRecord(std::to_string(next_key++), "col", RandomText(random));
  };
  auto walk = [&](const std::string* after, std::size_t most) {
    std::vector<const ramdb::Record*> seen;
    index.AscendAfter(after, [&](const ramdb::Record& r) {
      seen.push_back(&r);
      return seen.size() < most;
    });
    return seen;
  };
  auto model_walk = [&](const std::string* after, std::size_t most) {
    std::vector<const ramdb::Record*> seen;
    for (auto it = after ? model.upper_bound(*after) : model.begin();
         it != model.end() && seen.size() < most; ++it) {
      seen.push_back(it->second.get());
    }
    return seen;
  };
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned op = random() % 10;
    if (op < 4) {
      ramdb::RecordPtr r = make();
      index.Insert(index.EntryOf(*r));
      model.emplace(OrderPosition(r->Value(), r->Key()), r);
      records.push_back(r);
    } else if (op < 6) {
      std::vector<OrderIndex::Entry> batch;
      for (std::size_t n = random() % 300; n > 0; --n) {
        ramdb::RecordPtr r = make();
        batch.push_back(index.EntryOf(*r));
        model.emplace(OrderPosition(r->Value(), r->Key()), r);
        records.push_back(r);
      }
      index.InsertAll(batch);
    } else if (op < 8 && !records.empty()) {
      const std::size_t at = random() % records.size();
      const ramdb::RecordPtr r = records[at];
      index.Remove(*r);
      ASSERT_EQ(model.erase(OrderPosition(r->Value(), r->Key())), 1u);
      records[at] = records.back();
      records.pop_back();
    } else if (op < 9 && !records.empty()) {
      const ramdb::Record& r = *records[random() % records.size()];
      const std::string position = index.PositionOf(r);
      ASSERT_EQ(position, OrderPosition(r.Value(), r.Key()));
      const std::size_t most = 1 + random() % 50;
      ASSERT_EQ(walk(&position, most), model_walk(&position, most)) << "after a filed record";
    } else {
      const std::string probe = RandomProbe(random);
      const std::size_t most = 1 + random() % 50;
      ASSERT_EQ(walk(&probe, most), model_walk(&probe, most)) << "after an arbitrary position";
    }
    ASSERT_EQ(index.Size(), model.size());
  }
  EXPECT_GT(model.size(), 1000u);
  EXPECT_EQ(walk(nullptr, model.size() + 1), model_walk(nullptr, model.size() + 1));
}

}  // namespace
}  // namespace catalogue::produce
