// The contract of store.h, which every Store must pass: the memory store and
// the Redis store (over a fresh redis-server per test) run the same cases,
// and random operations on each must give what a plain model of the contract
// gives.
#include "internal/produce/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/produce/casemap.h"
#include "internal/produce/decode.h"
#include "internal/produce/item_json.h"
#include "internal/produce/memory_store.h"
#include "internal/redisdb/redis_store.h"
#include "internal/redisdb/redis_testing.h"
#include "pkg/redis/loop_testing.h"
#include "pkg/redis/redis_server_testing.h"

namespace catalogue::produce {
namespace {

// An item of the key with bytes of its own.
StoredItem Stored(std::string key) {
  // The key goes into the bytes as it stands, with no JSON escaping, so two items of different
  // keys also differ in their bytes. A store that mixes up the bytes of two keys then fails a
  // comparison of whole items.
  std::string bytes = "{\"code\":\"";
  bytes.append(key).append("\"}");
  // The key is moved from here, so the bytes above must be built from it first.
  return StoredItem{std::move(key), std::move(bytes)};
}

// The batch of the items, in order.
ItemBatch BatchOf(const std::vector<StoredItem>& items) {
  ItemBatch batch;
  for (const StoredItem& item : items) batch.Add(item.key, item.bytes);
  return batch;
}

// The keys come in as C strings, so a key made here ends at its first NUL. Keys with a NUL inside
// have to be built by hand with an explicit length.
std::vector<StoredItem> Batch(std::initializer_list<const char*> keys) {
  std::vector<StoredItem> out;
  for (const char* key : keys) out.push_back(Stored(key));
  return out;
}

// A fresh store of the kind the parameter names, and a loop to await it on.
class StoreContractTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The memory store needs neither server nor loops, so server_ and loops_ stay null in this
    // case. Any parameter other than "memory" takes the Redis path below.
    if (GetParam() == "memory") {
      store_ = NewMemoryStore();
      return;
    }
    auto started = redis::TestServer::Start();
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on to
    // use a null store_.
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    loops_ = std::make_unique<redisdb::testing::Loops>(server_->URL());
    // The store is made after the pool reports itself available, so the first operation of a test
    // does not race the connection.
    ASSERT_TRUE(loops_->WaitAvailable());
    store_ = redisdb::NewRedisStore(loops_->Pool());
  }

  // Takes a callable that starts the operation, not the operation itself, and hands back its
  // finished result. The lambdas below capture by reference, which holds because their locals
  // outlive this call.
  template <class Make>
  auto Run(Make make) {
    return loop_.Run(make);
  }

  // Takes a vector so that the tests can write batches as plain lists; the ItemBatch is made
  // inside the lambda. The outcome carries both how many items went in and why the batch stopped,
  // if it did.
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
    // A helper that returns a value cannot use ASSERT, so a failed count is recorded here and then
    // reads as 0. The error is evaluated only when the check fails.
    EXPECT_TRUE(n) << n.error();
    return n.value_or(0);
  }

  // Every stored key in the store order, through pages of `limit`.
  std::vector<std::string> Walk(std::size_t limit) {
    std::vector<std::string> keys;
    std::optional<Cursor> after;
    // The bound turns a cursor that does not move forward into a wrong list of keys instead of an
    // endless loop. It must stay above the largest walk: 300 items at one to a page take 300
    // pages.
    for (int pages = 0; pages < 1000; ++pages) {
      errors::Result<Page> page = List(after, limit);
      EXPECT_TRUE(page) << page.error();
      if (!page) break;
      EXPECT_LE(page->items.size(), limit);
      for (const StoredItem& item : page->items) keys.push_back(item.key);
      if (!page->next) break;
      // Reading back() needs a page that is not empty. That is the rule for an unfiltered walk in
      // id order: a page that names a next one has shown something. Search leaves this check out,
      // because a filtered page may be empty and still have a next.
      EXPECT_EQ(*page->next, Cursor::At(page->items.back().key)) << "next is after the last shown";
      after = page->next;
    }
    return keys;
  }

  // Stores the items, each under its code lower-cased, as the service does.
  void InsertItems(const std::vector<Item>& items) {
    ItemBatch batch;
    // The key is lower-cased but the bytes keep the code as written. Search reads codes from the
    // bytes, so the expected lists use the original case, while Find and Remove need the
    // lower-cased form.
    for (const Item& item : items) batch.Add(ToLower(item.code), WriteJSON(item));
    const BatchOutcome outcome = Run([&] { return store_->InsertNew(std::move(batch)); });
    // This returns from the helper only; the calling test goes on, and its later checks fail as
    // well.
    ASSERT_TRUE(outcome.status) << outcome.status.error();
  }

  // The codes a whole walk of pages like `request` shows, in order. Checks
  // on the way that no page is over its limit.
  std::vector<std::string> Search(PageRequest request) {
    // The request is taken by value because its cursor is overwritten page by page. Callers can
    // therefore pass the same request again and start from its own first page.
    std::vector<std::string> codes;
    // The bound is higher than in Walk because a budget can spread few matches over many pages,
    // some of them empty.
    for (int pages = 0; pages < 10000; ++pages) {
      errors::Result<Page> page = Run([&] { return store_->List(request); });
      EXPECT_TRUE(page) << page.error();
      if (!page) break;
      EXPECT_LE(page->items.size(), request.limit);
      for (const StoredItem& item : page->items) {
        Item read;
        // The stored bytes must be the JSON of an Item, so this helper suits items stored through
        // InsertItems or WriteJSON and not those made by Stored.
        EXPECT_TRUE(ReadJSON(item.bytes, read));
        codes.push_back(read.code);
      }
      // A missing cursor ends the walk, not an empty page: with a filter and a small budget, a
      // page may show nothing while matches still lie ahead.
      if (!page->next) break;
      // A cursor belongs to the order it was made in, so the next page of a walk by name must
      // again be asked for with a name cursor.
      EXPECT_EQ(page->next->Of(), request.order);
      request.after = page->next;
    }
    return codes;
  }

  // Members are destroyed from the last to the first: the fixture lets go of the store, then of
  // the loops whose pool it uses, then of the server they connect to. Reordering these fields
  // would take the server away from under its clients.
  redis::TestLoop loop_;
  std::unique_ptr<redis::TestServer> server_;
  std::unique_ptr<redisdb::testing::Loops> loops_;
  std::shared_ptr<Store> store_;
};

// Known answers, from sha1sum of the same input ("<length>:<key><bytes>").
TEST(TagOfTest, QuotedSHA1OfLengthKeyAndBytes) {
  struct Case {
    std::string key;
    std::string bytes;
    std::string_view want;
  };
  // The empty key and bytes still give an input, "0:". The key of 300 letters makes the length
  // three digits long and the input longer than one 64-byte SHA-1 block.
  const Case cases[] = {
      {"a12t", R"({"code":"A12T"})", R"("f4a416a9f30ac7aec889030067a6c7c6b43858e1")"},
      {"", "", R"("b44b82a4bc6c35f6ad5e9fceefef9509c17fba74")"},
      {std::string(300, 'k'), "bytes", R"("c764c55d42b9f75a216a9bb257f971682484bfc8")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(TagOf(c.key, c.bytes), c.want);
    EXPECT_EQ(MakeTag(c.key, c.bytes).View(), c.want) << "the tag in place is the same text";
  }
}

TEST_P(StoreContractTest, BatchStopsAtTheFirstStoredKeyAndKeepsWhatCameBefore) {
  // The cases share one store and build on each other, so their order matters. "c", "d", "a", "e"
  // stores two and stops at the "a" of the case before, leaving "e" out; "f", "g", "f", "h" stops
  // at its own repeated "f", leaving "h" out; "b", "i" stores nothing. That leaves a, b, c, d, f
  // and g.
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
      // The check is fatal because error() may be read only from a status that holds one.
      ASSERT_FALSE(outcome.status);
      EXPECT_EQ(outcome.status.error(), ErrItemExists);
      EXPECT_TRUE(errors::IsAlreadyExists(outcome.status.error()));
    } else {
      EXPECT_TRUE(outcome.status) << outcome.status.error();
    }
  }
  std::vector<std::string> keys = Walk(1000);
  // Walk returns the keys in id order, which follows a hash and not the alphabet, so they are
  // sorted before the comparison.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "f", "g"}));
  EXPECT_EQ(Count(), 6u);
  // The first of a key wins; the refused copy changed nothing.
  EXPECT_EQ(Find("f").value_or(StoredItem{}), Stored("f"));
}

TEST_P(StoreContractTest, FindGivesTheBytesAsStoredAndRemoveFreesTheKey) {
  // The lengths are given because a plain C string would end at the first NUL. The key has a NUL
  // in the middle and the 14 bytes end in one; the colon and quotes inside would also upset a
  // store that splits its data on such characters.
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
  // The new bytes differ from the first ones, so a leftover of the removed item would show in the
  // Find below.
  const StoredItem again{odd.key, "again"};
  ASSERT_TRUE(Insert({again}).status);
  EXPECT_EQ(Find(odd.key).value_or(StoredItem{}), again);
}

TEST_P(StoreContractTest, PagesWalkTheIdsInUnsignedOrder) {
  std::vector<StoredItem> batch;
  // The map sorts its ids as unsigned 64-bit numbers, and that is the order wanted of the store.
  // Compared as signed numbers, ids with the top bit set would wrongly come first.
  std::map<std::uint64_t, std::string> byId;
  for (int i = 0; i < 300; ++i) {
    batch.push_back(Stored("key-" + std::to_string(i)));
    byId.emplace(Cursor::At(batch.back().key).Id(), batch.back().key);
  }
  ASSERT_TRUE(Insert(batch).status);
  std::vector<std::string> want;
  for (const auto& [id, key] : byId) want.push_back(key);
  // The limits sit around the 300 stored items: one short, exact and one past, besides many small
  // pages. A limit of 7 gives 42 full pages and a last one of 6.
  for (std::size_t limit : {1u, 7u, 299u, 300u, 301u, 5000u}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(Walk(limit), want);
  }
  // The largest limit there is: a store that looks one item ahead by adding 1 to it would wrap
  // round to zero.
  errors::Result<Page> whole = List(std::nullopt, SIZE_MAX);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->items.size(), 300u);
  EXPECT_FALSE(whole->next);
  // A cursor need not be at a stored item: the page starts after its place.
  errors::Result<Page> past = List(*Cursor::Parse("ffffffffffffffff"), 10);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->items.empty());
  EXPECT_FALSE(past->next);
  // The cursor is made while its item is stored, and the item is then removed. It marks a place in
  // the order, so the next page starts at want[151] all the same.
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
  // The seed is fixed and the output of mt19937 is set by the standard, so a failing step fails
  // again at the same number. Adding or dropping a call to random() changes every step after it.
  std::mt19937 random(7);
  // With just 40 possible keys, operations often meet a key that is stored, removed or repeated
  // within one batch.
  auto key = [&] {
    std::string k = "k";
    k += std::to_string(random() % 40);
    return k;
  };
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    // Inserts take two of the six values, so that the model fills faster than removals empty it.
    const unsigned op = random() % 6;
    if (op <= 1) {
      std::vector<StoredItem> batch;
      // A batch has 0 to 5 items, so empty ones occur too. The bytes are the step number, which
      // lets a later Find tell which insert won the key.
      for (unsigned n = random() % 6; n > 0; --n) batch.push_back({key(), std::to_string(step)});
      BatchOutcome want;
      for (const StoredItem& item : batch) {
        // On a key already there, emplace leaves the old entry untouched and the loop ends. The
        // items before it stay in the model and count as stored, just as the store must keep them.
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
      // About one page in three starts at the beginning. The others start after a random key,
      // which need not be stored.
      if (random() % 3 != 0) after = Cursor::At(key());
      const std::size_t limit = 1 + random() % 12;
      // upper_bound gives the first id strictly greater than the cursor's, so the item at the
      // cursor itself is not shown again.
      auto it = after ? model.upper_bound(after->Id()) : model.begin();
      std::vector<StoredItem> want;
      for (; it != model.end() && want.size() < limit; ++it) want.push_back(it->second);
      errors::Result<Page> page = List(after, limit);
      ASSERT_TRUE(page) << page.error();
      EXPECT_EQ(page->items, want);
      // The loop above stopped either at the end or at the limit. If exactly `limit` items were
      // left, `it` is at the end and the page must name no next one.
      const bool more = it != model.end();
      ASSERT_EQ(page->next.has_value(), more);
      if (more) {
        // want has a last item here: the limit is at least 1, so a loop that stopped before the
        // end took at least one.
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
  // Each case starts from an empty store, since the loop removes at its end whatever is still
  // stored. The cases can therefore be reordered or added to freely.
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
  // The bytes are the same as the old item's but the key is not, so this is a well-formed tag that
  // differs through the key alone.
  const std::string other = TagOf("other", old.bytes);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      ASSERT_TRUE(Insert({old}).status);
    }
    // For a removal this is bound as well, but only a put and the kNew tag use it. With kPutSame
    // the item put equals the stored one, and the answer must still be "replaced".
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
        // The matching tag stands in the middle, so a store that tests just the first or the last
        // tag of the list fails here.
        expect.tags = {other, TagOf(old.key, old.bytes), "*"};
        break;
    }
    std::string got;
    if (c.op == Op::kRemove) {
      errors::Status removed = Run([&] { return store_->RemoveIf(key, expect); });
      // An error other than the two expected ones becomes its message, which equals none of the
      // wanted words and so shows up in the failed comparison.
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
    // The expected state follows from what the store answered, not from c.want. A wrong answer is
    // reported above, and this part still checks that the answer and the stored item agree.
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
      // This empties the store for the next case. It is fatal because a leftover item would make
      // the following cases fail for the wrong reason.
      ASSERT_TRUE(Remove(key));
    }
  }
}

Item Produce(std::string code, std::string name, std::int64_t amount, std::string currency) {
  return Item{std::move(code), std::move(name), MoneyValue(amount, currency)};
}

// The codes of the items in id order of their keys (lower-cased codes).
std::vector<std::string> InIdOrder(std::vector<std::string> codes) {
  // The ids are taken from the lower-cased codes, as those are the keys InsertItems stores under.
  // Comparing the codes themselves would give another order.
  std::sort(codes.begin(), codes.end(), [](const std::string& a, const std::string& b) {
    return Cursor::At(ToLower(a)).Id() < Cursor::At(ToLower(b)).Id();
  });
  return codes;
}

// The request has no cursor, so it starts at the first page. The limit of 10 is more than the
// filter tests below store, so there a walk needs one page unless a smaller limit is given.
PageRequest Request(Filter filter, std::size_t limit = 10, Order order = Order::kId) {
  PageRequest request(std::nullopt, limit);
  request.filter = std::move(filter);
  request.order = order;
  return request;
}

TEST_P(StoreContractTest, FiltersMatchFoldedTextCurrencyAndPriceBoundsTogether) {
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. The item without a
  // price and the one below zero are there for the price bounds: neither may be taken for an
  // amount of 0.
  InsertItems({Produce("STRASSE-1", "Kiwi", 120, "EUR"),
               Produce("K-2", "Große Straße Apfel", 250, "EUR"),
               Produce("K-3", "ÄPFEL aus Bayern", 300, "USD"), Produce("k-4", "Lettuce", -5, "USD"),
               Item{"K-5", "Strassenbahn ohne Preis", std::nullopt},
               Produce("ΣΊΣΥΦΟΣ", "Olive", 9007199254740993, "GBP")});
  // The text to search for is passed in folded. Lower-case ASCII such as "apfel" is its own
  // folding; it does not match "ÄPFEL", which folds to "äpfel", so the combined filter finds K-2
  // alone.
  const struct {
    const char* name;
    Filter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"a sharp s folds to ss, in codes and names",
       {.q = FoldCase("Straße")},
       {"STRASSE-1", "K-2", "K-5"}},
      {"non-ASCII letters fold", {.q = FoldCase("äpfel")}, {"K-3"}},
      {"final sigma folds like sigma", {.q = FoldCase("σίσυφος")}, {"ΣΊΣΥΦΟΣ"}},
      {"the code is searched as well as the name",
       {.q = FoldCase("k-")},
       {"K-2", "K-3", "k-4", "K-5"}},
      {"currency is exact", {.currency = "USD"}, {"K-3", "k-4"}},
      {"bounds are inclusive", {.min_price = 120, .max_price = 250}, {"STRASSE-1", "K-2"}},
      {"a negative amount is below zero", {.max_price = 0}, {"k-4"}},
      {"amounts above 2^53 compare exactly",
       {.min_price = 9007199254740993, .max_price = 9007199254740993},
       {"ΣΊΣΥΦΟΣ"}},
      {"one past an amount above 2^53 excludes it", {.min_price = 9007199254740994}, {}},
      {"a price filter leaves out items without a price",
       {.min_price = -100},
       {"STRASSE-1", "K-2", "K-3", "k-4", "ΣΊΣΥΦΟΣ"}},
      {"filters combine with AND", {.q = "apfel", .currency = "EUR", .max_price = 300}, {"K-2"}},
      {"crossed bounds match nothing", {.min_price = 300, .max_price = 100}, {}},
      {"a text found nowhere matches nothing", {.q = "durian"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wanted codes are listed as they were stored and put in id order here, since Request
    // pages by id unless told otherwise.
    EXPECT_EQ(Search(Request(c.filter)), InIdOrder(c.want));
  }
}

// What a read visited: the items, copied, and how many calls brought them.
class Collected final : public ItemVisitor {
 public:
  // The entries are copied into strings of the visitor's own, so that the comparison after the
  // read does not depend on how long the views last. Several calls simply add to the same list.
  void Visit(std::span<const ItemBatch::Entry> items) override {
    EXPECT_FALSE(items.empty()) << "a call brings items";
    ++calls;
    for (const ItemBatch::Entry& item : items) {
      got.push_back({std::string(item.key), std::string(item.bytes)});
    }
  }

  std::vector<StoredItem> got;
  int calls = 0;
};

// Read and ReadPage hand over exactly what Find and List give, errors
// included, for every kind of page.
TEST_P(StoreContractTest, ReadsVisitWhatFindAndListGive) {
  std::vector<Item> items;
  for (int i = 0; i < 120; ++i) {
    // The names repeat every seven items, so sorting by name has long ties: "Name <0>" alone
    // belongs to 18 items. The first sorted page of nine thus lies within one name and is ordered
    // by id.
    items.push_back(Produce("Code-" + std::to_string(i), "Name <" + std::to_string(i % 7) + ">",
                            i * 10, i % 2 == 0 ? "EUR" : "USD"));
  }
  InsertItems(items);
  const std::optional<Cursor> middle = Cursor::At(ToLower(items[60].code));
  struct Case {
    const char* name;
    PageRequest request;
  };
  PageRequest afterMiddle(middle, 25);
  PageRequest sorted = Request({}, 9, Order::kName);
  // The odd numbers from 31 to 119 match: odd ones are in USD and a price of 300 starts at item
  // 30. That is 45 of the 120 items.
  PageRequest filtered = Request({.currency = "USD", .min_price = 300}, 4);
  filtered.budget = 50;
  const Case cases[] = {
      {"a first page of one", PageRequest(std::nullopt, 1)},
      {"a page short of the whole", PageRequest(std::nullopt, 119)},
      {"a page of exactly the whole", PageRequest(std::nullopt, 120)},
      {"a page past the whole", PageRequest(std::nullopt, 121)},
      {"a page of no limit", PageRequest(std::nullopt, SIZE_MAX)},
      {"a page after a cursor", afterMiddle},
      {"a page after the last id", PageRequest(*Cursor::Parse("ffffffffffffffff"), 5)},
      {"a sorted page", sorted},
      {"a filtered page with a budget", filtered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const errors::Result<Page> listed = Run([&] { return store_->List(c.request); });
    ASSERT_TRUE(listed) << listed.error();
    Collected read;
    const errors::Result<std::optional<Cursor>> next =
        Run([&] { return store_->ReadPage(c.request, read); });
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(read.got, listed->items);
    EXPECT_EQ(*next, listed->next);
    // A page may arrive in more than one call, so the number is not compared, just whether there
    // was a call at all.
    EXPECT_EQ(read.calls == 0, listed->items.empty()) << "no call for an empty page only";
  }
  // Keys match exactly, so "CODE-1" is absent although "code-1" is stored. "code-120" is one past
  // the last item, and the empty key was not stored here.
  for (const std::string key : {"code-0", "code-119", "CODE-1", "code-120", ""}) {
    SCOPED_TRACE(key);
    const errors::Result<StoredItem> found = Find(key);
    Collected read;
    const errors::Status status = Run([&] { return store_->Read(key, read); });
    if (!found) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), found.error());
      // A refused read must leave the visitor untouched, so that a caller may start its output in
      // the first Visit and still answer with an error.
      EXPECT_EQ(read.calls, 0);
      continue;
    }
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(read.calls, 1);
    EXPECT_EQ(read.got, std::vector<StoredItem>{*found});
  }
}

TEST_P(StoreContractTest, ASparseChainWithASmallBudgetYieldsExactlyTheFilteredOrder) {
  std::vector<Item> items;
  std::vector<std::string> matching;
  for (int i = 0; i < 400; ++i) {
    // The matches are items 5, 42, 79 and so on up to 375, which makes 11 of 400.
    const bool match = i % 37 == 5;
    items.push_back(Produce("P-" + std::to_string(i), match ? "Rare Durian" : "Apple", i, "USD"));
    if (match) matching.push_back(items.back().code);
  }
  InsertItems(items);
  const std::vector<std::string> want = InIdOrder(matching);
  for (std::size_t limit : {1, 2, 5, 50}) {
    // The budgets are the tightest one above the limit, a small fixed one and one larger than the
    // whole store. For a limit of 50 the budget of 7 is skipped by the line below.
    for (std::size_t budget : {limit + 1, std::size_t{7}, std::size_t{1000}}) {
      if (budget <= limit) continue;
      SCOPED_TRACE("limit " + std::to_string(limit) + ", budget " + std::to_string(budget));
      PageRequest request = Request({.q = "durian"}, limit);
      request.budget = budget;
      EXPECT_EQ(Search(request), want);
      // The same request serves again because Search walked a copy of it. All matches have the one
      // name "Rare Durian", so the order by name falls back to ids and the wanted list stays the
      // same.
      request.order = Order::kName;
      EXPECT_EQ(Search(request), want) << "ties of one name go by id";
    }
  }
  // A budget far below the distance between matches gives empty pages that
  // still name the next one.
  PageRequest sparse = Request({.q = "durian"}, 10);
  sparse.budget = 11;
  errors::Result<Page> first = Run([&] { return store_->List(sparse); });
  ASSERT_TRUE(first) << first.error();
  // Eleven items match and a page shows ten at most, so a next cursor is due however many matches
  // this page found.
  EXPECT_TRUE(first->next.has_value());
}

TEST_P(StoreContractTest, SortedOrdersFollowTheFoldedTextWithTiesById) {
  InsertItems({Produce("b-2", "pear", 1, "USD"), Produce("A-1", "Pear", 1, "USD"),
               Produce("c-3", "Äpfel", 1, "USD"), Produce("B-1", "apple", 1, "USD"),
               Produce("a-2", "PEAR", 1, "EUR"), Produce("ab", "Zucchini", 1, "USD")});
  // The three names fold to the same "pear", so their order comes from the ids of their keys.
  const std::vector<std::string> pears = InIdOrder({"b-2", "A-1", "a-2"});
  std::vector<std::string> byName = {"B-1"};
  byName.insert(byName.end(), pears.begin(), pears.end());
  byName.insert(byName.end(), {"ab", "c-3"});  // "ä" (0xC3 0xA4) sorts after ASCII
  // The hyphen (0x2D) sorts before the letters, which puts "a-2" ahead of "ab".
  const std::vector<std::string> byCode = {"A-1", "a-2", "ab", "B-1", "b-2", "c-3"};
  // Limits of 1 and 2 cut through the three pears: at 2, the first page is B-1 and one pear, the
  // second the other two. The cursor must therefore carry the id besides the name, or the walk
  // would skip or repeat a tie.
  for (std::size_t limit : {1, 2, 4, 100}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    EXPECT_EQ(Search(Request({}, limit, Order::kName)), byName);
    EXPECT_EQ(Search(Request({}, limit, Order::kCode)), byCode);
    EXPECT_EQ(Search(Request({.currency = "USD"}, limit, Order::kCode)),
              (std::vector<std::string>{"A-1", "ab", "B-1", "b-2", "c-3"}));
  }
  ASSERT_TRUE(Remove("a-2"));
  ASSERT_TRUE(Remove("ab"));
  EXPECT_EQ(Search(Request({}, 2, Order::kCode)),
            (std::vector<std::string>{"A-1", "B-1", "b-2", "c-3"}))
      << "a removed item leaves the sorted orders";
  // The code "AB" is stored under the key "ab", which the removal above has freed; InsertNew would
  // refuse it otherwise. Its old name "Zucchini" must be gone from the order by name, where it now
  // comes first.
  InsertItems({Produce("AB", "aardvark", 1, "USD")});
  EXPECT_EQ(Search(Request({}, 3, Order::kName)).front(), "AB") << "a stored item joins them";
}

// Every change keeps what search reads: a replace moves the item in the
// filters and the sorted orders, a conditional removal takes it out, a put of
// a new key joins them; the tags the store tests and answers are those of the
// item's bytes alone.
TEST_P(StoreContractTest, ChangesKeepSearchAndTagsStayThoseOfTheBytes) {
  InsertItems({Produce("K-1", "Apple", 100, "USD"), Produce("K-2", "Banana", 200, "USD"),
               Produce("K-3", "Cherry", 300, "EUR")});
  const std::string key = "k-1";
  errors::Result<StoredItem> stored = Find(key);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->bytes, WriteJSON(Produce("K-1", "Apple", 100, "USD")));
  auto put = [&](const std::string& k, const std::string& bytes, Expect expect) {
    return Run([&] { return store_->Put(StoredItem{k, bytes}, std::move(expect)); });
  };
  // Name, price and currency change while the code stays, so the cases below can tell which of the
  // store's orders and filters moved.
  const std::string renamed = WriteJSON(Produce("K-1", "Zucchini", 150, "EUR"));
  auto replaced = put(key, renamed, Expect{Expect::Kind::kTagIn, {TagOf(key, stored->bytes)}});
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_FALSE(replaced->created);
  EXPECT_EQ(replaced->tag, TagOf(key, renamed));
  EXPECT_EQ(Find(key)->bytes, renamed);
  const struct {
    const char* name;
    PageRequest request;
    std::vector<std::string> want;
  } cases[] = {
      {"the new name finds it", Request({.q = "zucchini"}), {"K-1"}},
      {"the old name does not", Request({.q = "apple"}), {}},
      {"the new currency finds it", Request({.currency = "EUR"}), InIdOrder({"K-1", "K-3"})},
      {"the old price does not", Request({.max_price = 120}), {}},
      {"the new price does", Request({.min_price = 150, .max_price = 150}), {"K-1"}},
      {"sort=name moves it", Request({}, 2, Order::kName), {"K-2", "K-3", "K-1"}},
      {"sort=code keeps its place", Request({}, 2, Order::kCode), {"K-1", "K-2", "K-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Search(c.request), c.want);
  }
  // The tag of the bytes just put is the stored item's: a replace and a
  // conditional removal tested against it go through, one against the old
  // tag does not.
  const std::string back = WriteJSON(Produce("K-1", "Apricot", 100, "USD"));
  // `stored` still holds the item as read before the first replace, so this is the tag of the
  // bytes that are no longer there.
  auto stale = put(key, back, Expect{Expect::Kind::kTagIn, {TagOf(key, stored->bytes)}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), ErrPreconditionFailed);
  // After the refused put the stored bytes must still be the renamed ones, or this tag would not
  // match.
  ASSERT_TRUE(put(key, back, Expect{Expect::Kind::kTagIn, {TagOf(key, renamed)}}));
  EXPECT_EQ(Search(Request({.q = "zucchini"})), std::vector<std::string>{});
  EXPECT_EQ(Search(Request({}, 5, Order::kName)), (std::vector<std::string>{"K-1", "K-2", "K-3"}));
  ASSERT_TRUE(Run([&] {
    return store_->RemoveIf(key, Expect{Expect::Kind::kTagIn, {TagOf(key, back)}});
  }));
  EXPECT_EQ(Search(Request({.q = "apricot"})), std::vector<std::string>{});
  // A page of one item makes the walk step by cursor across the place the removed item had.
  EXPECT_EQ(Search(Request({}, 1, Order::kName)), (std::vector<std::string>{"K-2", "K-3"}));
  EXPECT_EQ(Search(Request({}, 1, Order::kCode)), (std::vector<std::string>{"K-2", "K-3"}));
  ASSERT_TRUE(put("k-9", WriteJSON(Produce("K-9", "Aardvark", 1, "USD")),
                  Expect{Expect::Kind::kAbsent, {}}));
  EXPECT_EQ(Search(Request({}, 2, Order::kName)), (std::vector<std::string>{"K-9", "K-2", "K-3"}));
  EXPECT_EQ(Search(Request({.q = "aardvark"})), std::vector<std::string>{"K-9"});
}

// Names the instances after their parameter, such as "/memory", in place of a number. GoogleTest
// wants such names unique and made of letters, digits and underscores, so a new store's parameter
// must keep to that.
std::string StoreName(const ::testing::TestParamInfo<std::string>& store) { return store.param; }

INSTANTIATE_TEST_SUITE_P(Stores, StoreContractTest, ::testing::Values("memory", "redis"),
                         StoreName);

TEST(CursorTest, SortedCursorsRoundTripAndStayApartFromIdCursors) {
  const Cursor name = Cursor::InOrder(Order::kName, OrderPosition("straße", "k-1"));
  errors::Result<Cursor> parsed = Cursor::Parse(name.Text());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, name);
  EXPECT_EQ(parsed->Of(), Order::kName);
  EXPECT_EQ(parsed->Id(), Cursor::At("k-1").Id());
  const Cursor code = Cursor::InOrder(Order::kCode, OrderPosition("", "x"));
  EXPECT_EQ(Cursor::Parse(code.Text())->Of(), Order::kCode);
  // The leading c is itself a hex digit, so the whole text counts as sixteen digits and reads as
  // an id cursor, not as one of a sorted order.
  EXPECT_EQ(Cursor::Parse("c123456789abcdef")->Of(), Order::kId) << "16 hex digits are an id";
  const std::string text = name.Text();
  std::string no_nul = "n616263";  // "abc", then an id without the NUL before it
  // 30 is the hex of the character 0, so the sixteen rounds spell an id of sixteen zeros. The id
  // alone is well formed, and the missing NUL is what must cause the refusal.
  for (int i = 0; i < 16; ++i) no_nul += "30";
  // In turn: half a byte short, a whole byte short so that the id has 15 digits, no NUL, an
  // unknown first letter, a tail that is not hex, and an id made of sixteen zero bytes where hex
  // digits belong.
  for (std::string bad : {text.substr(0, text.size() - 1), text.substr(0, text.size() - 2), no_nul,
                          "x" + text.substr(1), text + "zz", "n00" + std::string(32, '0')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Cursor::Parse(bad));
  }
}

TEST(CursorTest, TextRoundTripsAndForeignTextIsRefused) {
  const Cursor abc = Cursor::At("abc");
  EXPECT_EQ(abc.Text(), "ba7816bf8f01cfea") << "the first 8 bytes of SHA-256(\"abc\")";
  // The fallback is the cursor of another key, so a failed parse compares unequal instead of
  // passing.
  EXPECT_EQ(Cursor::Parse(abc.Text()).value_or(Cursor::At("")), abc);
  EXPECT_EQ(Cursor::Parse("BA7816BF8F01CFEA").value_or(Cursor::At("")), abc);
  // Leading zeros are written out, so the text of an id is 16 digits even for the smallest one.
  EXPECT_EQ(Cursor::Parse("0000000000000000")->Text(), "0000000000000000");
  // Besides the wrong lengths and the letter g, three texts have the right length but start with a
  // sign, a space or "0x". Number parsers in the manner of strtoull take these, so the digits must
  // be checked one by one.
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
  // Without the length both inputs would be "kiwi{}". With it they are "3:kiwi{}" and "4:kiwi{}",
  // so moving a character between key and bytes changes the tag.
  EXPECT_NE(TagOf("kiw", "i{}"), TagOf("kiwi", "{}")) << "the key's length is part of the input";
}

}  // namespace
}  // namespace catalogue::produce
