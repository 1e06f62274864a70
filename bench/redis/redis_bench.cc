// Round trips through the Redis client against a redis-server started on a
// free port: one call at a time (latency), 64 coroutines sharing the
// connection (pipelined throughput), and the batch-insert script with 100 new
// ids per call from 16 coroutines, and the catalogue store's InsertNew of
// 100 produce items. The io_context runs on the benchmark's own thread.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "internal/redisdb/redis_store.h"
#include "internal/redisdb/scripts.h"
#include "pkg/redis/client.h"
#include "pkg/redis/pool.h"
#include "pkg/redis/redis_server_testing.h"
#include "pkg/redis/script.h"

namespace {

namespace asio = boost::asio;

// A server, a client on an io_context of this thread, connected.
struct Setup {
  Setup() : server(redis::TestServer::Start().value()) {
    client =
        std::make_unique<redis::Client>(context.get_executor(), *redis::ParseURL(server->URL()));
    client->Start();
    while (!client->Available()) context.run_one();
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

  asio::io_context context;
  std::unique_ptr<redis::TestServer> server;
  std::unique_ptr<redis::Client> client;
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
