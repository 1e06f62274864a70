// Benchmarks of the journal: appends per second with group commit at 1, 8
// and 64 appending threads in each sync mode, how many records share one
// fdatasync, replay of 10^6 records of 100 bytes, and CRC32C throughput.
//
// Run: build/bench/journal/bench_journal
// The files go to JOURNAL_BENCH_DIR (default /tmp): the figures are the
// disk's, so name it (df, lsblk, findmnt -T DIR) beside them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/check/check.h"
#include "pkg/journal/crc32c.h"
#include "pkg/journal/journal.h"

using namespace catalogue;

namespace {

std::string BenchDir() {
  const char* dir = std::getenv("JOURNAL_BENCH_DIR");
  std::string pattern = std::string(dir != nullptr ? dir : "/tmp") + "/bench-journal-XXXXXX";
  CHECK(::mkdtemp(pattern.data()) != nullptr, "mkdtemp in JOURNAL_BENCH_DIR");
  return pattern;
}

struct Opened {
  std::string dir;
  std::unique_ptr<journal::Journal> journal;
  journal::Stats start;
};
Opened* shared = nullptr;

journal::SyncMode ModeOf(const benchmark::State& state) {
  return static_cast<journal::SyncMode>(state.range(0));
}

void OpenShared(const benchmark::State& state) {
  shared = new Opened{BenchDir(), nullptr, {}};
  journal::Options options;
  options.sync = ModeOf(state);
  auto opened = journal::Journal::Open(shared->dir + "/produce", options,
                                       [](std::string_view) -> errors::Status { return {}; });
  CHECK(opened.has_value(), "open the benchmark journal");
  shared->journal = std::move(opened->journal);
  shared->start = shared->journal->GetStats();
}

void CloseShared(const benchmark::State&) {
  shared->journal.reset();
  std::filesystem::remove_all(shared->dir);
  delete shared;
  shared = nullptr;
}

// Each thread appends one record of 100 bytes at a time and waits for it.
void BM_Append(benchmark::State& state) {
  const std::string record(100, 'r');
  const std::string_view batch[] = {record};
  for (auto _ : state) {
    if (!journal::AppendAndWait(*shared->journal, batch)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const journal::Stats now = shared->journal->GetStats();
    const auto syncs = static_cast<double>(now.syncs - shared->start.syncs);
    const auto synced = static_cast<double>(now.synced_records - shared->start.synced_records);
    state.counters["records_per_sync"] = syncs > 0 ? synced / syncs : 0;
    state.counters["sync_ms"] =
        syncs > 0 ? 1e3 * (now.sync_seconds - shared->start.sync_seconds) / syncs : 0;
  }
}
BENCHMARK(BM_Append)
    ->ArgName("mode")  // 0 always, 1 everysec, 2 off
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Setup(OpenShared)
    ->Teardown(CloseShared)
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime()
    ->MinTime(2);

// Open of a journal of 10^6 records of 100 bytes, the file in the page cache.
void BM_Replay(benchmark::State& state) {
  const std::string dir = BenchDir();
  const std::string path = dir + "/produce";
  const auto records = static_cast<int>(state.range(0));
  {
    journal::Options options;
    options.sync = journal::SyncMode::kOff;
    auto opened = journal::Journal::Open(path, options,
                                         [](std::string_view) -> errors::Status { return {}; });
    CHECK(opened.has_value());
    std::string record(100, 'x');
    for (int i = 0; i < records; ++i) {
      std::snprintf(record.data(), record.size(), "%09d", i);
      const std::string_view batch[] = {record};
      opened->journal->Append(batch, [](errors::Status st) { CHECK(st.has_value()); });
    }
  }
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t seen = 0;
    auto opened = journal::Journal::Open(path, {}, [&seen](std::string_view r) -> errors::Status {
      seen += r.size();
      return {};
    });
    CHECK(opened.has_value() &&
          opened->replay.journal_records == static_cast<std::uint64_t>(records));
    benchmark::DoNotOptimize(seen);
    bytes += seen;
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Replay)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_Crc32c(benchmark::State& state, std::uint32_t (*extend)(std::uint32_t, std::string_view)) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'c');
  std::uint32_t crc = 0;
  for (auto _ : state) {
    crc = extend(crc, data);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_Crc32c, portable, journal::crc32c::ExtendPortable)->Arg(100)->Arg(4096);
BENCHMARK_CAPTURE(BM_Crc32c, chosen, journal::crc32c::Extend)->Arg(100)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
