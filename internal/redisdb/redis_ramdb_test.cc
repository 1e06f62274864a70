/*
 * Tests the Redis table against a real server started for each fixture test. It is checked in two
 * ways: random operations must give the same results as the in-memory table, and fixed cases pin
 * down batches, paging, the stored layout and the errors callers see. Coroutines are run to their
 * result through Run, one at a time, so the order of steps in a test is the order the store sees.
 * Tests that kill the server wait until the pool has noticed before they go on.
 */
#include "internal/redisdb/redis_ramdb.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/interfaces/ramdb.h"
#include "internal/redisdb/payload.h"
#include "internal/redisdb/redis_testing.h"
#include "pkg/ramdb/errors.h"
#include "pkg/ramdb/ram.h"
#include "pkg/ramdb/tables.h"

namespace redisdb {
namespace {

using namespace std::chrono_literals;
using interfaces::RamDB;

constexpr std::string_view kTable = "t";
constexpr std::string_view kColumn = "code";

ramdb::RecordPtr Rec(std::string_view key, std::string_view value = "v",
                     std::string_view column = kColumn) {
  return ramdb::NewRecord(key, column, value);
}

// The value is derived from the key, "value of a" for "a", so a stored payload can be predicted
// exactly.
std::vector<ramdb::RecordPtr> Recs(std::initializer_list<std::string_view> keys) {
  std::vector<ramdb::RecordPtr> out;
  for (std::string_view key : keys) {
    std::string value = "value of ";
    value += key;
    out.push_back(Rec(key, value));
  }
  return out;
}

// A store over a fresh redis-server.
class RedisRamDBTest : public ::testing::Test {
 protected:
  // The order matters: the loops need the server's URL, and the table needs their pool. Waiting
  // for availability keeps the first call of a test from failing merely because no connection is
  // up yet.
  void SetUp() override {
    auto started = redis::TestServer::Start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    loops_ = std::make_unique<testing::Loops>(server_->URL());
    ASSERT_TRUE(loops_->WaitAvailable());
    db_ = NewRedisRamDB(loops_->Pool(), kTable, kColumn);
  }

  template <class Make>
  auto Run(Make make) {
    return loops_->Loop().Run(make);
  }

  // Sends a raw command past the table, to inspect or spoil what is stored. A failed call fails
  // the test but still gives an empty reply, so the caller can go on.
  redis::Reply Command(std::vector<std::string_view> args) {
    auto reply = Run([&] { return loops_->Pool()->Exec(std::span<const std::string_view>(args)); });
    EXPECT_TRUE(reply) << reply.error();
    return reply.value_or(redis::Reply());
  }

  // Members are destroyed in reverse order: the table first, then the loops, and the server last.
  std::unique_ptr<redis::TestServer> server_;
  std::unique_ptr<testing::Loops> loops_;
  std::shared_ptr<RamDB> db_;
};

TEST(PayloadTest, RecordsRoundTripAndForeignTextIsRefused) {
  const ramdb::ColumnName column(kColumn);
  // These keys strain the format: an empty one, one that looks like a length prefix itself, and
  // one with a zero byte, which needs its length given because a plain literal would end there.
  const std::string_view keys[] = {"", "kiwi", "12:34", std::string_view("a\0b", 3)};
  for (std::string_view key : keys) {
    SCOPED_TRACE(key);
    for (std::string_view value : {"", "{\"x\":1}", "7:seven"}) {
      ramdb::RecordPtr r = ramdb::NewRecord(key, column, value);
      auto back = DecodeRecord(EncodeRecord(*r), column);
      ASSERT_TRUE(back);
      EXPECT_EQ((*back)->Key(), key);
      EXPECT_EQ((*back)->Value(), value);
      EXPECT_EQ((*back)->Id(), r->Id());
      EXPECT_TRUE((*back)->Column().SameAs(column));
    }
  }
  // In turn: no field at all, no key field, a length of 9 with 4 characters left, a length that is
  // no number, a well-formed payload of another column, an empty length, a negative one, and one
  // far beyond the text.
  for (std::string_view bad : {"", "4:code", "4:code9:kiwi", "x:code4:kiwi", "5:other4:kiwi",
                               "4:code:kiwi", "-1:code", "4:code99999999999:k"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeRecord(bad, column));
  }
  // Leading zeros must be kept: ids of differing widths would not sort in Redis as the numbers do.
  EXPECT_EQ(IdHex(0), "0000000000000000");
  EXPECT_EQ(IdHex(0xba7816bf8f01cfeaull), "ba7816bf8f01cfea");
}

// Random operations on the Redis store and on the in-memory table give the
// same results: the same records, the same error values.
TEST_F(RedisRamDBTest, AgreesWithTheInMemoryTableOnRandomOperations) {
  auto database = ramdb::NewDatabase();
  ASSERT_TRUE(database->CreateTable(std::string(kTable), {std::string(kColumn)}));
  std::shared_ptr<RamDB> memory = interfaces::NewTableRamDB(database->From(kTable));
  // The fixed seed makes each run draw the same operations, so a failing step can be repeated.
  std::mt19937 random(7);
  auto key = [&] {
    std::string k = "k";
    // With just 40 keys, inserts often meet stored ids and deletes and reads often hit.
    k += std::to_string(random() % 40);
    return k;
  };
  // Both must succeed or both fail, and failures must carry equal errors. The ASSERT leaves just
  // this lambda, so callers check both results again before they dereference them.
  auto same = [](const auto& a, const auto& b) {
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
      EXPECT_EQ(a.error(), b.error()) << a.error() << " / " << b.error();
    }
  };
  auto sameRecords = [](const std::vector<ramdb::RecordPtr>& a,
                        const std::vector<ramdb::RecordPtr>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i]->Id(), b[i]->Id());
      EXPECT_EQ(a[i]->Key(), b[i]->Key());
      EXPECT_EQ(a[i]->Value(), b[i]->Value());
      EXPECT_EQ(a[i]->KeyColumn(), b[i]->KeyColumn());
    }
  };
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    const unsigned op = random() % 6;
    // About one operation in 15 names a column without an index, to compare the refusals as well.
    const std::string column = random() % 15 == 0 ? "other" : std::string(kColumn);
    if (op == 0 || op == 1) {
      std::vector<ramdb::RecordPtr> batch;
      for (unsigned n = random() % 6; n > 0; --n) {
        // The step number as value shows which insert stored a record, so a store that overwrote
        // an existing one would be caught by a later read. A batch has 0 to 5 records and may
        // repeat a key.
        batch.push_back(Rec(key(), std::to_string(step), random() % 20 == 0 ? "other" : kColumn));
      }
      auto a = Run([&] { return memory->InsertBatch(batch); });
      auto b = Run([&] { return db_->InsertBatch(batch); });
      EXPECT_EQ(a.stored, b.stored);
      same(a.status, b.status);
    } else if (op == 2) {
      ramdb::RecordPtr probe = Rec(key(), "", column);
      same(Run([&] { return memory->Delete(probe); }), Run([&] { return db_->Delete(probe); }));
    } else if (op == 3) {
      const std::string k = key();
      auto a = Run([&] { return memory->Get(column, k); });
      auto b = Run([&] { return db_->Get(column, k); });
      same(a, b);
      if (a && b) {
        sameRecords({*a}, {*b});
      }
    } else if (op == 4) {
      std::optional<std::uint64_t> after;
      // Two pages in three start after the id of a random key, which may or may not be stored; the
      // rest start at the lowest id.
      if (random() % 3 != 0) after = ramdb::KeyHash(key());
      const std::size_t limit = 1 + random() % 12;
      auto a = Run([&] { return memory->SelectPage(column, after, limit); });
      auto b = Run([&] { return db_->SelectPage(column, after, limit); });
      same(a, b);
      if (a && b) sameRecords(*a, *b);
    } else {
      auto a = Run([&] { return memory->Select(column); });
      auto b = Run([&] { return db_->Select(column); });
      same(a, b);
      if (a && b) sameRecords(*a, *b);
      auto ca = Run([&] { return memory->Count(column); });
      auto cb = Run([&] { return db_->Count(column); });
      same(ca, cb);
      if (ca && cb) {
        EXPECT_EQ(*ca, *cb);
      }
    }
  }
}

// The cases share one table and build on each other: "a" in the third case is refused because the
// second stored it. Reordering them changes the expected counts.
TEST_F(RedisRamDBTest, BatchStopsAtTheFirstStoredIdAndKeepsWhatCameBefore) {
  const struct {
    const char* name;
    std::vector<ramdb::RecordPtr> batch;
    std::size_t stored;
    std::optional<errors::Error> error;
  } cases[] = {
      {"empty", {}, 0, std::nullopt},
      {"new ids", Recs({"a", "b"}), 2, std::nullopt},
      {"a stored id third", Recs({"c", "d", "a", "e"}), 2, ramdb::ErrRecordExists},
      {"an id twice in the batch", Recs({"f", "g", "f", "h"}), 2, ramdb::ErrRecordExists},
      {"another column after new ids",
       {Rec("i"), Rec("j", "v", "other"), Rec("k")},
       1,
       ramdb::ErrNoIndex},
      {"another column first", {Rec("l", "v", "other"), Rec("m")}, 0, ramdb::ErrNoIndex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    interfaces::InsertOutcome outcome = Run([&] { return db_->InsertBatch(c.batch); });
    EXPECT_EQ(outcome.stored, c.stored);
    if (c.error) {
      ASSERT_FALSE(outcome.status);
      EXPECT_EQ(outcome.status.error(), *c.error);
    } else {
      EXPECT_TRUE(outcome.status) << outcome.status.error();
    }
  }
  auto all = Run([&] { return db_->Select(kColumn); });
  ASSERT_TRUE(all);
  std::vector<std::string> keys;
  for (const auto& r : *all) keys.emplace_back(r->Key());
  // Select gives id order, which follows the hash of the keys and not their alphabet. Left out are
  // "e", "h" and "k", which came after a refused record, and "j", "l" and "m".
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "f", "g", "i"}));
  // The layout other tools and instances rely on.
  EXPECT_EQ(Command({"ZCARD", "{t}:ids"}), redis::Reply::Integer(7));
  EXPECT_EQ(Command({"HLEN", "{t}:records"}), redis::Reply::Integer(7));
  // The payload reads as column "code" with length 4, key "a" with length 1, then the value with
  // no length.
  EXPECT_EQ(Command({"HGET", "{t}:records", IdHex(ramdb::KeyHash("a"))}),
            redis::Reply::String("4:code1:avalue of a"));
  // Equal scores are what makes the sorted set order its members by their bytes, which the range
  // by id depends on.
  EXPECT_EQ(Command({"ZSCORE", "{t}:ids", IdHex(ramdb::KeyHash("a"))}), redis::Reply::String("0"));
}

TEST_F(RedisRamDBTest, PagesWalkTheIdsInUnsignedOrder) {
  std::vector<ramdb::RecordPtr> batch;
  for (int i = 0; i < 300; ++i) batch.push_back(Rec("key-" + std::to_string(i)));
  ASSERT_TRUE(Run([&] { return db_->InsertBatch(batch); }).status);
  std::vector<std::uint64_t> want;
  for (const auto& r : batch) want.push_back(r->Id());
  // Sorted as unsigned 64-bit numbers, the order that the hex text must reproduce, including for
  // ids with the top bit set.
  std::sort(want.begin(), want.end());
  // The limits cover different endings: 1 and 300 divide the 300 records evenly and need a last
  // empty page, 7 ends on a short page of 6, and 5000 takes all at once.
  for (std::size_t limit : {1u, 7u, 300u, 5000u}) {
    SCOPED_TRACE(limit);
    std::vector<std::uint64_t> walked;
    std::optional<std::uint64_t> after;
    for (;;) {
      auto page = Run([&] { return db_->SelectPage(kColumn, after, limit); });
      ASSERT_TRUE(page) << page.error();
      for (const auto& r : *page) walked.push_back(r->Id());
      // A short page is the last. This must stand before back(), because the page may be empty.
      if (page->size() < limit) break;
      after = page->back()->Id();
    }
    EXPECT_EQ(walked, want);
  }
  // No id can lie above the largest 64-bit value, so the page is empty and still a success.
  auto past = Run([&] { return db_->SelectPage(kColumn, ~std::uint64_t{0}, 10); });
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());
}

// What a failure of the store looks like to callers: an error wrapped around
// ErrStoreUnavailable, never one of the table's own.
void ExpectUnavailable(const errors::Status& status, std::string_view why) {
  ASSERT_FALSE(status);
  EXPECT_TRUE(errors::Is(status.error(), interfaces::ErrStoreUnavailable)) << status.error();
  EXPECT_TRUE(status.error().Message().starts_with("store unavailable: ")) << status.error();
  EXPECT_NE(status.error().Message().find(why), std::string::npos) << status.error();
}

// Drops the value, so results of different types can go through the same status checks.
template <class T>
errors::Status StatusOf(const errors::Result<T>& r) {
  if (r) return {};
  return errors::Fail(r.error());
}

TEST_F(RedisRamDBTest, ErrorRepliesAndForeignDataAreStoreFailures) {
  // Keys of the wrong type: every command on them is answered WRONGTYPE.
  Command({"SET", "{t}:ids", "x"});
  Command({"SET", "{t}:records", "x"});
  ExpectUnavailable(Run([&] { return db_->InsertBatch(Recs({"a"})); }).status, "WRONGTYPE");
  ExpectUnavailable(StatusOf(Run([&] { return db_->Get(kColumn, "a"); })), "WRONGTYPE");
  const ramdb::RecordPtr a = Rec("a");
  ExpectUnavailable(Run([&] { return db_->Delete(a); }), "WRONGTYPE");
  ExpectUnavailable(StatusOf(Run([&] { return db_->Select(kColumn); })), "WRONGTYPE");
  ExpectUnavailable(StatusOf(Run([&] { return db_->Count(kColumn); })), "WRONGTYPE");

  // The wrongly typed keys must go before a hash and a sorted set can be made under the same
  // names.
  Command({"DEL", "{t}:ids", "{t}:records"});
  const std::string id = IdHex(ramdb::KeyHash("a"));
  Command({"HSET", "{t}:records", id, "not a payload"});
  // Select finds records through the sorted set, so without this entry it would give an empty list
  // and not meet the bad payload.
  Command({"ZADD", "{t}:ids", "0", id});
  ExpectUnavailable(StatusOf(Run([&] { return db_->Get(kColumn, "a"); })), "not one this store");
  ExpectUnavailable(StatusOf(Run([&] { return db_->Select(kColumn); })), "not one this store");
}

TEST_F(RedisRamDBTest, WrongColumnIsNoIndexWithoutAskingTheStore) {
  // With the server gone, a call that did reach for it would fail as unavailable, so ErrNoIndex
  // proves that the column was checked first.
  server_->Kill();
  ASSERT_TRUE(redis::WaitFor([&] { return !db_->Available(); }, 3s));
  auto expectNoIndex = [](const errors::Status& status) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), ramdb::ErrNoIndex);
  };
  expectNoIndex(StatusOf(Run([&] { return db_->Get("Code", "a"); })));
  const ramdb::RecordPtr other = Rec("a", "", "other");
  expectNoIndex(Run([&] { return db_->Delete(other); }));
  expectNoIndex(Run([&] { return db_->Insert(Rec("a", "", "")); }));
  expectNoIndex(StatusOf(Run([&] { return db_->Select("other"); })));
  expectNoIndex(StatusOf(Run([&] { return db_->SelectPage("other", std::nullopt, 5); })));
  expectNoIndex(StatusOf(Run([&] { return db_->Count("other"); })));
  // The right column goes to the store, which is gone.
  ExpectUnavailable(StatusOf(Run([&] { return db_->Get(kColumn, "a"); })), "redis:");
}

TEST_F(RedisRamDBTest, AvailabilityFollowsTheServerAndCallsRecover) {
  EXPECT_TRUE(db_->Available());
  ASSERT_TRUE(Run([&] { return db_->Insert(Rec("kept")); }));
  server_->Kill();
  // Waits until the pool has noticed the loss, so that the insert below meets a store known to be
  // down.
  ASSERT_TRUE(redis::WaitFor([&] { return !db_->Available(); }, 3s));
  ExpectUnavailable(Run([&] { return db_->Insert(Rec("new")); }), "redis:");
  ASSERT_TRUE(server_->Restart());
  ASSERT_TRUE(redis::WaitFor([&] { return db_->Available(); }, 3s));
  // The server came back empty (no persistence), and the scripts it forgot
  // are sent again.
  EXPECT_TRUE(Run([&] { return db_->Insert(Rec("new")); }));
  auto count = Run([&] { return db_->Count(kColumn); });
  ASSERT_TRUE(count);
  // "new" alone is there: "kept" was lost with the old server.
  EXPECT_EQ(*count, 1u);
}

TEST(RedisRamDBUnreachableTest, CallsFailAtOnceAsUnavailable) {
  // The URL points at a port picked for the test with no server started on it, so there is no wait
  // for availability here.
  testing::Loops loops("redis://127.0.0.1:" + std::to_string(redis::FreeTestPort()));
  auto db = NewRedisRamDB(loops.Pool(), kTable, kColumn);
  EXPECT_FALSE(db->Available());
  auto outcome = loops.Loop().Run([&] { return db->InsertBatch(Recs({"a", "b"})); });
  EXPECT_EQ(outcome.stored, 0u);
  ExpectUnavailable(outcome.status, "redis:");
}

}  // namespace
}  // namespace redisdb
