// The contract of store.h, which every Store must pass: the memory store and
// the Redis store (over a fresh redis-server per test) run the same cases,
// and random operations on each must give what a plain model of the contract
// gives.
#include "internal/produce/store.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/produce/memory_store.h"
#include "internal/redisdb/redis_store.h"
#include "internal/redisdb/redis_testing.h"
#include "pkg/redis/loop_testing.h"
#include "pkg/redis/redis_server_testing.h"

namespace produce {
namespace {

// An item of the key with bytes of its own.
StoredItem Stored(std::string key) {
  std::string bytes = "{\"code\":\"";
  bytes.append(key).append("\"}");
  return StoredItem{std::move(key), std::move(bytes)};
}

// The batch of the items, in order.
ItemBatch BatchOf(const std::vector<StoredItem>& items) {
  ItemBatch batch;
  for (const StoredItem& item : items) batch.Add(item.key, item.bytes);
  return batch;
}

std::vector<StoredItem> Batch(std::initializer_list<const char*> keys) {
  std::vector<StoredItem> out;
  for (const char* key : keys) out.push_back(Stored(key));
  return out;
}

// A fresh store of the kind the parameter names, and a loop to await it on.
class StoreContractTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") {
      store_ = NewMemoryStore();
      return;
    }
    auto started = redis::TestServer::Start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    loops_ = std::make_unique<redisdb::testing::Loops>(server_->URL());
    ASSERT_TRUE(loops_->WaitAvailable());
    store_ = redisdb::NewRedisStore(loops_->Pool());
  }

  template <class Make>
  auto Run(Make make) {
    return loop_.Run(make);
  }

  BatchOutcome Insert(std::vector<StoredItem> items) {
    return Run([&] { return store_->InsertNew(BatchOf(items)); });
  }
  errors::Result<StoredItem> Find(std::string_view key) {
    return Run([&] { return store_->Find(key); });
  }
  errors::Status Remove(std::string_view key) {
    return Run([&] { return store_->Remove(key); });
  }
  errors::Result<Page> List(std::optional<Cursor> after, std::size_t limit) {
    return Run([&] { return store_->List({after, limit}); });
  }
  std::size_t Count() {
    errors::Result<std::size_t> n = Run([&] { return store_->Count(); });
    EXPECT_TRUE(n) << n.error();
    return n.value_or(0);
  }

  // Every stored key in the store order, through pages of `limit`.
  std::vector<std::string> Walk(std::size_t limit) {
    std::vector<std::string> keys;
    std::optional<Cursor> after;
    for (int pages = 0; pages < 1000; ++pages) {
      errors::Result<Page> page = List(after, limit);
      EXPECT_TRUE(page) << page.error();
      if (!page) break;
      EXPECT_LE(page->items.size(), limit);
      for (const StoredItem& item : page->items) keys.push_back(item.key);
      if (!page->next) break;
      EXPECT_EQ(*page->next, Cursor::At(page->items.back().key)) << "next is after the last shown";
      after = page->next;
    }
    return keys;
  }

  redis::TestLoop loop_;
  std::unique_ptr<redis::TestServer> server_;
  std::unique_ptr<redisdb::testing::Loops> loops_;
  std::shared_ptr<Store> store_;
};

TEST_P(StoreContractTest, BatchStopsAtTheFirstStoredKeyAndKeepsWhatCameBefore) {
  const struct {
    const char* name;
    std::vector<StoredItem> batch;
    std::size_t stored;
    bool refused;
  } cases[] = {
      {"empty", {}, 0, false},
      {"new keys", Batch({"a", "b"}), 2, false},
      {"a stored key third", Batch({"c", "d", "a", "e"}), 2, true},
      {"a key twice in the batch", Batch({"f", "g", "f", "h"}), 2, true},
      {"a stored key first", Batch({"b", "i"}), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchOutcome outcome = Insert(c.batch);
    EXPECT_EQ(outcome.stored, c.stored);
    if (c.refused) {
      ASSERT_FALSE(outcome.status);
      EXPECT_EQ(outcome.status.error(), ErrItemExists);
      EXPECT_TRUE(errors::IsAlreadyExists(outcome.status.error()));
    } else {
      EXPECT_TRUE(outcome.status) << outcome.status.error();
    }
  }
  std::vector<std::string> keys = Walk(1000);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "f", "g"}));
  EXPECT_EQ(Count(), 6u);
  // The first of a key wins; the refused copy changed nothing.
  EXPECT_EQ(Find("f").value_or(StoredItem{}), Stored("f"));
}

TEST_P(StoreContractTest, FindGivesTheBytesAsStoredAndRemoveFreesTheKey) {
  const StoredItem odd{std::string("k\0y", 3), std::string("{\"x\":\"12:34\"}\0", 14)};
  ASSERT_TRUE(Insert({odd, Stored("")}).status);
  EXPECT_EQ(Find(odd.key).value_or(StoredItem{}), odd);
  EXPECT_EQ(Find("").value_or(StoredItem{}), Stored("")) << "the empty key is a key";
  const std::string_view absent[] = {"K\0Y", "ky", "nothing"};
  for (std::string_view key : absent) {
    SCOPED_TRACE(key);
    errors::Result<StoredItem> found = Find(key);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), ErrItemNotFound);
    EXPECT_TRUE(errors::IsNotFound(found.error()));
  }

  ASSERT_TRUE(Remove(odd.key));
  EXPECT_EQ(Find(odd.key).error(), ErrItemNotFound);
  EXPECT_EQ(Remove(odd.key).error(), ErrItemNotFound);
  EXPECT_EQ(Count(), 1u);
  const StoredItem again{odd.key, "again"};
  ASSERT_TRUE(Insert({again}).status);
  EXPECT_EQ(Find(odd.key).value_or(StoredItem{}), again);
}

TEST_P(StoreContractTest, PagesWalkTheIdsInUnsignedOrder) {
  std::vector<StoredItem> batch;
  std::map<std::uint64_t, std::string> byId;
  for (int i = 0; i < 300; ++i) {
    batch.push_back(Stored("key-" + std::to_string(i)));
    byId.emplace(Cursor::At(batch.back().key).Id(), batch.back().key);
  }
  ASSERT_TRUE(Insert(batch).status);
  std::vector<std::string> want;
  for (const auto& [id, key] : byId) want.push_back(key);
  for (std::size_t limit : {1u, 7u, 299u, 300u, 301u, 5000u}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(Walk(limit), want);
  }
  errors::Result<Page> whole = List(std::nullopt, SIZE_MAX);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->items.size(), 300u);
  EXPECT_FALSE(whole->next);
  // A cursor need not be at a stored item: the page starts after its place.
  errors::Result<Page> past = List(*Cursor::Parse("ffffffffffffffff"), 10);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->items.empty());
  EXPECT_FALSE(past->next);
  const Cursor middle = Cursor::At(want[150]);
  ASSERT_TRUE(Remove(want[150]));
  errors::Result<Page> after = List(middle, 1);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->items.size(), 1u);
  EXPECT_EQ(after->items[0].key, want[151]) << "the cursor outlives its item";
}

// Random batches, finds, removals, pages and counts against a map of the
// contract: every answer must be the model's, error values included.
TEST_P(StoreContractTest, AgreesWithAModelOnRandomOperations) {
  std::map<std::uint64_t, StoredItem> model;  // by id: the store order
  std::mt19937 random(7);
  auto key = [&] {
    std::string k = "k";
    k += std::to_string(random() % 40);
    return k;
  };
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    const unsigned op = random() % 6;
    if (op <= 1) {
      std::vector<StoredItem> batch;
      for (unsigned n = random() % 6; n > 0; --n) batch.push_back({key(), std::to_string(step)});
      BatchOutcome want;
      for (const StoredItem& item : batch) {
        if (!model.emplace(Cursor::At(item.key).Id(), item).second) {
          want.status = errors::Fail(ErrItemExists);
          break;
        }
        ++want.stored;
      }
      BatchOutcome got = Insert(batch);
      EXPECT_EQ(got.stored, want.stored);
      ASSERT_EQ(got.status.has_value(), want.status.has_value());
      if (!got.status) {
        EXPECT_EQ(got.status.error(), ErrItemExists);
      }
    } else if (op == 2) {
      const std::string k = key();
      const bool stored = model.erase(Cursor::At(k).Id()) == 1;
      errors::Status removed = Remove(k);
      ASSERT_EQ(removed.has_value(), stored);
      if (!stored) {
        EXPECT_EQ(removed.error(), ErrItemNotFound);
      }
    } else if (op == 3) {
      const std::string k = key();
      auto it = model.find(Cursor::At(k).Id());
      errors::Result<StoredItem> found = Find(k);
      ASSERT_EQ(found.has_value(), it != model.end());
      if (found) {
        EXPECT_EQ(*found, it->second);
      } else {
        EXPECT_EQ(found.error(), ErrItemNotFound);
      }
    } else if (op == 4) {
      std::optional<Cursor> after;
      if (random() % 3 != 0) after = Cursor::At(key());
      const std::size_t limit = 1 + random() % 12;
      auto it = after ? model.upper_bound(after->Id()) : model.begin();
      std::vector<StoredItem> want;
      for (; it != model.end() && want.size() < limit; ++it) want.push_back(it->second);
      errors::Result<Page> page = List(after, limit);
      ASSERT_TRUE(page) << page.error();
      EXPECT_EQ(page->items, want);
      const bool more = it != model.end();
      ASSERT_EQ(page->next.has_value(), more);
      if (more) {
        EXPECT_EQ(page->next->Text(), Cursor::At(want.back().key).Text());
      }
    } else {
      EXPECT_EQ(Count(), model.size());
    }
  }
}

// One conditional change on a store that holds nothing or one item ("old"
// bytes) under the key: what it answers and what is stored after it.
TEST_P(StoreContractTest, ConditionalChangesTestAndChangeInOneStep) {
  enum class Op { kPut, kPutSame, kRemove };
  enum class Tags { kNone, kOld, kNew, kOther, kOldAmongOthers };
  using Kind = Expect::Kind;
  const struct {
    const char* name;
    bool stored;  // whether the old item is stored first
    Op op;
    Kind kind;
    Tags tags;
    const char* want;  // "created", "replaced", "removed", "failed" or "missing"
  } kCases[] = {
      {"put of a new key without a condition creates", false, Op::kPut, Kind::kAnything,
       Tags::kNone, "created"},
      {"put over a stored key without a condition replaces", true, Op::kPut, Kind::kAnything,
       Tags::kNone, "replaced"},
      {"create-only put of a new key creates", false, Op::kPut, Kind::kAbsent, Tags::kNone,
       "created"},
      {"create-only put of a stored key fails", true, Op::kPut, Kind::kAbsent, Tags::kNone,
       "failed"},
      {"put that needs a stored item fails on a new key", false, Op::kPut, Kind::kPresent,
       Tags::kNone, "failed"},
      {"put that needs a stored item replaces it", true, Op::kPut, Kind::kPresent, Tags::kNone,
       "replaced"},
      {"put with the stored tag replaces", true, Op::kPut, Kind::kTagIn, Tags::kOld, "replaced"},
      {"put with the stored tag among others replaces", true, Op::kPut, Kind::kTagIn,
       Tags::kOldAmongOthers, "replaced"},
      {"put with another tag fails", true, Op::kPut, Kind::kTagIn, Tags::kOther, "failed"},
      {"put with the tag it would make fails", true, Op::kPut, Kind::kTagIn, Tags::kNew, "failed"},
      {"put with an empty tag list fails", true, Op::kPut, Kind::kTagIn, Tags::kNone, "failed"},
      {"put with a tag on a new key fails", false, Op::kPut, Kind::kTagIn, Tags::kOld, "failed"},
      {"put of the same bytes with the stored tag replaces", true, Op::kPutSame, Kind::kTagIn,
       Tags::kOld, "replaced"},
      {"remove with the stored tag removes", true, Op::kRemove, Kind::kTagIn, Tags::kOld,
       "removed"},
      {"remove with another tag fails", true, Op::kRemove, Kind::kTagIn, Tags::kOther, "failed"},
      {"remove that needs a stored item removes it", true, Op::kRemove, Kind::kPresent, Tags::kNone,
       "removed"},
      {"remove without a condition removes", true, Op::kRemove, Kind::kAnything, Tags::kNone,
       "removed"},
      {"remove of a new key is not found whatever the condition", false, Op::kRemove, Kind::kTagIn,
       Tags::kOld, "missing"},
      {"remove of a new key without a condition is not found", false, Op::kRemove, Kind::kAnything,
       Tags::kNone, "missing"},
  };
  const std::string key = "a12t-4gh7";
  const StoredItem old{key, R"({"code":"A12T-4GH7","name":"Old"})"};
  const StoredItem changed{key, R"({"code":"a12t-4gh7","name":"New"})"};
  const std::string other = TagOf("other", old.bytes);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      ASSERT_TRUE(Insert({old}).status);
    }
    const StoredItem& next = c.op == Op::kPutSame ? old : changed;
    Expect expect{c.kind, {}};
    switch (c.tags) {
      case Tags::kNone:
        break;
      case Tags::kOld:
        expect.tags = {TagOf(old.key, old.bytes)};
        break;
      case Tags::kNew:
        expect.tags = {TagOf(next.key, next.bytes)};
        break;
      case Tags::kOther:
        expect.tags = {other};
        break;
      case Tags::kOldAmongOthers:
        expect.tags = {other, TagOf(old.key, old.bytes), "*"};
        break;
    }
    std::string got;
    if (c.op == Op::kRemove) {
      errors::Status removed = Run([&] { return store_->RemoveIf(key, expect); });
      got = removed                                    ? "removed"
            : removed.error() == ErrPreconditionFailed ? "failed"
            : removed.error() == ErrItemNotFound       ? "missing"
                                                       : removed.error().Message();
    } else {
      errors::Result<PutOutcome> put = Run([&] { return store_->Put(next, expect); });
      if (put) {
        got = put->created ? "created" : "replaced";
        EXPECT_EQ(put->item, next);
        EXPECT_EQ(put->tag, TagOf(next.key, next.bytes));
      } else {
        got = put.error() == ErrPreconditionFailed ? "failed" : put.error().Message();
      }
    }
    EXPECT_EQ(got, c.want);
    // What is stored now: the new bytes after a put, nothing after a
    // removal, and what was there before after a refusal.
    std::optional<StoredItem> want;
    if (got == "created" || got == "replaced") {
      want = next;
    } else if (got != "removed" && c.stored) {
      want = old;
    }
    errors::Result<StoredItem> found = Find(key);
    ASSERT_EQ(found.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*found, *want);
    }
    EXPECT_EQ(Count(), want ? 1u : 0u);
    EXPECT_EQ(Walk(5).size(), want ? 1u : 0u) << "the order holds the key exactly when stored";
    if (want) {
      ASSERT_TRUE(Remove(key));
    }
  }
}

std::string StoreName(const ::testing::TestParamInfo<std::string>& store) { return store.param; }

INSTANTIATE_TEST_SUITE_P(Stores, StoreContractTest, ::testing::Values("memory", "redis"),
                         StoreName);

TEST(CursorTest, TextRoundTripsAndForeignTextIsRefused) {
  const Cursor abc = Cursor::At("abc");
  EXPECT_EQ(abc.Text(), "ba7816bf8f01cfea") << "the first 8 bytes of SHA-256(\"abc\")";
  EXPECT_EQ(Cursor::Parse(abc.Text()).value_or(Cursor::At("")), abc);
  EXPECT_EQ(Cursor::Parse("BA7816BF8F01CFEA").value_or(Cursor::At("")), abc);
  EXPECT_EQ(Cursor::Parse("0000000000000000")->Text(), "0000000000000000");
  for (std::string_view bad : {"", "ba7816bf8f01cfe", "ba7816bf8f01cfeaa", "ba7816bf8f01cfeg",
                               "-a7816bf8f01cfea", " a7816bf8f01cfea", "0x7816bf8f01cfea"}) {
    SCOPED_TRACE(bad);
    errors::Result<Cursor> parsed = Cursor::Parse(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), ErrBadCursor);
    EXPECT_TRUE(errors::IsInvalidArgument(parsed.error()));
  }
}

TEST(TagTest, TagIsTheQuotedSha1OfKeyLengthKeyAndBytes) {
  EXPECT_EQ(TagOf("kiwi", "{}"), "\"db719fda6f55c97b1889176e80049ce4f8ab135f\"")
      << "SHA-1 of \"4:kiwi{}\"";
  EXPECT_EQ(TagOf("kiwi", "{}"), TagOf("kiwi", "{}"));
  EXPECT_NE(TagOf("kiwi", "{}"), TagOf("kiwi", "{} "));
  EXPECT_NE(TagOf("kiw", "i{}"), TagOf("kiwi", "{}")) << "the key's length is part of the input";
}

}  // namespace
}  // namespace produce
