// The change feed through the real binary: GET /v1/events as server-sent
// events over every store, each kind of change, batch order, resuming after
// an id, the reset of an id not kept, the list's feed position, and streams
// open at shutdown.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/harness_events.h"
#include "tests/e2e/store_env.h"

namespace catalogue::e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An item's JSON text as the service stores it.
std::string Item(std::string_view code, std::string_view name, int amount) {
  return fmt::format(R"({{"code":"{}","name":"{}","price":{{"amount":{},"currency":"USD"}}}})",
                     code, name, amount);
}

// A batch of n items coded <prefix>-<i>.
std::string Batch(std::string_view prefix, int from, int n) {
  std::string body = "[";
  for (int i = from; i < from + n; ++i) {
    if (i != from) body += ',';
    body += Item(fmt::format("{}-{}", prefix, i), "Item", i);
  }
  return body + "]";
}

class EventsTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<Server> Start(std::map<std::string, std::string> env = {}) {
    env.emplace("READAPI", "true");
    return store_.StartServer(std::move(env));
  }

  // Sends one request and checks its status.
  static void Send(const Server& s, std::string_view method, std::string_view target,
                   std::string_view body, int status, Headers headers = {}) {
    auto r = Request(s.Port(), method, target, std::move(headers), body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, status) << method << " " << target << ": " << r->body;
  }

  // A stream of the server that has its head; fails the test when it has none.
  static std::unique_ptr<EventStream> Follow(const Server& s,
                                             const std::string& target = "/v1/events",
                                             const Headers& headers = {}) {
    auto stream = EventStream::Open(s.Port(), target, headers);
    EXPECT_TRUE(stream) << target;
    if (stream) {
      EXPECT_EQ(stream->Head().status, 200);
    }
    return stream;
  }

  StoreEnv store_{GetParam()};
};

TEST_P(EventsTest, TheAnswerIsAnUncompressedUncachedEventStream) {
  auto s = Start();
  ASSERT_TRUE(s);
  auto stream = Follow(*s, "/v1/events", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(stream);
  const Response& head = stream->Head();
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.Header("Cache-Control"), "no-store");
  EXPECT_EQ(head.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(head.Header("Access-Control-Max-Age"), "600");
  EXPECT_FALSE(head.Header("Content-Encoding"));
  EXPECT_FALSE(head.Header("Content-Length"));
}

// Each step is one request and the events it must give, in order; a refused
// change gives none. The stream follows them all, so the ids count up by one
// from the first.
TEST_P(EventsTest, EachChangeGivesItsEventsInTheOrderTheyWereCommitted) {
  auto s = Start();
  ASSERT_TRUE(s);
  auto stream = Follow(*s);
  ASSERT_TRUE(stream);
  const std::string a = Item("Aa-1", "Apple", 100);
  const std::string b = Item("Bb-2", "Bean", 200);
  const std::string c = Item("Cc-3", "Corn", 300);
  const std::string d = Item("Dd-4", "Date", 400);
  const std::string f = Item("Ff-6", "Fig", 600);
  const std::string a2 = Item("Aa-1", "Apple", 101);
  const std::string b2 = Item("Bb-2", "Bean", 250);
  const struct {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::vector<std::pair<std::string, std::string>> events;  // kind, data
  } kSteps[] = {
      {"a batch gives one created per item, in batch order",
       "POST",
       "/v1/produce",
       "[" + a + "," + b + "," + c + "]",
       201,
       {{"created", a}, {"created", b}, {"created", c}}},
      {"a batch stopped by a stored code gives the items before it",
       "POST",
       "/v1/produce",
       "[" + d + "," + a + "," + f + "]",
       500,
       {{"created", d}}},
      {"a PUT of a new code gives created", "PUT", "/v1/produce/ff-6", f, 201, {{"created", f}}},
      {"a PUT over a stored item gives updated",
       "PUT",
       "/v1/produce/AA-1",
       a2,
       200,
       {{"updated", a2}}},
      {"a PATCH gives updated with the item as stored",
       "PATCH",
       "/v1/produce/bb-2",
       R"({"price":{"amount":250}})",
       200,
       {{"updated", b2}}},
      {"a PATCH of a missing code gives nothing",
       "PATCH",
       "/v1/produce/zz-9",
       R"({"price":{"amount":1}})",
       404,
       {}},
      {"a DELETE gives deleted with the code as stored",
       "DELETE",
       "/v1/produce/cc-3",
       "",
       204,
       {{"deleted", R"({"code":"Cc-3"})"}}},
      {"a DELETE of a missing code gives nothing", "DELETE", "/v1/produce/cc-3", "", 404, {}},
  };
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    Headers headers;
    if (std::string_view(step.method) == "PATCH")
      headers.emplace_back("Content-Type", "application/merge-patch+json");
    Send(*s, step.method, step.target, step.body, step.status, headers);
    want.insert(want.end(), step.events.begin(), step.events.end());
  }
  // Conditional changes: a stale tag changes nothing, the stored tag does.
  auto read = Request(s->Port(), "GET", "/v1/produce/dd-4");
  ASSERT_TRUE(read && read->Header("ETag"));
  Send(*s, "DELETE", "/v1/produce/dd-4", "", 412, {{"If-Match", "\"0000\""}});
  Send(*s, "PUT", "/v1/produce/dd-4", d, 412, {{"If-None-Match", "*"}});
  Send(*s, "DELETE", "/v1/produce/dd-4", "", 204, {{"If-Match", *read->Header("ETag")}});
  want.emplace_back("deleted", R"({"code":"Dd-4"})");

  const std::vector<SseEvent> got = stream->Take(want.size());
  ASSERT_EQ(got.size(), want.size());
  EXPECT_FALSE(stream->Next(std::chrono::milliseconds(300))) << "one event per change, no more";
  const std::uint64_t first = std::stoull(got[0].id);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].id, std::to_string(first + i));
    EXPECT_EQ(got[i].event, want[i].first);
    EXPECT_EQ(got[i].data, want[i].second);
  }
}

// The ids of the events of the next n changes, as a stream opened before
// them sees them (over Redis the feed is the store's, a moment behind it).
std::vector<SseEvent> Watched(EventStream& stream, std::size_t n) {
  std::vector<SseEvent> got = stream.Take(n);
  EXPECT_EQ(got.size(), n);
  return got;
}

TEST_P(EventsTest, ResumesAfterTheLastEventIDOrSince) {
  auto s = Start();
  ASSERT_TRUE(s);
  auto watching = Follow(*s);
  ASSERT_TRUE(watching);
  Send(*s, "POST", "/v1/produce", Batch("r", 1, 6), 201);
  const std::vector<SseEvent> six = Watched(*watching, 6);
  ASSERT_EQ(six.size(), 6u);
  const std::uint64_t base = std::stoull(six[0].id) - 1;  // the id before the first of the six
  const struct {
    const char* name;
    std::string target;
    Headers headers;
    int first_item;  // the number of the item of the first event
  } kCases[] = {
      {"Last-Event-ID", "/v1/events", {{"Last-Event-ID", std::to_string(base + 2)}}, 3},
      {"since", fmt::format("/v1/events?since={}", base + 4), {}, 5},
      {"the header wins over since",
       fmt::format("/v1/events?since={}", base + 1),
       {{"Last-Event-ID", std::to_string(base + 5)}},
       6},
      {"the id before the first", fmt::format("/v1/events?since={}", base), {}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto stream = Follow(*s, c.target, c.headers);
    ASSERT_TRUE(stream);
    const std::vector<SseEvent> got = stream->Take(6 - c.first_item + 1);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(6 - c.first_item + 1));
    for (std::size_t i = 0; i < got.size(); ++i) {
      const int item = c.first_item + static_cast<int>(i);
      EXPECT_EQ(got[i], six[item - 1]);
      EXPECT_EQ(got[i].id, std::to_string(base + item));
      EXPECT_EQ(got[i].event, "created");
      EXPECT_EQ(got[i].data, Item(fmt::format("r-{}", item), "Item", item));
    }
  }
}

TEST_P(EventsTest, AnIdThatIsNotKeptStartsWithAResetAndGoesOnFromNow) {
  auto s = Start();
  ASSERT_TRUE(s);
  auto watching = Follow(*s);
  ASSERT_TRUE(watching);
  Send(*s, "POST", "/v1/produce", Batch("n", 1, 3), 201);
  const std::vector<SseEvent> three = Watched(*watching, 3);
  ASSERT_EQ(three.size(), 3u);
  const std::string last = three.back().id;
  const struct {
    const char* name;
    std::string target;
    Headers headers;
  } kCases[] = {
      {"an id never given out", "/v1/events?since=" + std::to_string(std::stoull(last) + 1000), {}},
      {"a Last-Event-ID that is not an id", "/v1/events", {{"Last-Event-ID", "abc"}}},
      {"a since that is not an id", "/v1/events?since=-1", {}},
  };
  std::vector<std::unique_ptr<EventStream>> streams;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    streams.push_back(Follow(*s, c.target, c.headers));
    ASSERT_TRUE(streams.back());
    std::optional<SseEvent> reset = streams.back()->Next();
    ASSERT_TRUE(reset);
    EXPECT_EQ(*reset, (SseEvent{last, "reset", "{}"}));
  }
  Send(*s, "POST", "/v1/produce", Batch("n", 4, 1), 201);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    std::optional<SseEvent> next = streams[i]->Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, std::to_string(std::stoull(last) + 1));
    EXPECT_EQ(next->data, Item("n-4", "Item", 4));
  }
}

// A till lists the catalogue, then follows the feed from the list's
// X-Last-Event-ID: every change after the list's moment comes, the one made
// between the list and the follow among them; the feed may also repeat
// changes the list shows, never skip one.
TEST_P(EventsTest, FollowingFromTheListsPositionMissesNothing) {
  auto s = Start();
  ASSERT_TRUE(s);
  auto watching = Follow(*s);
  ASSERT_TRUE(watching);
  Send(*s, "POST", "/v1/produce", Batch("t", 1, 3), 201);
  auto list = Request(s->Port(), "GET", "/v1/produce", {{"Origin", "http://till.example"}});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200);
  const std::optional<std::string> at = list->Header("X-Last-Event-ID");
  ASSERT_TRUE(at);
  EXPECT_NE(list->Header("Access-Control-Expose-Headers").value_or("").find("X-Last-Event-ID"),
            std::string::npos);
  Send(*s, "DELETE", "/v1/produce/t-2", "", 204);
  const std::vector<SseEvent> all = Watched(*watching, 4);  // three created, one deleted
  ASSERT_EQ(all.size(), 4u);
  const std::uint64_t position = std::stoull(*at);
  ASSERT_LE(position, std::stoull(all[2].id)) << "no later than the last change the list shows";
  ASSERT_GE(position + 1, std::stoull(all[0].id)) << "no earlier than the changes before it";
  auto stream = Follow(*s, "/v1/events?since=" + *at);
  ASSERT_TRUE(stream);
  const std::size_t after = static_cast<std::size_t>(std::stoull(all[3].id) - position);
  const std::vector<SseEvent> got = stream->Take(after);
  ASSERT_EQ(got.size(), after);
  EXPECT_EQ(std::vector<SseEvent>(all.end() - static_cast<std::ptrdiff_t>(after), all.end()), got);
  EXPECT_EQ(got.back().event, "deleted");
  EXPECT_EQ(got.back().data, R"({"code":"t-2"})");
}

TEST_P(EventsTest, ShutdownEndsOpenStreamsAtOnceAndLogsEach) {
  auto s = Start();
  ASSERT_TRUE(s);
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(Follow(*s));
    ASSERT_TRUE(streams.back());
  }
  Send(*s, "POST", "/v1/produce", Batch("s", 1, 1), 201);
  for (auto& stream : streams) ASSERT_TRUE(stream->Next());
  const auto begun = std::chrono::steady_clock::now();
  s->Signal(SIGTERM);
  for (auto& stream : streams) {
    EXPECT_TRUE(stream->Ended(std::chrono::seconds(2)));
    EXPECT_TRUE(stream->EndedCleanly()) << "the body ends with its last chunk";
  }
  EXPECT_EQ(s->WaitExit(std::chrono::seconds(4)), 0) << s->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3))
      << "open streams do not hold the shutdown deadline";
  const std::string err = s->Stderr();
  std::size_t lines = 0;
  for (std::size_t at = err.find("ended after 1 events: closed"); at != std::string::npos;
       at = err.find("ended after 1 events: closed", at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u) << err;
}

// A batch of n items coded <prefix>-<i> whose texts are about 1 KB each.
std::string BigBatch(std::string_view prefix, int from, int n) {
  const std::string name(1000, 'x');
  std::string body = "[";
  for (int i = from; i < from + n; ++i) {
    if (i != from) body += ',';
    body += Item(fmt::format("{}-{}", prefix, i), name, i);
  }
  return body + "]";
}

// The events of a fresh catalogue's changes are numbered from 1 in every
// store; checks that got holds the n events from `first` on in order.
void ExpectConsecutive(const std::vector<SseEvent>& got, std::uint64_t first) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].id != std::to_string(first + i)) {
      ADD_FAILURE() << "event " << i << " has id " << got[i].id << ", not " << first + i;
      return;
    }
  }
}

// A client that stops reading while 60,000 changes of about 1 KB are made
// leaves the server's writes waiting (its receive buffer held small); once
// it reads again the server sees it is more than 50,000 events behind and
// ends the stream. Reconnecting with the last id it had gives the rest.
TEST_P(EventsTest, AWatcherTooFarBehindIsEndedAndLosesNothingByResuming) {
  auto s = Start();
  ASSERT_TRUE(s);
  auto slow = EventStream::Open(s->Port(), "/v1/events", {}, 64 * 1024);
  ASSERT_TRUE(slow);
  ASSERT_EQ(slow->Head().status, 200);
  constexpr int kItems = 60000;
  for (int from = 1; from <= kItems; from += 1000) {
    ASSERT_NO_FATAL_FAILURE(Send(*s, "POST", "/v1/produce", BigBatch("w", from, 1000), 201));
  }
  const std::vector<SseEvent> got = slow->Take(kItems, std::chrono::seconds(20));
  EXPECT_TRUE(slow->Ended(std::chrono::seconds(2)));
  EXPECT_TRUE(slow->EndedCleanly());
  ASSERT_LT(got.size(), static_cast<std::size_t>(kItems - 50000 + 256));
  ExpectConsecutive(got, 1);
  EXPECT_TRUE(s->WaitForStderr("events: more than 50000 events behind", std::chrono::seconds(2)))
      << s->Stderr();

  const std::string last = got.empty() ? "0" : got.back().id;
  auto again = Follow(*s, "/v1/events", {{"Last-Event-ID", last}});
  ASSERT_TRUE(again);
  const std::vector<SseEvent> rest = again->Take(kItems - got.size(), std::chrono::seconds(30));
  ASSERT_EQ(rest.size(), kItems - got.size());
  ExpectConsecutive(rest, got.size() + 1);
  EXPECT_EQ(rest.back().data, Item(fmt::format("w-{}", kItems), std::string(1000, 'x'), kItems));
}

// 100,010 changes: the feed keeps the last 100,000, so it can go on after
// the 10th change but not after the 9th.
TEST_P(EventsTest, AnIdOlderThanTheEventsKeptStartsWithAReset) {
  auto s = Start();
  ASSERT_TRUE(s);
  constexpr int kItems = 100010;
  for (int from = 1; from <= kItems; from += 10000) {
    ASSERT_NO_FATAL_FAILURE(
        Send(*s, "POST", "/v1/produce", Batch("o", from, std::min(10000, kItems - from + 1)), 201));
  }
  // Over Redis the instance's feed follows the store: wait until it has all.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<std::string> at;
  while (at != std::to_string(kItems) && std::chrono::steady_clock::now() < until) {
    auto list = Request(s->Port(), "GET", "/v1/produce?limit=1");
    ASSERT_TRUE(list);
    at = list->Header("X-Last-Event-ID");
  }
  ASSERT_EQ(at, std::to_string(kItems));

  auto old = Follow(*s, "/v1/events?since=9");
  ASSERT_TRUE(old);
  std::optional<SseEvent> reset = old->Next();
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, (SseEvent{std::to_string(kItems), "reset", "{}"}));
  auto oldest = Follow(*s, "/v1/events?since=10");
  ASSERT_TRUE(oldest);
  std::optional<SseEvent> first = oldest->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (SseEvent{"11", "created", Item("o-11", "Item", 11)}));
}

INSTANTIATE_TEST_SUITE_P(Stores, EventsTest, AllStores(), StoreName);

TEST(EventsRouteTest, WithoutReadAPIThereIsNoFeed) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto r = Request(s->Port(), "GET", "/v1/events");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
}

}  // namespace
}  // namespace catalogue::e2e

namespace catalogue::e2e {
namespace {

std::unique_ptr<redis::TestServer> StartRedis() {
  auto started = redis::TestServer::Start({"--appendonly", "yes", "--appendfsync", "always"});
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(*started) : nullptr;
}

std::unique_ptr<Server> StartInstance(const redis::TestServer& redis) {
  ServerOptions o;
  o.env = {{"STOREURL", redis.URL()}, {"READAPI", "true"}};
  auto s = Server::Start(std::move(o));
  EXPECT_TRUE(s && WaitReady(*s)) << (s ? s->Stderr() : "no server");
  return s;
}

int StatusOf(const Server& s, std::string_view method, std::string_view target,
             std::string_view body, Headers headers = {}) {
  auto r = Request(s.Port(), method, target, std::move(headers), body);
  return r ? r->status : 0;
}

// Changes made through either of two instances sharing one Redis reach the
// streams of both, with the same ids in the same order.
TEST(EventsAcrossInstancesTest, BothInstancesGiveEveryChangeTheSameId) {
  auto redis = StartRedis();
  ASSERT_TRUE(redis);
  auto a = StartInstance(*redis);
  auto b = StartInstance(*redis);
  ASSERT_TRUE(a && b);
  auto onA = EventStream::Open(a->Port());
  auto onB = EventStream::Open(b->Port());
  ASSERT_TRUE(onA && onB);
  ASSERT_EQ(StatusOf(*a, "POST", "/v1/produce", Batch("x", 1, 3)), 201);
  ASSERT_EQ(StatusOf(*b, "PUT", "/v1/produce/x-2", Item("x-2", "Renamed", 2)), 200);
  ASSERT_EQ(StatusOf(*a, "DELETE", "/v1/produce/x-1", ""), 204);
  ASSERT_EQ(StatusOf(*b, "PATCH", "/v1/produce/x-3", R"({"price":{"amount":30}})",
                     {{"Content-Type", "application/merge-patch+json"}}),
            200);
  const std::vector<SseEvent> fromA = onA->Take(6);
  const std::vector<SseEvent> fromB = onB->Take(6);
  ASSERT_EQ(fromA.size(), 6u);
  EXPECT_EQ(fromA, fromB);
  ExpectConsecutive(fromA, 1);
  const std::vector<std::string> kinds = {"created", "created", "created",
                                          "updated", "deleted", "updated"};
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(fromA[i].event, kinds[i]) << i;
  EXPECT_EQ(fromA[4].data, R"({"code":"x-1"})");
  // A client of A resumes on B after an id A gave it.
  auto resumed = EventStream::Open(b->Port(), "/v1/events", {{"Last-Event-ID", fromA[3].id}});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->Take(2), std::vector<SseEvent>(fromA.begin() + 4, fromA.end()));
}

// Redis paused (the follower's read times out), then killed and started
// again from its append-only file: a stream open on instance A all along
// gets every change made through instance B before, between and after,
// once each and in order.
TEST(EventsAcrossInstancesTest, AStreamGoesOnAfterARedisOutageWithNothingSkipped) {
  auto redis = StartRedis();
  ASSERT_TRUE(redis);
  auto a = StartInstance(*redis);
  auto b = StartInstance(*redis);
  ASSERT_TRUE(a && b);
  auto onA = EventStream::Open(a->Port());
  ASSERT_TRUE(onA);
  int next = 1;
  auto post = [&](int n) {
    for (int i = 0; i < n; ++i, ++next) {
      ASSERT_EQ(StatusOf(*b, "POST", "/v1/produce", Batch("y", next, 1)), 201) << next;
    }
  };
  post(3);
  ASSERT_EQ(onA->Take(3).size(), 3u);
  for (const char* fault : {"pause", "kill"}) {
    SCOPED_TRACE(fault);
    if (std::string_view(fault) == "pause") {
      redis->Pause();
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      redis->Resume();
    } else {
      redis->Kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ASSERT_TRUE(redis->Restart());
    }
    ASSERT_TRUE(WaitReady(*b, std::chrono::seconds(5)));
    post(3);  // B writes while A's follower may still be reconnecting
  }
  const std::vector<SseEvent> rest = onA->Take(6);
  ASSERT_EQ(rest.size(), 6u);
  ExpectConsecutive(rest, 4);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    EXPECT_EQ(rest[i].data, Item(fmt::format("y-{}", i + 4), "Item", static_cast<int>(i + 4)));
  }
  EXPECT_FALSE(onA->Next(std::chrono::milliseconds(300))) << "each change once";
}

}  // namespace
}  // namespace catalogue::e2e
