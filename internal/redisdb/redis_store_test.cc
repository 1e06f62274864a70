// What only the Redis store has: its layout and payload in Redis, its
// failures, its reconnection. The contract it shares with every store is in
// internal/produce/store_test.cc.
#include "internal/redisdb/redis_store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/produce/produce.h"
#include "internal/redisdb/payload.h"
#include "internal/redisdb/redis_testing.h"

namespace catalogue::redisdb {
namespace {

using namespace std::chrono_literals;
using produce::StoredItem;

// A store over a fresh redis-server.
class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = redis::TestServer::Start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    loops_ = std::make_unique<testing::Loops>(server_->URL());
    ASSERT_TRUE(loops_->WaitAvailable());
    store_ = NewRedisStore(loops_->Pool());
  }

  template <class Make>
  auto Run(Make make) {
    return loops_->Loop().Run(make);
  }

  redis::Reply Command(std::vector<std::string_view> args) {
    auto reply = Run([&] { return loops_->Pool()->Exec(std::span<const std::string_view>(args)); });
    EXPECT_TRUE(reply) << reply.error();
    return reply.value_or(redis::Reply());
  }

  errors::Status Insert(std::vector<StoredItem> items) {
    produce::ItemBatch batch;
    for (const StoredItem& item : items) batch.Add(item.key, item.bytes);
    return Run([&] { return store_->InsertNew(std::move(batch)); }).status;
  }

  std::unique_ptr<redis::TestServer> server_;
  std::unique_ptr<testing::Loops> loops_;
  std::shared_ptr<produce::Store> store_;
};

TEST(PayloadTest, ItemsRoundTripAndForeignTextIsRefused) {
  const std::string_view keys[] = {"", "kiwi", "12:34", std::string_view("a\0b", 3)};
  for (std::string_view key : keys) {
    SCOPED_TRACE(key);
    for (std::string_view bytes : {"", "{\"x\":1}", "7:seven"}) {
      auto back = DecodePayload(EncodePayload(key, bytes));
      ASSERT_TRUE(back);
      EXPECT_EQ(back->key, key);
      EXPECT_EQ(back->bytes, bytes);
    }
  }
  EXPECT_EQ(EncodePayload("kiwi", "{}"), "12:produce_code4:kiwi{}");
  for (std::string_view bad :
       {"", "12:produce_code", "12:produce_code9:kiwi", "x:produce_code4:kiwi", "4:code4:kiwi",
        "12:produce_code:kiwi", "-1:produce_code", "12:produce_code99999999999:k"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodePayload(bad));
  }
  EXPECT_EQ(FieldOf("abc"), "ba7816bf8f01cfea");
}

// The layout other tools and instances rely on, written through the
// catalogue as start-up assembles it, and read back from a payload written
// by hand in it.
TEST_F(RedisStoreTest, CatalogueKeepsItsLayoutUnderTheProduceHashTag) {
  std::shared_ptr<produce::Service> svc = produce::NewCatalogue(store_);
  EXPECT_TRUE(svc->Available());
  auto added = Run([&] { return svc->Add({{"Lime", "Lime", produce::MoneyValue(45, "usd")}}); });
  ASSERT_TRUE(added.status) << added.status.error();
  const std::string json =
      R"({"code":"Lime","name":"Lime","price":{"amount":45,"currency":"USD"}})";
  EXPECT_EQ(Command({"HLEN", "{produce}:records"}), redis::Reply::Integer(1));
  EXPECT_EQ(Command({"HGET", "{produce}:records", FieldOf("lime")}),
            redis::Reply::String("12:produce_code4:lime" + json));
  EXPECT_EQ(Command({"ZSCORE", "{produce}:ids", FieldOf("lime")}), redis::Reply::String("0"));

  Command({"HSET", "{produce}:records", FieldOf("fig"), "12:produce_code3:fig{\"code\":\"FIG\"}"});
  Command({"ZADD", "{produce}:ids", "0", FieldOf("fig")});
  auto fig = Run([&] { return svc->Find("Fig"); });
  ASSERT_TRUE(fig) << fig.error();
  EXPECT_EQ(fig->bytes, "{\"code\":\"FIG\"}");
  EXPECT_EQ(Run([&] { return svc->Count(); }).value_or(0), 2u);
}

// What a failure of the store looks like to callers: an error wrapped around
// ErrStoreUnavailable, code unavailable, never one of the contract's own.
void ExpectUnavailable(const errors::Status& status, std::string_view why) {
  ASSERT_FALSE(status);
  EXPECT_TRUE(errors::Is(status.error(), produce::ErrStoreUnavailable)) << status.error();
  EXPECT_TRUE(errors::IsUnavailable(status.error())) << status.error();
  EXPECT_TRUE(status.error().Message().starts_with("store unavailable: ")) << status.error();
  EXPECT_NE(status.error().Message().find(why), std::string::npos) << status.error();
}

template <class T>
errors::Status StatusOf(const errors::Result<T>& r) {
  if (r) return {};
  return errors::Fail(r.error());
}

TEST_F(RedisStoreTest, ErrorRepliesAndForeignDataAreStoreFailures) {
  // Keys of the wrong type: every command on them is answered WRONGTYPE.
  Command({"SET", "{produce}:ids", "x"});
  Command({"SET", "{produce}:records", "x"});
  ExpectUnavailable(Insert({{"a", "v"}}), "WRONGTYPE");
  ExpectUnavailable(StatusOf(Run([&] { return store_->Find("a"); })), "WRONGTYPE");
  ExpectUnavailable(Run([&] { return store_->Remove("a"); }), "WRONGTYPE");
  ExpectUnavailable(StatusOf(Run([&] { return store_->List({std::nullopt, 5}); })), "WRONGTYPE");
  ExpectUnavailable(StatusOf(Run([&] { return store_->Count(); })), "WRONGTYPE");

  Command({"DEL", "{produce}:ids", "{produce}:records"});
  for (std::string_view foreign : {"not a payload", "4:code1:a{}"}) {
    SCOPED_TRACE(foreign);
    Command({"HSET", "{produce}:records", FieldOf("a"), foreign});
    Command({"ZADD", "{produce}:ids", "0", FieldOf("a")});
    ExpectUnavailable(StatusOf(Run([&] { return store_->Find("a"); })), "not one this store");
    ExpectUnavailable(StatusOf(Run([&] {
                        return store_->List({std::nullopt, 5});
                      })),
                      "not one this store");
  }
}

TEST_F(RedisStoreTest, AvailabilityFollowsTheServerAndCallsRecover) {
  EXPECT_TRUE(store_->Available());
  ASSERT_TRUE(Insert({{"kept", "v"}}));
  server_->Kill();
  ASSERT_TRUE(redis::WaitFor([&] { return !store_->Available(); }, 3s));
  ExpectUnavailable(Insert({{"new", "v"}}), "redis:");
  ExpectUnavailable(StatusOf(Run([&] { return store_->Find("kept"); })), "redis:");
  ASSERT_TRUE(server_->Restart());
  ASSERT_TRUE(redis::WaitFor([&] { return store_->Available(); }, 3s));
  // The server came back empty (no persistence), and the scripts it forgot
  // are sent again.
  EXPECT_TRUE(Insert({{"new", "v"}}));
  auto count = Run([&] { return store_->Count(); });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);
}

// The key "k<i>".
std::string Key(std::size_t i) {
  std::string key = "k";
  key += std::to_string(i);
  return key;
}

// A batch of n items whose i-th key is Key(i).
produce::ItemBatch NumberedBatch(std::size_t n) {
  produce::ItemBatch batch;
  for (std::size_t i = 0; i < n; ++i) batch.Add(Key(i), "{}");
  return batch;
}

// How many arguments a SLOWLOG entry's command had: up to 32 are shown, the
// last of them then "... (N more arguments)".
std::size_t ArgumentCount(const redis::Reply& entry) {
  const std::vector<redis::Reply>& args = entry.Elements().at(3).Elements();
  const std::string& last = args.back().Text();
  if (!last.starts_with("... (")) return args.size();
  return args.size() - 1 + std::stoul(last.substr(5));
}

// A long batch runs as scripts of at most kBatchScriptItems items, so that no
// one script holds Redis long, and still stops at the first stored code
// wherever it falls: in the first script, on a script's first or last item,
// in a later one, on the batch's last item.
TEST_F(RedisStoreTest, LongBatchRunsInBoundedScriptsAndStopsAtTheFirstStoredCode) {
  constexpr std::size_t kStep = kBatchScriptItems;
  constexpr std::size_t kItems = 6 * kStep + kStep / 2;
  const std::optional<std::size_t> refusedAt[] = {
      std::nullopt, 0, kStep - 1, kStep, 4 * kStep + kStep / 3, kItems - 1};
  ASSERT_TRUE(Insert({{"warm", "{}"}})) << "the script is cached: one EVALSHA a script";
  for (std::optional<std::size_t> refused : refusedAt) {
    SCOPED_TRACE(refused ? std::to_string(*refused) : "none");
    Command({"FLUSHALL"});
    if (refused) {
      ASSERT_TRUE(Insert({{Key(*refused), "{\"old\":1}"}}));
    }
    Command({"CONFIG", "SET", "slowlog-log-slower-than", "0"});
    // Each command a script calls is logged too.
    Command({"CONFIG", "SET", "slowlog-max-len", "100000"});
    Command({"SLOWLOG", "RESET"});
    const produce::BatchOutcome outcome =
        Run([&] { return store_->InsertNew(NumberedBatch(kItems)); });
    const redis::Reply log = Command({"SLOWLOG", "GET", "-1"});
    Command({"CONFIG", "SET", "slowlog-log-slower-than", "10000"});

    const std::size_t stored = refused.value_or(kItems);
    EXPECT_EQ(outcome.stored, stored);
    if (refused) {
      ASSERT_FALSE(outcome.status);
      EXPECT_EQ(outcome.status.error(), produce::ErrItemExists);
    } else {
      EXPECT_TRUE(outcome.status) << outcome.status.error();
    }
    EXPECT_EQ(Command({"ZCARD", "{produce}:ids"}),
              redis::Reply::Integer(static_cast<std::int64_t>(stored + (refused ? 1 : 0))));
    if (refused) {
      const std::string refusedKey = Key(*refused), nextKey = Key(*refused + 1);
      auto old = Run([&] { return store_->Find(refusedKey); });
      ASSERT_TRUE(old) << old.error();
      EXPECT_EQ(old->bytes, "{\"old\":1}");
      if (*refused + 1 < kItems) {
        auto after = Run([&] { return store_->Find(nextKey); });
        EXPECT_FALSE(after) << "an item after the refused one was stored";
      }
    }
    std::size_t scripts = 0;
    for (const redis::Reply& entry : log.Elements()) {
      const std::vector<redis::Reply>& argv = entry.Elements().at(3).Elements();
      const std::string& verb = argv.at(0).Text();
      if (verb != "EVALSHA" && verb != "EVAL") continue;
      // The connection's health check (a script of its own, each second) may
      // run meanwhile on a slow build.
      if (verb == "EVAL" && argv.size() > 1 && argv[1].Text().starts_with("#!lua\nreturn 1")) {
        continue;
      }
      ++scripts;
      // The verb, the script, the key count, five keys, and per item an id, a
      // payload, its facets and its two order positions.
      EXPECT_LE(ArgumentCount(entry), 8 + 5 * kStep) << "a script over the bound";
    }
    EXPECT_EQ(scripts, stored / kStep + 1) << "one script per kStep items up to the refused one";
  }
}

// A long page is read as scripts of at most kPageScriptItems items, each
// after the last item of the one before, and shows each item once in order.
TEST_F(RedisStoreTest, LongPageIsReadInBoundedScripts) {
  static_assert(kPageScriptItems == 1000, "the cases below count in thousands");
  constexpr std::size_t kItems = 2600;
  ASSERT_TRUE(Run([&] { return store_->InsertNew(NumberedBatch(kItems)); }).status);
  ASSERT_TRUE(Run([&] {
    return store_->List({std::nullopt, 1});
  })) << "the script is cached: one EVALSHA a script";
  const struct {
    std::size_t limit;
    std::size_t shown;
    bool next;
    std::size_t scripts;
  } cases[] = {
      {999, 999, true, 1},   {1000, 1000, true, 1},  {1001, 1001, true, 2},
      {2500, 2500, true, 3}, {2600, 2600, false, 3}, {10000, 2600, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Command({"CONFIG", "SET", "slowlog-log-slower-than", "0"});
    Command({"CONFIG", "SET", "slowlog-max-len", "100000"});
    Command({"SLOWLOG", "RESET"});
    auto page = Run([&] { return store_->List({std::nullopt, c.limit}); });
    const redis::Reply log = Command({"SLOWLOG", "GET", "-1"});
    Command({"CONFIG", "SET", "slowlog-log-slower-than", "10000"});
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->items.size(), c.shown);
    EXPECT_EQ(page->next.has_value(), c.next);
    for (std::size_t i = 1; i < page->items.size(); ++i) {
      ASSERT_LT(produce::Cursor::At(page->items[i - 1].key).Id(),
                produce::Cursor::At(page->items[i].key).Id())
          << "in store order, each once";
    }
    if (c.next) {
      EXPECT_EQ(*page->next, produce::Cursor::At(page->items.back().key));
    }
    std::size_t scripts = 0;
    for (const redis::Reply& entry : log.Elements()) {
      const std::vector<redis::Reply>& args = entry.Elements().at(3).Elements();
      if (args.at(0).Text() != "EVALSHA" && args.at(0).Text() != "EVAL") continue;
      ++scripts;
      // EVALSHA sha n keys... from count: at most 1,000 and one more.
      const std::size_t keys = std::stoul(args.at(2).Text());
      EXPECT_LE(std::stoul(args.at(3 + keys + 1).Text()), 1001u);
    }
    EXPECT_EQ(scripts, c.scripts);
  }
}

// Two identical batches sent together, each longer than one script: exactly
// one stores anything, whatever the interleaving of their scripts.
TEST_F(RedisStoreTest, IdenticalLongBatchesSentTogetherStoreOnce) {
  constexpr std::size_t kItems = 3 * kBatchScriptItems + 50;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Command({"FLUSHALL"});
    std::vector<produce::BatchOutcome> outcomes =
        Run([&]() -> boost::asio::awaitable<std::vector<produce::BatchOutcome>> {
          auto a = boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                                         store_->InsertNew(NumberedBatch(kItems)),
                                         boost::asio::use_awaitable);
          auto b = boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                                         store_->InsertNew(NumberedBatch(kItems)),
                                         boost::asio::use_awaitable);
          std::vector<produce::BatchOutcome> both;
          both.push_back(co_await std::move(a));
          both.push_back(co_await std::move(b));
          co_return both;
        });
    int whole = 0;
    for (const produce::BatchOutcome& o : outcomes) {
      if (o.status) {
        ++whole;
        EXPECT_EQ(o.stored, kItems);
      } else {
        EXPECT_EQ(o.status.error(), produce::ErrItemExists);
        EXPECT_EQ(o.stored, 0u);
      }
    }
    EXPECT_EQ(whole, 1);
    EXPECT_EQ(Command({"ZCARD", "{produce}:ids"}), redis::Reply::Integer(kItems));
  }
}

// A batch whose script was sent but never answered may have run: its error
// says the outcome is unknown. One made with no connection did not run, and
// says only that the store is unavailable.
TEST(RedisStoreOutcomeTest, UnansweredBatchIsOutcomeUnknownUnsentIsNot) {
  auto started = redis::TestServer::Start();
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<redis::TestServer> server = std::move(*started);
  redis::Options options;
  options.call_timeout = 300ms;
  testing::Loops loops(server->URL(), 1, options);
  ASSERT_TRUE(loops.WaitAvailable());
  auto store = NewRedisStore(loops.Pool());
  auto insert = [&](std::size_t n) {
    return loops.Loop().Run([&] { return store->InsertNew(NumberedBatch(n)); });
  };

  auto count = [&] { return loops.Loop().Run([&] { return store->Count(); }).value_or(0); };
  produce::ItemBatch warm;
  warm.Add("warm", "{}");
  ASSERT_TRUE(loops.Loop().Run([&] { return store->InsertNew(std::move(warm)); }).status)
      << "the script is cached, so EVALSHA alone runs it";

  server->Pause();
  produce::BatchOutcome lost = insert(10);
  ExpectUnavailable(lost.status, "redis: no reply");
  EXPECT_TRUE(errors::Is(lost.status.error(), produce::ErrOutcomeUnknown)) << lost.status.error();
  server->Resume();
  ASSERT_TRUE(loops.WaitAvailable());
  EXPECT_TRUE(redis::WaitFor([&] { return count() == 11; }, 3s)) << "the unanswered batch ran";

  server->Kill();
  ASSERT_TRUE(redis::WaitFor([&] { return !store->Available(); }, 3s));
  produce::BatchOutcome unsent = insert(10);
  ExpectUnavailable(unsent.status, "redis:");
  EXPECT_FALSE(errors::Is(unsent.status.error(), produce::ErrOutcomeUnknown))
      << unsent.status.error();
}

TEST(RedisStoreUnreachableTest, CallsFailAtOnceAsUnavailable) {
  testing::Loops loops("redis://127.0.0.1:" + std::to_string(redis::FreeTestPort()));
  auto store = NewRedisStore(loops.Pool());
  EXPECT_FALSE(store->Available());
  auto outcome = loops.Loop().Run([&] {
    produce::ItemBatch batch;
    batch.Add("a", "v");
    batch.Add("b", "v");
    return store->InsertNew(std::move(batch));
  });
  EXPECT_EQ(outcome.stored, 0u);
  ExpectUnavailable(outcome.status, "redis:");
}

}  // namespace
}  // namespace catalogue::redisdb
