#include "internal/persist/durable.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>
#include <vector>

#include "internal/persist/change_record.h"
#include "pkg/check/check.h"
#include "pkg/journal/errors.h"

namespace catalogue::persist {
namespace {

namespace asio = boost::asio;

constexpr auto kRetryInterval = std::chrono::seconds(1);
// A frame's length and checksum (pkg/journal/frame.h), counted with each record.
constexpr std::uint64_t kFrameOverhead = 8;

// One step's durability: the journal's done callback completes it on the
// writer thread, before or after the store's coroutine starts to wait.
class Ack final : public produce::Durability {
 public:
  void Complete(errors::Status outcome) {
    std::unique_lock lock(mu_);
    if (!waiter_) {
      result_ = std::move(outcome);
      return;
    }
    auto waiter = std::move(waiter_);
    lock.unlock();
    waiter(std::move(outcome));
  }

  asio::awaitable<errors::Status> Wait() override {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(errors::Status)>(
        [this](auto handler) { Start(std::move(handler)); }, asio::use_awaitable);
  }

 private:
  // Hands the outcome to the handler on its own executor, never inline: the
  // writer thread must not run a request's coroutine.
  template <class Handler>
  void Start(Handler handler) {
    auto ex = asio::get_associated_executor(handler);
    auto resume = [handler = std::move(handler),
                   work = asio::make_work_guard(ex)](errors::Status outcome) mutable {
      auto target = work.get_executor();
      asio::post(target, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
      work.reset();
    };
    std::unique_lock lock(mu_);
    if (result_) {
      errors::Status outcome = std::move(*result_);
      lock.unlock();
      resume(std::move(outcome));
      return;
    }
    waiter_ = std::move(resume);
  }

  std::mutex mu_;
  std::optional<errors::Status> result_;                  // guarded by mu_
  std::move_only_function<void(errors::Status)> waiter_;  // guarded by mu_
};

// Every stored item as a created-change record, read a page of the store's
// id order at a time on the snapshot thread while writes go on. Each page is
// one atomic read of the table (the table lock alone, never the store lock
// the writes take), so the snapshot is not one instant of the catalogue: an
// item changed during it may be in it as it was before or after the change.
// It is made whole by the journal: the snapshot begins after every change
// recorded before it has reached the table (the store changes the table,
// then records), and every change recorded after it goes to the journal
// file of the snapshot's generation, whose records replay as upserts and
// removals by key over the snapshot, giving each item its last state.
class PagedSource final : public journal::SnapshotSource {
 public:
  explicit PagedSource(std::shared_ptr<produce::MemoryStore> store) : store_(std::move(store)) {}

  std::optional<std::string_view> Next() override {
    if (next_ == page_.items.size()) {
      if (ended_) return std::nullopt;
      ReadPage();
      if (page_.items.empty()) return std::nullopt;
    }
    const produce::StoredItem& item = page_.items[next_++];
    record_.clear();
    AppendChangeRecord({produce::Change::Kind::kCreated, item.key, item.bytes}, record_);
    return record_;
  }

 private:
  static constexpr std::size_t kPage = 1000;

  // The page after the last one. The memory store completes List without
  // suspending, so running it on a context of this thread's own is a call.
  void ReadPage() {
    produce::PageRequest request(page_.next, kPage);
    std::optional<errors::Result<produce::Page>> read;
    asio::co_spawn(
        context_,
        [&]() -> asio::awaitable<void> { read = co_await store_->List(std::move(request)); },
        asio::detached);
    context_.run();
    context_.restart();
    CHECK(read.has_value() && read->has_value(), "the memory store lists its items");
    page_ = std::move(**read);
    next_ = 0;
    ended_ = !page_.next.has_value();
  }

  std::shared_ptr<produce::MemoryStore> store_;
  asio::io_context context_;
  produce::Page page_;
  std::size_t next_ = 0;
  bool ended_ = false;
  std::string record_;
};

errors::Error Unavailable(const errors::Error& why) {
  return errors::Wrap(produce::ErrStoreUnavailable, "store unavailable: " + why.Message());
}

}  // namespace

errors::Result<std::unique_ptr<Durable>> Durable::Open(Options options,
                                                       std::shared_ptr<produce::MemoryStore> store,
                                                       std::shared_ptr<logging::Logger> logger) {
  std::unique_ptr<Durable> durable(new Durable(store, logger));
  journal::Options journal_options{.sync = options.sync, .at_point = std::move(options.at_point)};
  metrics::Histogram* syncs = nullptr;
  if (options.registry != nullptr) {
    syncs = &options.registry->AddHistogram("journal_sync_duration_seconds",
                                            "Time in each fdatasync of the journal.", {},
                                            metrics::kLatencyBuckets);
    journal_options.on_sync = [syncs](const journal::SyncEvent& e) { syncs->Observe(e.seconds); };
  }
  auto opened = journal::Journal::Open(options.path, std::move(journal_options),
                                       [&store](std::string_view record) -> errors::Status {
                                         errors::Result<produce::Change> change =
                                             ParseChangeRecord(record);
                                         if (!change) return errors::Fail(change.error());
                                         store->Apply(*change);
                                         return {};
                                       });
  if (!opened) return errors::Fail(opened.error());
  durable->journal_ = std::move(opened->journal);
  durable->replay_ = std::move(opened->replay);
  for (const journal::TornTail& torn : durable->replay_.torn) {
    logger->Log(logging::Level::Warning,
                "journal: {}: torn last record dropped: {} bytes at offset {}", torn.file,
                torn.bytes, torn.offset);
  }
  logger->Log(logging::Level::Info, "journal: {}: {} items replayed in {:.3f}s", options.path,
              store->Size().items, durable->replay_.seconds);
  if (options.registry != nullptr) durable->AddMetrics(*options.registry);
  store->Attach(durable.get());
  durable->maintenance_ = std::thread([d = durable.get()] { d->Maintain(); });
  return durable;
}

Durable::~Durable() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (maintenance_.joinable()) maintenance_.join();
  journal_.reset();
}

errors::Status Durable::Admit() {
  if (!faulted_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mu_);
  if (!fault_) return {};
  return errors::Fail(Unavailable(*fault_));
}

std::shared_ptr<produce::Durability> Durable::Record(std::span<const produce::Change> changes,
                                                     const produce::Footprint& after) {
  std::string text;
  std::vector<std::size_t> ends;
  ends.reserve(changes.size());
  for (const produce::Change& change : changes) {
    AppendChangeRecord(change, text);
    ends.push_back(text.size());
  }
  std::vector<std::string_view> records;
  records.reserve(changes.size());
  std::size_t start = 0;
  for (std::size_t end : ends) {
    records.push_back(std::string_view(text).substr(start, end - start));
    start = end;
  }
  auto ack = std::make_shared<Ack>();
  journal_->Append(records, [this, ack](errors::Status outcome) {
    if (!outcome) Fault(outcome.error());
    ack->Complete(outcome ? outcome : errors::Fail(Unavailable(outcome.error())));
  });
  const std::uint64_t appended = appended_ += text.size() + kFrameOverhead * changes.size();
  if (appended > kSnapshotMinimum && appended / 2 > after.bytes) {
    std::lock_guard lock(mu_);
    if (!snapshot_wanted_) {
      snapshot_wanted_ = true;
      wake_.notify_all();
    }
  }
  return ack;
}

errors::Status Durable::Snapshot() {
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    epoch = epoch_;
  }
  const std::uint64_t appended = appended_.exchange(0);
  const auto started = std::chrono::steady_clock::now();
  errors::Status begun = journal_->BeginSnapshot(
      std::make_unique<PagedSource>(store_), [this, epoch, started](errors::Status done) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        if (done) {
          logger_->Log(logging::Level::Info, "journal: snapshot written in {:.3f}s", took.count());
        }
        SnapshotDone(epoch, done);
      });
  if (!begun) appended_ += appended;
  return begun;
}

void Durable::SnapshotDone(std::uint64_t epoch, const errors::Status& outcome) {
  std::lock_guard lock(mu_);
  if (!outcome) {
    if (!fault_)
      logger_->Log(logging::Level::Error, "journal: snapshot failed: {}",
                   outcome.error().Message());
    return;
  }
  if (!fault_ || epoch != epoch_ || !journal_->Trusted()) return;
  fault_.reset();
  faulted_.store(false, std::memory_order_release);
  logger_->Log(logging::Level::Info, "journal available");
}

void Durable::Fault(const errors::Error& why) {
  std::lock_guard lock(mu_);
  ++epoch_;
  if (fault_) return;
  fault_ = why;
  faulted_.store(true, std::memory_order_release);
  logger_->Log(logging::Level::Error, "journal unavailable: {}", why.Message());
  wake_.notify_all();
}

void Durable::Maintain() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, kRetryInterval, [this] { return stopping_ || snapshot_wanted_; });
    if (stopping_) break;
    if (!snapshot_wanted_ && !fault_) continue;
    snapshot_wanted_ = false;
    lock.unlock();
    (void)Snapshot();  // ErrBusy: one is being written; a fault retries next round
    lock.lock();
  }
}

void Durable::AddMetrics(metrics::Registry& registry) {
  const auto stat = [this](auto field) {
    return [this, field]() -> std::optional<double> {
      return static_cast<double>(journal_->GetStats().*field);
    };
  };
  registry.AddCallback("journal_bytes_total", "Bytes written to the journal.",
                       metrics::MetricType::kCounter, stat(&journal::Stats::bytes));
  registry.AddCallback("journal_syncs_total", "fdatasyncs of the journal.",
                       metrics::MetricType::kCounter, stat(&journal::Stats::syncs));
  registry.AddCallback("journal_synced_records_total",
                       "Records those fdatasyncs made durable (over syncs: records per sync).",
                       metrics::MetricType::kCounter, stat(&journal::Stats::synced_records));
  registry.AddCallback("journal_file_bytes", "Size of the journal file appends go to.",
                       metrics::MetricType::kGauge, stat(&journal::Stats::journal_bytes));
  registry.AddCallback("journal_snapshots_total", "Snapshots written.",
                       metrics::MetricType::kCounter, stat(&journal::Stats::snapshots));
  registry.AddCallback("journal_snapshot_duration_seconds", "Time the last snapshot took.",
                       metrics::MetricType::kGauge, stat(&journal::Stats::last_snapshot_seconds));
  registry.AddCallback("journal_snapshot_bytes", "Size of the last snapshot.",
                       metrics::MetricType::kGauge, stat(&journal::Stats::last_snapshot_bytes));
  const double replay = replay_.seconds;
  registry.AddCallback("journal_replay_duration_seconds", "Time the replay at start took.",
                       metrics::MetricType::kGauge,
                       [replay]() -> std::optional<double> { return replay; });
}

}  // namespace catalogue::persist
