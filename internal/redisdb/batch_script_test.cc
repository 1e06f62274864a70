/*
 * Runs the batch insert script against a Redis server and checks both its reply and the keys it
 * leaves behind. Insert turns pairs into the script's argument layout, and the tests then read the
 * keys back with plain commands. The reply counts the items stored: the script stops at the first
 * id that already exists, keeps what came before it and drops the rest. The last test builds its
 * arguments by hand to cover a long batch and the six-key form.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/redisdb/scripts.h"
#include "pkg/redis/client_testing.h"
#include "pkg/redis/script.h"

namespace catalogue::redisdb {
namespace {

using redis::Reply;
using redis::Script;

using namespace std::chrono_literals;

// The braces are a Redis Cluster hash tag: keys sharing the tag fall in one slot, which a script
// touching several keys needs there.
constexpr std::string_view kRecords = "{produce}:records";
constexpr std::string_view kIds = "{produce}:ids";

class BatchScriptTest : public redis::RedisClientTest {
 protected:
  // Runs the script on (id, record) pairs.
  errors::Result<Reply> Insert(const std::vector<std::pair<std::string, std::string>>& items) {
    // Ids first, then records in the same order: pairs (a, 1) and (b, 2) are sent as a b 1 2. The
    // views point into items, which outlives the call.
    std::vector<std::string_view> args;
    for (const auto& item : items) args.push_back(item.first);
    for (const auto& item : items) args.push_back(item.second);
    const std::vector<std::string_view> keys = {kRecords, kIds};
    return loop_.Run([&] { return script_.Run(*client_, keys, args); });
  }

  // A failed command becomes an error reply, so the comparison fails instead of reading a missing
  // value.
  Reply Ids() { return Exec({"ZRANGE", kIds, "0", "-1"}).value_or(Reply::Error("failed")); }

  const Script script_{std::string(kBatchScript)};
};

Reply Strings(std::initializer_list<const char*> texts) {
  std::vector<Reply> out;
  for (const char* text : texts) out.push_back(Reply::String(text));
  return Reply::Array(out);
}

// The ids go in unsorted. Read as signed numbers, 8000000000000000 and ffffffffffffffff would be
// negative and sort first; here they must come last.
TEST_F(BatchScriptTest, StoresABatchOfNewIdsAndListsThemInUnsignedIdOrder) {
  EXPECT_EQ(Insert({{"ffffffffffffffff", "max"},
                    {"0000000000000001", "one"},
                    {"8000000000000000", "high bit"},
                    {"00000000000000a0", "a0"}}),
            Reply::Integer(4));
  EXPECT_EQ(Ids(), Strings({"0000000000000001", "00000000000000a0", "8000000000000000",
                            "ffffffffffffffff"}));
  EXPECT_EQ(Exec({"HGET", kRecords, "8000000000000000"}), Reply::String("high bit"));
  EXPECT_EQ(Insert({}), Reply::Integer(0));
}

TEST_F(BatchScriptTest, StopsAtTheFirstIdAlreadyStoredAndKeepsWhatCameBefore) {
  ASSERT_EQ(Insert({{"0000000000000002", "two"}}), Reply::Integer(1));
  // Only the first of the three counts. The third id is new, yet it comes after the stop and must
  // not be stored.
  EXPECT_EQ(Insert({{"0000000000000001", "one"},
                    {"0000000000000002", "two again"},
                    {"0000000000000003", "three"}}),
            Reply::Integer(1));
  EXPECT_EQ(Ids(), Strings({"0000000000000001", "0000000000000002"}));
  EXPECT_EQ(Exec({"HGET", kRecords, "0000000000000002"}), Reply::String("two"));
  EXPECT_EQ(Exec({"HEXISTS", kRecords, "0000000000000003"}), Reply::Integer(0));
}

// The repeat at position 2 ends the batch just as an id stored earlier would, so the reply is 2
// and the first record stays.
TEST_F(BatchScriptTest, StopsAtAnIdRepeatedWithinTheBatch) {
  EXPECT_EQ(Insert({{"000000000000000a", "first"},
                    {"000000000000000b", "b"},
                    {"000000000000000a", "second"},
                    {"000000000000000c", "c"}}),
            Reply::Integer(2));
  EXPECT_EQ(Ids(), Strings({"000000000000000a", "000000000000000b"}));
  EXPECT_EQ(Exec({"HGET", kRecords, "000000000000000a"}), Reply::String("first"));
}

TEST_F(BatchScriptTest, RefusesIdsWithoutTheirRecords) {
  // Two keys but a single argument: an id with no record to pair it with.
  const std::vector<std::string_view> keys = {kRecords, kIds}, args = {"0000000000000001"};
  auto got = loop_.Run([&] { return script_.Run(*client_, keys, args); });
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->IsError()) << *got;
  // EXISTS counts the keys present, so 0 shows that the refusal came before any write.
  EXPECT_EQ(Exec({"EXISTS", kRecords, kIds}), Reply::Integer(0));
}

// The script takes its ids in chunks: a batch longer than one, stopped by
// an id stored before past the first chunk, keeps exactly the ids before
// that one in every key it files, with the two keys and with all six (the
// facets, the two orders and the stream of changes).
TEST_F(BatchScriptTest, ALongBatchStopsAtAStoredIdPastItsFirstChunkInEveryKey) {
  constexpr std::size_t kItems = 1300, kStoredAt = 700;
  const std::vector<std::string_view> six = {
      kRecords,          kIds, "{produce}:facets", "{produce}:by-code", "{produce}:by-name",
      "{produce}:events"};
  for (const std::size_t keys : {std::size_t{2}, std::size_t{6}}) {
    SCOPED_TRACE(keys);
    ASSERT_EQ(Exec({"FLUSHALL"}), Reply::Status("OK"));
    // Values per item: id and record with two keys; with six also a facet and one entry for each
    // order. The stream has no value of its own.
    const std::size_t runs = keys == 2 ? 2 : 5;
    std::vector<std::string> texts(runs * kItems);
    for (std::size_t i = 0; i < kItems; ++i) {
      // Sixteen hex digits and the terminating null.
      char id[17];
      std::snprintf(id, sizeof id, "%016zx", i + 1);
      for (std::size_t run = 0; run < runs; ++run) {
        // Value run of item i sits at run * kItems + i. The run number in front makes values
        // differ between runs, so one filed under the wrong key shows.
        texts[run * kItems + i] = run == 0 ? std::string(id) : std::to_string(run) + "-" + id;
      }
    }
    const std::vector<std::string_view> used(six.begin(),
                                             six.begin() + static_cast<std::ptrdiff_t>(keys));
    std::vector<std::string_view> one;
    // A batch of one item, number 700, stored beforehand so that the long batch runs into it.
    for (std::size_t run = 0; run < runs; ++run) one.push_back(texts[run * kItems + kStoredAt]);
    ASSERT_EQ(loop_.Run([&] { return script_.Run(*client_, used, one); }), Reply::Integer(1));
    const std::vector<std::string_view> all(texts.begin(), texts.end());
    EXPECT_EQ(loop_.Run([&] { return script_.Run(*client_, used, all); }),
              Reply::Integer(static_cast<std::int64_t>(kStoredAt)));
    // Items 0 to 699 from the long batch and item 700 from before: 701.
    const auto kept = Reply::Integer(static_cast<std::int64_t>(kStoredAt + 1));
    EXPECT_EQ(Exec({"HLEN", kRecords}), kept);
    EXPECT_EQ(Exec({"ZCARD", kIds}), kept);
    EXPECT_EQ(Exec({"HGET", kRecords, texts[kStoredAt - 1]}),
              Reply::String(texts[kItems + kStoredAt - 1]));
    EXPECT_EQ(Exec({"HEXISTS", kRecords, texts[kStoredAt + 1]}), Reply::Integer(0));
    if (keys == 6) {
      EXPECT_EQ(Exec({"HLEN", six[2]}), kept);
      EXPECT_EQ(Exec({"HGET", six[2], texts[kStoredAt - 1]}),
                Reply::String(texts[2 * kItems + kStoredAt - 1]));
      EXPECT_EQ(Exec({"ZCARD", six[3]}), kept);
      EXPECT_EQ(Exec({"ZSCORE", six[4], texts[4 * kItems + kStoredAt - 1]}), Reply::String("0"));
      // Item 701 lies past the stop, so its entry must be absent.
      EXPECT_TRUE(Exec({"ZSCORE", six[4], texts[4 * kItems + kStoredAt + 1]})
                      .value_or(Reply::Error("failed"))
                      .IsNil());
      EXPECT_EQ(Exec({"XLEN", six[5]}), kept);
    }
  }
}

}  // namespace
}  // namespace catalogue::redisdb
