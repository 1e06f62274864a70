#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/redisdb/scripts.h"
#include "pkg/redis/client_testing.h"
#include "pkg/redis/script.h"

namespace redisdb {
namespace {

using redis::Reply;
using redis::Script;

using namespace std::chrono_literals;

constexpr std::string_view kRecords = "{produce}:records";
constexpr std::string_view kIds = "{produce}:ids";

class BatchScriptTest : public redis::RedisClientTest {
 protected:
  // Runs the script on (id, record) pairs.
  errors::Result<Reply> Insert(const std::vector<std::pair<std::string, std::string>>& items) {
    std::vector<std::string_view> args;
    for (const auto& item : items) args.push_back(item.first);
    for (const auto& item : items) args.push_back(item.second);
    const std::vector<std::string_view> keys = {kRecords, kIds};
    return loop_.Run([&] { return script_.Run(*client_, keys, args); });
  }

  Reply Ids() { return Exec({"ZRANGE", kIds, "0", "-1"}).value_or(Reply::Error("failed")); }

  const Script script_{std::string(kBatchScript)};
};

Reply Strings(std::initializer_list<const char*> texts) {
  std::vector<Reply> out;
  for (const char* text : texts) out.push_back(Reply::String(text));
  return Reply::Array(out);
}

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
  EXPECT_EQ(Insert({{"0000000000000001", "one"},
                    {"0000000000000002", "two again"},
                    {"0000000000000003", "three"}}),
            Reply::Integer(1));
  EXPECT_EQ(Ids(), Strings({"0000000000000001", "0000000000000002"}));
  EXPECT_EQ(Exec({"HGET", kRecords, "0000000000000002"}), Reply::String("two"));
  EXPECT_EQ(Exec({"HEXISTS", kRecords, "0000000000000003"}), Reply::Integer(0));
}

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
  const std::vector<std::string_view> keys = {kRecords, kIds}, args = {"0000000000000001"};
  auto got = loop_.Run([&] { return script_.Run(*client_, keys, args); });
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->IsError()) << *got;
  EXPECT_EQ(Exec({"EXISTS", kRecords, kIds}), Reply::Integer(0));
}

}  // namespace
}  // namespace redisdb
