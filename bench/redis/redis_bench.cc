// Round trips through the Redis client against a redis-server started on a
// free port: one call at a time (latency), 64 coroutines sharing the
// connection (pipelined throughput), and the batch-insert script with 100 new
// ids per call from 16 coroutines, the catalogue's batch script itself with
// its five (or, with the change feed, six) keys on realistic items (its
// ceiling: the rate one redis-server stores items at), and the catalogue
// store's InsertNew of 100 produce items. The io_context runs on the
// benchmark's own thread. With BENCH_REDIS_CPU set, the redis-server runs
// on that CPU alone.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/produce/search.h"
#include "internal/produce/store.h"
#include "internal/redisdb/payload.h"
#include "internal/redisdb/redis_store.h"
#include "internal/redisdb/scripts.h"
#include "pkg/redis/client.h"
#include "pkg/redis/pool.h"
#include "pkg/redis/redis_server_testing.h"
#include "pkg/redis/script.h"

using namespace catalogue;

namespace {

namespace asio = boost::asio;

// A server, a client on an io_context of this thread, connected.
struct Setup {
  Setup() : server(redis::TestServer::Start().value()) {
    client =
        std::make_unique<redis::Client>(context.get_executor(), *redis::ParseURL(server->URL()));
    client->Start();
    while (!client->Available()) context.run_one();
    PinServer();
  }
  ~Setup() {
    client->Close();
    context.run();
  }

  // Runs one call of the client on this thread and returns its result.
  redis::Reply Call(std::initializer_list<std::string_view> args) {
    auto call = client->Exec(args);
    auto future = asio::co_spawn(context, std::move(call), asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) context.run_one();
    return future.get().value_or(redis::Reply::Error("call failed"));
  }

  // The server's process id (INFO server), and on the CPU BENCH_REDIS_CPU
  // names, if any, as load.sh pins its redis-server.
  void PinServer() {
    const std::string info = Call({"INFO", "server"}).Text();
    const std::string key = "process_id:";
    const auto at = info.find(key);
    if (at == std::string::npos) return;
    server_pid = std::atoi(info.c_str() + at + key.size());
    const char* cpu = std::getenv("BENCH_REDIS_CPU");
    if (cpu == nullptr || *cpu == '\0') return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(cpu), &set);
    if (sched_setaffinity(server_pid, sizeof set, &set) != 0) {
      std::perror("sched_setaffinity of redis-server");
    }
  }

  // The CPU time (user and system) the server has used so far, in seconds,
  // which time on a busy machine spent waiting for a CPU does not inflate.
  double ServerCPUSeconds() const {
    std::ifstream in("/proc/" + std::to_string(server_pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis: state is field 3,
    // utime and stime fields 14 and 15.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // The server's own time per script call (INFO commandstats), or 0.
  double ServerMicrosPerScript() {
    const std::string stats = Call({"INFO", "commandstats"}).Text();
    const std::string key = "cmdstat_evalsha:calls=";
    const auto at = stats.find(key);
    if (at == std::string::npos) return 0;
    const auto usec = stats.find("usec_per_call=", at);
    return usec == std::string::npos ? 0 : std::stod(stats.substr(usec + 14));
  }

  asio::io_context context;
  std::unique_ptr<redis::TestServer> server;
  std::unique_ptr<redis::Client> client;
  pid_t server_pid = 0;
};

// Sets the counter server_us_per_call: the server's own time per script call
// (EVALSHA, from INFO commandstats), its ceiling whatever the client.
void CountServerTimePerScript(Setup& setup, benchmark::State& state) {
  const std::string stats = setup.Call({"INFO", "commandstats"}).Text();
  const std::string key = "cmdstat_evalsha:calls=";
  if (const auto at = stats.find(key); at != std::string::npos) {
    const auto usec = stats.find("usec_per_call=", at);
    if (usec != std::string::npos) {
      state.counters["server_us_per_call"] = std::stod(stats.substr(usec + 14));
    }
  }
}

void BM_PingLatency(benchmark::State& state) {
  Setup setup;
  int failures = 0;
  bool done = false;
  asio::co_spawn(
      setup.context,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto reply = co_await setup.client->Exec("PING");
          if (!reply) ++failures;
        }
        done = true;
      },
      asio::detached);
  while (!done) setup.context.run_one();
  if (failures > 0) state.SkipWithError("calls failed");
}
BENCHMARK(BM_PingLatency)->UseRealTime();

// Runs calls of make() from `workers` coroutines at once until `total` are done.
template <class Make>
int RunConcurrently(Setup& setup, int workers, int total, Make make) {
  int started = 0, finished = 0, failures = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    while (started < total) {
      ++started;
      auto call = make(started);
      auto reply = co_await std::move(call);
      if (!reply || reply->IsError()) ++failures;
      ++finished;
    }
  };
  for (int i = 0; i < workers; ++i) asio::co_spawn(setup.context, worker(), asio::detached);
  while (finished < total) setup.context.run_one();
  return failures;
}

void BM_PipelinedPing64(benchmark::State& state) {
  Setup setup;
  constexpr int kBatch = 6400;
  int failures = 0;
  while (state.KeepRunningBatch(kBatch)) {
    failures += RunConcurrently(setup, 64, kBatch, [&](int) { return setup.client->Exec("PING"); });
  }
  if (failures > 0) state.SkipWithError("calls failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipelinedPing64)->UseRealTime();

void BM_PipelinedSet64(benchmark::State& state) {
  Setup setup;
  constexpr int kBatch = 6400;
  const std::string value(100, 'v');
  int failures = 0;
  while (state.KeepRunningBatch(kBatch)) {
    failures += RunConcurrently(setup, 64, kBatch, [&](int n) {
      return setup.client->Exec("SET", "key:" + std::to_string(n % 1000), value);
    });
  }
  if (failures > 0) state.SkipWithError("calls failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipelinedSet64)->UseRealTime();

// One call stores 100 new ids and their 100-byte records.
void BM_BatchInsert100(benchmark::State& state) {
  Setup setup;
  const redis::Script script{std::string(redisdb::kBatchScript)};
  const std::string record(100, 'r');
  const std::vector<std::string_view> keys = {"{produce}:records", "{produce}:ids"};
  constexpr int kBatch = 200;
  constexpr int kItems = 100;
  std::vector<std::string> ids;
  std::vector<std::vector<std::string_view>> args;
  int failures = 0;
  std::uint64_t next = 0;
  while (state.KeepRunningBatch(kBatch)) {
    ids.assign(kBatch * kItems, std::string());
    args.assign(kBatch, {});
    for (int call = 0; call < kBatch; ++call) {
      for (int i = 0; i < kItems; ++i) {
        char id[17];
        std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(next++));
        ids[call * kItems + i] = id;
        args[call].push_back(ids[call * kItems + i]);
      }
      for (int i = 0; i < kItems; ++i) args[call].push_back(record);
    }
    failures += RunConcurrently(
        setup, 16, kBatch, [&](int n) { return script.Run(*setup.client, keys, args[n - 1]); });
  }
  if (failures > 0 || setup.Call({"HLEN", keys[0]}).Integer() != static_cast<std::int64_t>(next)) {
    state.SkipWithError("calls failed or stored fewer records than sent");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  CountServerTimePerScript(setup, state);
}
BENCHMARK(BM_BatchInsert100)->UseRealTime();

// The batch script as the catalogue store runs it, with nothing but Redis in
// the way: 100 new items per call, each with its field, payload, facets and
// two order positions made as the store makes them, from 4 connections with
// 4 calls in flight on each. The items are those bench/load.sh posts.
// Arg 0: the five keys; 1: the six of the change feed (READFROM=local and
// the read routes), whose script also appends each item to the stream.
// items_per_second is the script's ceiling on one redis-server (kept busy:
// server_us_per_call is its time per call, 100 items); server_cpu_us_per_item
// is the CPU time the server spent per item, so 1e6 / it is the ceiling of a
// redis-server with a CPU to itself, whatever else the machine runs.
void BM_BatchScriptCeiling(benchmark::State& state) {
  Setup setup;
  const bool feed = state.range(0) == 1;
  const redis::Script script{std::string(redisdb::kBatchScript)};
  std::vector<std::string_view> keys = {"{produce}:records", "{produce}:ids", "{produce}:facets",
                                        "{produce}:by-code", "{produce}:by-name"};
  if (feed) keys.push_back(redisdb::kChangeStream);
  constexpr int kConnections = 4;
  constexpr int kInFlight = 4;  // per connection
  constexpr int kBatch = 64;    // calls per timed batch
  constexpr int kItems = 100;
  std::vector<std::unique_ptr<redis::Client>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<redis::Client>(setup.context.get_executor(),
                                                      *redis::ParseURL(setup.server->URL())));
    clients.back()->Start();
  }
  for (auto& client : clients) {
    while (!client->Available()) setup.context.run_one();
  }
  std::vector<std::vector<std::string>> texts(kBatch);
  std::vector<std::vector<std::string_view>> args(kBatch);
  int failures = 0;
  std::uint64_t next = 0;
  const double cpu_before = setup.ServerCPUSeconds();
  while (state.KeepRunningBatch(kBatch)) {
    state.PauseTiming();
    for (int call = 0; call < kBatch; ++call) {
      std::vector<std::string>& t = texts[static_cast<std::size_t>(call)];
      t.assign(5 * kItems, std::string());
      for (int i = 0; i < kItems; ++i) {
        // As bench/lua/produce.lua posts them: four wrk threads, each
        // counting its requests, number the items of each request from 1.
        const std::uint64_t request = next / kItems;
        const std::string code = "r1ceiling-" + std::to_string(request % 4 + 1) + "-" +
                                 std::to_string(request / 4 + 1) + "-" +
                                 std::to_string(next % kItems + 1);
        ++next;
        const std::string bytes =
            R"({"code":")" + code +
            R"(","name":"Bench item","price":{"amount":199,"currency":"usd"}})";
        const produce::ItemFacets facets = produce::FacetsOf(code, bytes);
        t[i] = redisdb::FieldOf(code);
        t[kItems + i] = redisdb::EncodePayload(code, bytes);
        t[2 * kItems + i] = redisdb::EncodeFacets(facets);
        t[3 * kItems + i] = produce::OrderPosition(facets.code, code);
        t[4 * kItems + i] = produce::OrderPosition(facets.name, code);
      }
      args[static_cast<std::size_t>(call)].assign(t.begin(), t.end());
    }
    state.ResumeTiming();
    int started = 0, finished = 0;
    auto worker = [&](redis::Client& client) -> asio::awaitable<void> {
      while (started < kBatch) {
        const auto call = static_cast<std::size_t>(started++);
        auto run = script.Run(client, keys, args[call]);
        errors::Result<redis::Reply> reply = co_await std::move(run);
        if (!reply || reply->Kind() != redis::Reply::Type::kInteger || reply->Integer() != kItems) {
          ++failures;
        }
        ++finished;
      }
    };
    for (auto& client : clients) {
      for (int i = 0; i < kInFlight; ++i) {
        asio::co_spawn(setup.context, worker(*client), asio::detached);
      }
    }
    while (finished < kBatch) setup.context.run_one();
  }
  if (failures > 0 ||
      setup.Call({"ZCARD", "{produce}:by-name"}).Integer() != static_cast<std::int64_t>(next)) {
    state.SkipWithError("calls failed or stored fewer items than sent");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  state.counters["server_us_per_call"] = setup.ServerMicrosPerScript();
  state.counters["server_cpu_us_per_item"] =
      (setup.ServerCPUSeconds() - cpu_before) * 1e6 / static_cast<double>(next);
  for (auto& client : clients) client->Close();
  setup.context.poll();
}
// A fixed count of calls (3200 of 100 items), since a larger catalogue costs
// Redis more per item.
BENCHMARK(BM_BatchScriptCeiling)->Arg(0)->Arg(1)->Iterations(3200)->UseRealTime();

// The catalogue's own store: InsertNew of 100 new produce items (random
// ids, item-sized JSON) from 16 coroutines, through the pool and the batch
// script as the service calls them. server_us_per_call is Redis's time per
// script run, the ceiling of one Redis: 1e6 / it batches per second.
void BM_StoreInsertBatch100(benchmark::State& state) {
  Setup setup;
  asio::io_context* contexts[] = {&setup.context};
  auto pool = std::make_shared<redis::Pool>(contexts, *redis::ParseURL(setup.server->URL()));
  pool->Start();
  while (!pool->Available()) setup.context.run_one();
  auto db = redisdb::NewRedisStore(pool);
  constexpr int kBatch = 200;
  constexpr int kItems = 100;
  std::vector<produce::ItemBatch> batches(kBatch);
  int failures = 0;
  std::uint64_t next = 0;
  while (state.KeepRunningBatch(kBatch)) {
    state.PauseTiming();
    for (auto& batch : batches) {
      batch = {};
      for (int i = 0; i < kItems; ++i) {
        const std::string code = "bench-" + std::to_string(next++);
        batch.Add(code, R"({"code":")" + code +
                            R"(","name":"Bench item","price":{"amount":199,"currency":"USD"}})");
      }
    }
    state.ResumeTiming();
    int started = 0, finished = 0;
    auto worker = [&]() -> asio::awaitable<void> {
      while (started < kBatch) {
        auto call = db->InsertNew(std::move(batches[static_cast<std::size_t>(started++)]));
        produce::BatchOutcome outcome = co_await std::move(call);
        if (!outcome.status || outcome.stored != kItems) ++failures;
        ++finished;
      }
    };
    for (int i = 0; i < 16; ++i) asio::co_spawn(setup.context, worker(), asio::detached);
    while (finished < kBatch) setup.context.run_one();
  }
  if (failures > 0) state.SkipWithError("batches failed");
  state.SetItemsProcessed(state.iterations() * kItems);
  CountServerTimePerScript(setup, state);
  pool->Close();
  setup.context.poll();
}
BENCHMARK(BM_StoreInsertBatch100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
