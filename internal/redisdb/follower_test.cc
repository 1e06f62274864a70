// The Redis store's stream of changes and its follower, against a real
// redis-server: every change step appends what the memory store's sink
// hears for the same steps, the follower hands them on in order with ids
// from 1, resumes after a paused or killed server with nothing skipped, and
// restarts when the stream is begun anew.
#include "internal/redisdb/follower.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/produce/await_testing.h"
#include "internal/produce/memory_store.h"
#include "internal/redisdb/redis_store.h"
#include "internal/redisdb/redis_testing.h"

namespace catalogue::redisdb {
namespace {

using namespace std::chrono_literals;
using produce::Change;
using produce::Expect;
using produce::StoredItem;

// A change as kept by a test: its id (0 when none) and copies of its texts.
struct Heard {
  std::uint64_t id = 0;
  Change::Kind kind = Change::Kind::kCreated;
  std::string key;
  std::string bytes;
  std::string before;

  friend bool operator==(const Heard&, const Heard&) = default;
};

std::ostream& operator<<(std::ostream& os, const Heard& h) {
  return os << h.id << " " << static_cast<int>(h.kind) << " " << h.key << " [" << h.bytes << "] ["
            << h.before << "]";
}

Heard Keep(std::uint64_t id, const Change& c) {
  return {id, c.kind, std::string(c.key), std::string(c.bytes), std::string(c.before)};
}

// What the memory store's sink hears.
class Recording final : public produce::ChangeSink {
 public:
  errors::Status Admit() override { return {}; }
  std::shared_ptr<produce::Durability> Record(std::span<const Change> changes,
                                              const produce::Footprint&) override {
    for (const Change& c : changes) heard.push_back(Keep(0, c));
    return nullptr;
  }
  std::vector<Heard> heard;
};

// A store with the feed over a fresh redis-server, and a follower of it.
class FollowerTest : public ::testing::Test {
 protected:
  void StartServer(std::vector<std::string> options = {}) {
    auto started = redis::TestServer::Start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    loops_ = std::make_unique<testing::Loops>(server_->URL());
    ASSERT_TRUE(loops_->WaitAvailable());
    store_ = NewRedisStore(loops_->Pool(), {}, /*feed=*/true);
  }

  void Follow(std::uint64_t after = 0) {
    auto url = redis::ParseURL(server_->URL());
    ASSERT_TRUE(url);
    follower_ = std::make_unique<ChangeFollower>(
        loops_->Loop().Context(), *url,
        ChangeFollower::Handler{.change =
                                    [this](std::uint64_t id, const Change& c) {
                                      std::lock_guard lock(mu_);
                                      heard_.push_back(Keep(id, c));
                                    },
                                .restart =
                                    [this](std::uint64_t last) {
                                      std::lock_guard lock(mu_);
                                      restarts_.push_back(last);
                                    }});
    follower_->Start(after);
  }

  // The changes heard once n have come (or what came within 5 s).
  std::vector<Heard> WaitHeard(std::size_t n) {
    redis::WaitFor(
        [&] {
          std::lock_guard lock(mu_);
          return heard_.size() >= n;
        },
        5s);
    std::lock_guard lock(mu_);
    return heard_;
  }

  template <class Make>
  auto Run(Make make) {
    return loops_->Loop().Run(make);
  }

  void TearDown() override {
    if (follower_) follower_->Stop();
  }

  std::unique_ptr<redis::TestServer> server_;
  std::unique_ptr<testing::Loops> loops_;
  std::shared_ptr<produce::Store> store_;
  std::unique_ptr<ChangeFollower> follower_;
  std::mutex mu_;
  std::vector<Heard> heard_;
  std::vector<std::uint64_t> restarts_;
};

// The same steps over both stores; what the stream gives is what the memory
// store's sink hears, with ids 1, 2, 3 and on.
TEST_F(FollowerTest, TheStreamHoldsWhatTheMemoryStoreHearsInTheSameOrder) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Follow();
  produce::MemoryStore memory;
  Recording sink;
  memory.Attach(&sink);
  const std::string a = R"({"code":"A","name":"Apple"})";
  const std::string a2 = R"({"code":"A","name":"Apricot"})";
  const std::string b = R"({"code":"B","name":"Bean"})";
  const std::string c = R"({"code":"C","name":"Corn"})";
  const std::string d = R"({"code":"D","name":"Date"})";
  // Arguments are made outside the coroutine and each outcome is awaited
  // into a variable: g++ 12 mishandles braced temporaries and co_await
  // inside the assertion macros there.
  const StoredItem apricot{"a", a2};
  const StoredItem fig{"f", a};
  const Expect present{Expect::Kind::kPresent, {}};
  const Expect absent{Expect::Kind::kAbsent, {}};
  const Expect staleTag{Expect::Kind::kTagIn, {std::string("\"0\"")}};
  const Expect cornTag{Expect::Kind::kTagIn, {produce::TagOf("c", c)}};
  auto steps = [&](produce::Store& s) -> boost::asio::awaitable<bool> {
    produce::ItemBatch first;
    first.Add("a", a);
    first.Add("b", b);
    first.Add("c", c);
    produce::BatchOutcome all = co_await s.InsertNew(std::move(first));
    EXPECT_TRUE(all.status);
    produce::ItemBatch stopped;  // stops at a: d alone is stored
    stopped.Add("d", d);
    stopped.Add("a", a);
    stopped.Add("e", d);
    produce::BatchOutcome some = co_await s.InsertNew(std::move(stopped));
    EXPECT_EQ(some.stored, 1u);
    auto replaced = co_await s.Put(apricot, Expect());
    EXPECT_TRUE(replaced);
    auto refused = co_await s.Put(fig, present);
    EXPECT_FALSE(refused);
    auto created = co_await s.Put(fig, absent);
    EXPECT_TRUE(created);
    errors::Status stale = co_await s.RemoveIf("c", staleTag);
    EXPECT_FALSE(stale);
    errors::Status tagged = co_await s.RemoveIf("c", cornTag);
    EXPECT_TRUE(tagged);
    errors::Status removed = co_await s.Remove("b");
    EXPECT_TRUE(removed);
    errors::Status missing = co_await s.Remove("b");
    EXPECT_FALSE(missing);
    co_return true;
  };
  ASSERT_TRUE(produce::testing::Await(steps(memory)));
  ASSERT_TRUE(Run([&] { return steps(*store_); }));
  std::vector<Heard> want = sink.heard;
  for (std::size_t i = 0; i < want.size(); ++i) want[i].id = i + 1;
  ASSERT_EQ(want.size(), 8u);
  EXPECT_EQ(WaitHeard(want.size()), want);
}

TEST_F(FollowerTest, StartsAfterTheIdItIsGiven) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  for (const char* key : {"a", "b", "c"}) {
    ASSERT_TRUE(Run([&] { return store_->Put(StoredItem{key, "{}"}, Expect{}); }));
  }
  Follow(2);
  const std::vector<Heard> got = WaitHeard(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Heard{3, Change::Kind::kCreated, "c", "{}", ""}));
}

// Changes before, during and after an outage reach the follower once each,
// in order: a paused server (the follower's read times out) and a killed one
// started again from its append-only file.
TEST_F(FollowerTest, ResumesAfterAnOutageWithNothingSkipped) {
  const struct {
    const char* name;
    bool kill;
  } kCases[] = {{"paused", false}, {"killed and started again", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartServer({"--appendonly", "yes", "--appendfsync", "always"}));
    {
      std::lock_guard lock(mu_);
      heard_.clear();
    }
    Follow();
    auto put = [&](int i) {
      std::string key = "k";
      key.append(std::to_string(i));
      return Run([&] { return store_->Put(StoredItem{key, "{}"}, Expect{}); });
    };
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(put(i));
    ASSERT_EQ(WaitHeard(3).size(), 3u);
    if (c.kill) {
      server_->Kill();
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(server_->Restart());
    } else {
      server_->Pause();
      std::this_thread::sleep_for(2500ms);  // past the follower's call timeout
      server_->Resume();
    }
    ASSERT_TRUE(loops_->WaitAvailable(5s));
    for (int i = 4; i <= 6; ++i) ASSERT_TRUE(put(i));
    const std::vector<Heard> got = WaitHeard(6);
    ASSERT_EQ(got.size(), 6u);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, i + 1);
      std::string key = "k";
      EXPECT_EQ(got[i].key, key.append(std::to_string(i + 1)));
    }
    EXPECT_TRUE(restarts_.empty());
    follower_->Stop();
    follower_.reset();
    store_.reset();
    loops_.reset();
    server_.reset();
  }
}

TEST_F(FollowerTest, AStreamBegunAnewRestartsTheIds) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Follow();
  for (const char* key : {"a", "b"}) {
    ASSERT_TRUE(Run([&] { return store_->Put(StoredItem{key, "{}"}, Expect{}); }));
  }
  ASSERT_EQ(WaitHeard(2).size(), 2u);
  auto flushed = Run([&] { return loops_->Pool()->Exec("FLUSHDB"); });
  ASSERT_TRUE(flushed && !flushed->IsError());
  // The follower notices at its next idle read, before the next change.
  ASSERT_TRUE(redis::WaitFor(
      [&] {
        std::lock_guard lock(mu_);
        return !restarts_.empty();
      },
      5s));
  EXPECT_EQ(restarts_, std::vector<std::uint64_t>{0});
  EXPECT_EQ(follower_->Delivered(), 0u);
  ASSERT_TRUE(Run([&] { return store_->Put(StoredItem{"z", "{}"}, Expect{}); }));
  const std::vector<Heard> got = WaitHeard(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], (Heard{1, Change::Kind::kCreated, "z", "{}", ""}));
}

}  // namespace
}  // namespace catalogue::redisdb
