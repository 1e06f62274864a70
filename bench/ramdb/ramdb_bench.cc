// Benchmarks of the in-memory database: key hashing, the record operations at
// several table sizes, batch insertion, Select of a large table, and the
// resident memory each stored record costs. Records hold 80-byte JSON texts
// under 10-byte keys.
//
// Run: taskset -c N build/bench/ramdb/bench_ramdb
//
// The trees' nodes live in huge pages of their own; the records come from
// malloc. At 10^6 records the record a Get hands back is a TLB miss as well as
// a cache miss; GLIBC_TUNABLES=glibc.malloc.hugetlb=1 puts malloc's heap in
// transparent huge pages too, which shows how much of a Get that costs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/ramdb/column.h"
#include "pkg/ramdb/ram.h"
#include "pkg/ramdb/record.h"

using namespace catalogue;

namespace {

constexpr char kColumn[] = "produce_code";
constexpr std::size_t kJsonBytes = 80;
constexpr std::size_t kBatch = 100;

// The one name every record of the benchmarks shares, as a service keeps it.
const ramdb::ColumnName& column() {
  static const ramdb::ColumnName name(kColumn);
  return name;
}

// A 10-byte key: the prefix letter and nine digits.
std::string KeyOf(char prefix, std::uint64_t n) {
  std::string key(10, '0');
  key[0] = prefix;
  for (int at = 9; at > 0 && n > 0; --at, n /= 10) key[at] = static_cast<char>('0' + n % 10);
  return key;
}

// An item's JSON text padded to exactly 80 bytes through its name.
std::string JsonOf(const std::string& key) {
  std::string head = R"({"code":")" + key + R"(","name":")";
  std::string tail = R"(","price":{"amount":1999,"currency":"USD"}})";
  return head + std::string(kJsonBytes - head.size() - tail.size(), 'n') + tail;
}

ramdb::RecordPtr RecordOf(const std::string& key) {
  return ramdb::NewRecord(key, column(), JsonOf(key));
}

// Records are added and taken away in rounds of this many, so the table
// stays within a few percent of its size.
std::size_t RoundOf(std::size_t n) { return std::min<std::size_t>(1000, n / 10); }

// A table of n records with the keys p000000000..., plus a pool of n/5
// records under other keys that the table does not hold.
struct Fixture {
  std::unique_ptr<ramdb::Database> db = ramdb::NewDatabase();
  std::shared_ptr<ramdb::Table> table;
  std::vector<ramdb::RecordPtr> stored;
  std::vector<ramdb::RecordPtr> pool;
};

// Built once per size and kept for the whole run.
Fixture& FixtureOf(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Fixture>> built;
  std::unique_ptr<Fixture>& f = built[n];
  if (f) return *f;
  f = std::make_unique<Fixture>();
  (void)f->db->CreateTable("produce", {kColumn});
  f->table = f->db->From("produce");
  for (std::size_t i = 0; i < n; ++i) {
    f->stored.push_back(RecordOf(KeyOf('p', i)));
    (void)f->table->Insert(f->stored.back());
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(n / 5, RoundOf(n)); ++i) {
    f->pool.push_back(RecordOf(KeyOf('q', i)));
  }
  return *f;
}

void BM_KeyHash(benchmark::State& state) {
  std::string key = KeyOf('p', 1234567);
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(ramdb::KeyHash(key));
  }
}

// The id of a key of state.range(0) bytes: 12 is a typical code, 55 the
// longest that SHA-256 hashes in one block, 56 and 100 take two.
void BM_KeyHashOfLength(benchmark::State& state) {
  std::string key = KeyOf('p', 1234567);
  key.resize(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(ramdb::KeyHash(key));
  }
}

void BM_NewRecord(benchmark::State& state) {
  std::string key = KeyOf('p', 1234567);
  std::string value = JsonOf(key);
  for (auto _ : state) benchmark::DoNotOptimize(ramdb::NewRecord(key, column(), value));
}

// Times `op` on one record after another from `records`; after each round of
// them `undo` puts the table back, untimed, so that it keeps its size while
// the rounds move on over other paths of the tree.
template <class Op, class Undo>
void churn(benchmark::State& state, const std::vector<ramdb::RecordPtr>& records, Op op,
           Undo undo) {
  std::size_t round = RoundOf(state.range(0));
  std::size_t first = 0;
  std::size_t next = 0;
  auto inRound = [&](std::size_t i) -> const ramdb::RecordPtr& {
    return records[(first + i) % records.size()];
  };
  std::size_t failed = 0;
  for (auto _ : state) {
    if (!op(inRound(next))) ++failed;
    if (++next == round) {
      state.PauseTiming();
      for (std::size_t i = 0; i < round; ++i) undo(inRound(i));
      first += round;
      next = 0;
      state.ResumeTiming();
    }
  }
  for (std::size_t i = 0; i < next; ++i) undo(inRound(i));
  if (failed > 0) state.SkipWithError("an operation failed");
}

// Inserts of records the table does not hold, taken in turn from the pool.
void BM_Insert(benchmark::State& state) {
  Fixture& f = FixtureOf(state.range(0));
  auto insert = [&](const ramdb::RecordPtr& r) { return f.table->Insert(r); };
  auto remove = [&](const ramdb::RecordPtr& r) { return f.table->Delete(r); };
  churn(state, f.pool, insert, remove);
}

// Gets by key, hash included, of stored keys in a scattered order. The key
// text is made in place, as a request handler has it at hand. With
// readThrough the record's key and value bytes are then copied out, as an
// answer's body is written, so the whole record is fetched and not only its
// first line.
void RunGets(benchmark::State& state, bool readThrough) {
  Fixture& f = FixtureOf(state.range(0));
  std::size_t n = f.stored.size();
  std::uint64_t i = 0;
  std::size_t failed = 0;
  std::string body;
  for (auto _ : state) {
    i = (i + 7919 * 104729) % n;
    errors::Result<ramdb::RecordPtr> got = f.table->Get(kColumn, KeyOf('p', i));
    if (!got) {
      ++failed;
      continue;
    }
    if (readThrough) {
      body.assign((*got)->Key());
      body.append((*got)->Value());
      benchmark::DoNotOptimize(body.data());
    }
    benchmark::DoNotOptimize(got);
  }
  if (failed > 0) state.SkipWithError("a Get failed");
}

void BM_Get(benchmark::State& state) { RunGets(state, false); }
// Get as a read answer uses it.
void BM_GetAndRead(benchmark::State& state) { RunGets(state, true); }

// Deletes of stored records, in key order (scattered in id order).
void BM_Delete(benchmark::State& state) {
  Fixture& f = FixtureOf(state.range(0));
  auto insert = [&](const ramdb::RecordPtr& r) { return f.table->Insert(r); };
  auto remove = [&](const ramdb::RecordPtr& r) { return f.table->Delete(r); };
  churn(state, f.stored, remove, insert);
}

// InsertBatch of 100 records the table does not hold, taken in turn from the
// pool; each batch is deleted again untimed, so the table keeps its size.
// per_record is the time of a batch divided by its records.
void BM_InsertBatch(benchmark::State& state) {
  Fixture& f = FixtureOf(state.range(0));
  std::vector<ramdb::RecordPtr> batch;
  std::size_t next = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (next + kBatch > f.pool.size()) next = 0;
    batch.assign(f.pool.begin() + next, f.pool.begin() + next + kBatch);
    state.ResumeTiming();
    ramdb::BatchOutcome outcome = f.table->InsertBatch(batch);
    state.PauseTiming();
    if (outcome.stored != kBatch) ++failed;
    for (std::size_t i = next; i < next + kBatch; ++i) (void)f.table->Delete(f.pool[i]);
    next += kBatch;
    state.ResumeTiming();
  }
  if (failed > 0) state.SkipWithError("a batch was refused");
  state.counters["per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A table grown from empty to n records by InsertBatch of 100 fresh records
// at a time, as a service that takes batches of new items fills its table.
// Each batch's records are made just before it, untimed, so they are in
// cache as a request's freshly made records are. per_record is the time of
// the insertions divided by the records.
void BM_InsertBatchGrowing(benchmark::State& state) {
  const std::size_t n = state.range(0);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.push_back(KeyOf('g', i));
  std::size_t failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<ramdb::Database> db = ramdb::NewDatabase();
    (void)db->CreateTable("produce", {kColumn});
    std::shared_ptr<ramdb::Table> table = db->From("produce");
    std::vector<ramdb::RecordPtr> batch;
    for (std::size_t at = 0; at < n; at += kBatch) {
      batch.clear();
      for (std::size_t i = at; i < std::min(n, at + kBatch); ++i)
        batch.push_back(RecordOf(keys[i]));
      state.ResumeTiming();
      ramdb::BatchOutcome outcome = table->InsertBatch(batch);
      state.PauseTiming();
      if (outcome.stored != batch.size()) ++failed;
    }
    table.reset();
    db.reset();
    state.ResumeTiming();
  }
  if (failed > 0) state.SkipWithError("a batch was refused");
  state.counters["per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Select(benchmark::State& state) {
  Fixture& f = FixtureOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(f.table->Select(kColumn));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Resident memory growth over n inserts of fresh records, divided by n:
// records, their texts and shared counts, tree nodes and allocator overhead.
void BM_MemoryPerRecord(benchmark::State& state) {
  std::size_t n = state.range(0);
  for (auto _ : state) {
    malloc_trim(0);
    std::size_t before = ResidentBytes();
    std::unique_ptr<ramdb::Database> db = ramdb::NewDatabase();
    (void)db->CreateTable("produce", {kColumn});
    std::shared_ptr<ramdb::Table> table = db->From("produce");
    for (std::size_t i = 0; i < n; ++i) {
      std::string key = KeyOf('m', i);
      (void)table->Insert(RecordOf(key));
    }
    std::size_t after = ResidentBytes();
    if (table->Select(kColumn)->size() != n) state.SkipWithError("records went missing");
    state.counters["bytes_per_record"] = static_cast<double>(after - before) / n;
  }
}

}  // namespace

// The memory measure runs first, before the fixtures fill the heap.
BENCHMARK(BM_MemoryPerRecord)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyHash);
BENCHMARK(BM_KeyHashOfLength)->Arg(12)->Arg(55)->Arg(56)->Arg(100);
BENCHMARK(BM_NewRecord);
BENCHMARK(BM_Insert)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_Get)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_GetAndRead)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_Delete)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_InsertBatch)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertBatchGrowing)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Select)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
