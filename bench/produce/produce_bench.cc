// Benchmarks of the produce catalogue: decoding a request body of 100 items
// (into items, and into the batch the server stores), writing items as JSON,
// Add of a 100-item batch into a table that already holds a million items,
// the whole item path of a posted body (decoding and storing), and finding
// items among a million: a q search's whole chain and a page in name order.
//
// Run: build/bench/produce/bench_produce
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/produce/casemap.h"
#include "internal/produce/decode.h"
#include "internal/produce/item_json.h"
#include "internal/produce/produce.h"

using namespace catalogue;

namespace {

constexpr int kBatch = 100;
constexpr std::int64_t kStored = 1'000'000;

// A 12-character code: a letter and eleven digits of n.
std::string CodeOf(std::uint64_t n) {
  std::string code(12, '0');
  code[0] = 'A';
  for (std::size_t at = 11; at > 0 && n > 0; --at, n /= 10)
    code[at] = static_cast<char>('0' + n % 10);
  return code;
}

// An item as a client would post it; n makes the code unique.
produce::Item SampleItem(std::uint64_t n) {
  std::string name = "Produce item number ";
  name.append(std::to_string(n % 1000));
  return produce::Item{CodeOf(n), std::move(name),
                       produce::MoneyValue(static_cast<std::int64_t>(100 + n % 9900), "usd")};
}

std::vector<produce::Item> batch(std::uint64_t first) {
  std::vector<produce::Item> items;
  for (std::uint64_t n = first; n < first + kBatch; ++n) items.push_back(SampleItem(n));
  return items;
}

std::string body(const std::vector<produce::Item>& items) {
  std::string out = "[";
  for (const produce::Item& i : items) {
    if (out.size() > 1) out.append(",\n  ");
    produce::AppendJSON(i, out);
  }
  out.push_back(']');
  return out;
}

void BM_DecodeItems(benchmark::State& state) {
  const std::string text = body(batch(0));
  for (auto _ : state) {
    errors::Result<std::vector<produce::Item>> items = produce::DecodeItems(text);
    if (!items || items->size() != kBatch) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["body_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeItems);

// The same body under STRICT: exact amounts and every item checked.
void BM_DecodeItemsStrict(benchmark::State& state) {
  const std::string text = body(batch(0));
  for (auto _ : state) {
    produce::StrictItems items = produce::DecodeItemsStrict(text);
    if (!items || items->size() != kBatch) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["body_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeItemsStrict);

// A body as the load benchmark posts it: codes of 16 characters, past the
// room of a short string.
std::string PostedBody(std::uint64_t first) {
  std::string out = "[";
  for (std::uint64_t n = first; n < first + kBatch; ++n) {
    if (out.size() > 1) out.push_back(',');
    out.append(R"({"code":"m12345-1-)").append(std::to_string(n));
    out.append(R"(","name":"Bench item","price":{"amount":199,"currency":"usd"}})");
  }
  out.push_back(']');
  return out;
}

// The server's decoding of a POST body: the items' keys and stored texts.
void BM_DecodeBatch(benchmark::State& state) {
  const std::string text = PostedBody(1'000'000);
  for (auto _ : state) {
    errors::Result<produce::ItemBatch> batch = produce::DecodeBatch(text);
    if (!batch || batch->Size() != kBatch) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DecodeBatch);

void BM_WriteItems(benchmark::State& state) {
  const std::vector<produce::Item> items = batch(0);
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const produce::Item& i : items) produce::AppendJSON(i, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_WriteItems);

// Runs a coroutine to its end on an io_context of its own.
template <class Body>
void RunCoroutine(Body body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run();
}

// A catalogue table filled with `stored` items.
struct Catalogue {
  explicit Catalogue(std::uint64_t stored) {
    RunCoroutine([&]() -> boost::asio::awaitable<void> {
      for (std::uint64_t n = 0; n < stored; n += kBatch) (void)co_await svc->Add(batch(n));
    });
  }
  std::shared_ptr<produce::Service> svc = produce::NewCatalogue();
};

// Add of 100 new items into a table of state.range(0) items, awaited from a
// coroutine as a handler awaits it. Each batch is taken out again untimed, so
// the table keeps its size.
void BM_AddBatch(benchmark::State& state) {
  const auto stored = static_cast<std::uint64_t>(state.range(0));
  Catalogue catalogue(stored);
  std::uint64_t next = stored;
  RunCoroutine([&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<produce::Item> items = batch(next);
      next += kBatch;
      state.ResumeTiming();
      produce::BatchOutcome added = co_await catalogue.svc->Add(items);
      if (!added.status) state.SkipWithError("Add failed");
      state.PauseTiming();
      for (const produce::Item& i : items) (void)co_await catalogue.svc->Remove(i.code);
      state.ResumeTiming();
    }
  });
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AddBatch)->Arg(0)->Arg(kStored)->Unit(benchmark::kMicrosecond);

// The item path of a POST of 100 new items into a table of state.range(0)
// items: the body decoded into a batch and the batch stored, as the handler
// does. Each batch is taken out again untimed, so the table keeps its size.
void BM_PostedBatch(benchmark::State& state) {
  const auto stored = static_cast<std::uint64_t>(state.range(0));
  Catalogue catalogue(stored);
  std::uint64_t next = 1'000'000;  // codes of 16 characters, as PostedBody says
  RunCoroutine([&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      state.PauseTiming();
      const std::string text = PostedBody(next);
      next += kBatch;
      state.ResumeTiming();
      errors::Result<produce::ItemBatch> batch = produce::DecodeBatch(text);
      if (!batch) state.SkipWithError("decoding failed");
      produce::BatchOutcome added = co_await catalogue.svc->Add(std::move(*batch));
      if (!added.status || added.stored != kBatch) state.SkipWithError("Add failed");
      state.PauseTiming();
      for (std::uint64_t n = next - kBatch; n < next; ++n) {
        (void)co_await catalogue.svc->Remove("m12345-1-" + std::to_string(n));
      }
      state.ResumeTiming();
    }
  });
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostedBatch)->Arg(0)->Arg(kStored)->Unit(benchmark::kMicrosecond);

// A whole Link chain of a q search that matches one item of 10^6: pages of
// 1000 with the default scan budget, as GET /v1/produce?q=... walks them,
// from the first page until no next one is named. The aim: under 150 ms on
// one CPU. Items per second counts the items examined.
void BM_SearchChainOneMatch(benchmark::State& state) {
  Catalogue catalogue(kStored);
  const std::string rare = produce::FoldCase(CodeOf(kStored / 2));
  std::size_t pages = 0;
  std::size_t found = 0;
  RunCoroutine([&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      produce::PageRequest request(std::nullopt, 1000);
      request.filter.q = rare;
      for (;;) {
        errors::Result<produce::Page> page = co_await catalogue.svc->List(request);
        if (!page) {
          state.SkipWithError("List failed");
          break;
        }
        ++pages;
        found += page->items.size();
        if (!page->next) break;
        request.after = page->next;
      }
    }
  });
  if (found != static_cast<std::size_t>(state.iterations())) state.SkipWithError("not one match");
  state.counters["pages"] = benchmark::Counter(static_cast<double>(pages) / state.iterations());
  state.SetItemsProcessed(state.iterations() * kStored);
}
BENCHMARK(BM_SearchChainOneMatch)->Unit(benchmark::kMillisecond);

// A sorted page of 1000 by name, from the start of the order.
void BM_SortedPage(benchmark::State& state) {
  Catalogue catalogue(kStored);
  RunCoroutine([&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      produce::PageRequest request(std::nullopt, 1000);
      request.order = produce::Order::kName;
      errors::Result<produce::Page> page = co_await catalogue.svc->List(request);
      if (!page || page->items.size() != 1000) state.SkipWithError("List failed");
    }
  });
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SortedPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
