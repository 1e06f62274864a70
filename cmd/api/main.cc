// The server process. Reads the settings and builds the loggers, assembles
// the catalogue, serves HTTP on a task of its own and waits for the first of
// a server failure (exit 1) or SIGINT/SIGTERM (graceful shutdown within 5 s:
// exit 0, or 1 when requests were still open at the deadline).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include "cmd/api/lifecycle.h"
#include "cmd/api/stored_count.h"
#include "cmd/api/version.h"

#include "internal/config/config.h"
#include "internal/feed/feed.h"
#include "internal/feed/sink.h"
#include "internal/http/http.h"
#include "internal/http/metrics_listener.h"
#include "internal/persist/durable.h"
#include "internal/produce/produce.h"
#include "internal/redisdb/follower.h"
#include "internal/redisdb/local_copy.h"
#include "internal/redisdb/redis_store.h"
#include "pkg/errors/errors.h"
#include "pkg/logging/logging.h"
#include "pkg/metrics/metrics.h"
#include "pkg/redis/pool.h"
#include "pkg/redis/url.h"

using namespace catalogue;

namespace catalogue::api {
namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownTimeout = 5s;

// Lifts the soft limit on open descriptors to the hard limit: every
// connection holds one. Where that is refused the soft limit stays.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// What STRICT=true changes, beside the compatible answer; the README holds
// the same table.
constexpr std::string_view kStrictAnswers = R"(
STRICT=true changes these answers (400s name each bad field:
{"message":"Bad Request","errors":[{"index":3,"field":"price.amount","reason":"not an integer"}]}):
  situation                         compatible (STRICT unset)         strict
  amount with fraction or exponent  201, truncated (3.46 -> 3)        400 price.amount "not an integer"
  amount above 2^53 in magnitude    201, rounded through a double     201, stored exactly
  amount beyond signed 64 bits      201, stored as the minimum        400 price.amount, out of range
  price member missing, null or     500, empty body, failure report   400 price.amount or price.currency
    of the wrong type
  currency not three ASCII letters  201, stored upper-cased           400 price.currency
  code empty, over 256 bytes or     201, stored                       400 code
    with a control character
  body null; item null              201: empty list; empty item       400 "not an array"; "not an object"
  other undecodable body            400 {"message":"Bad Request"}     400 with "errors" (up to 100)
  code already stored               500, logged at error              409 {"message":"Conflict","code":
                                                                        "...","index":7}, logged at info
  bad limit or cursor               400 {"message":"Bad Request"}     400 errors [{"field":"limit",...}]
  POST without Content-Type:        accepted                          415 {"message":
    application/json                                                    "Unsupported Media Type"}
  body over the 16 MiB cap          400 {"message":"Bad Request"}     413 {"message":"Content Too Large"}
  HEAD where GET is routed          405                               the GET answer without its body
  405 answers                       no Allow header                   Allow: the route's methods
  unknown method, path not routed   405                               404
)";

// The forms of STOREURL; the README holds the same.
constexpr std::string_view kStoreForms = R"(
STOREURL takes one of these forms (user and password percent-encoded; the
password never appears in a log line):
  redis://[[user]:password@]host[:port][/db]     port 6379, db 0 by default
  unix:///path/redis.sock[?db=N]
  redis+sentinel://[[user]:password@]host:port[,host:port...]/MASTERNAME[/db]
                                                 the primary that the sentinels
                                                 listed name MASTERNAME, followed
                                                 through failovers
STOREREPLICAS=N (with STOREURL) acknowledges a write only once N replicas
have it (WAIT, 500 ms); fewer answer 503 and the change may have happened.
READFROM=local (with STOREURL) answers reads from a copy of the catalogue in
memory, loaded at start and kept current through Redis's stream of changes;
writes still go to Redis, and each instance reads its own writes at once.
)";

std::string Usage() {
  return "usage: api [--help | --version]\n\n"
         "Serves the produce catalogue over HTTP. Settings are read from the\n"
         "environment, then from cmd/api/.env for variables not set:\n" +
         config::Describe() + std::string(kStoreForms) + std::string(kStrictAnswers);
}

// --help and --version answer and end with status 0; any other argument ends
// with status 2 and the usage on standard error. -1: no arguments, serve.
int HandleArguments(int argc, char** argv) {
  if (argc <= 1) return -1;
  const std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    (void)logging::WriteAll(STDOUT_FILENO, Usage());
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    (void)logging::WriteAll(STDOUT_FILENO, std::string("api ") + kVersion + "\n");
    return 0;
  }
  (void)logging::WriteAll(STDERR_FILENO, Usage());
  return 2;
}

// The start-up step: the settings in force. A setting that cannot be read
// ends the process with status 1.
config::Config Startup() {
  auto loaded = config::Load();
  if (!loaded) logging::Plain().Fatal(loaded.error().Message());
  return std::move(*loaded);
}

// The metrics of a server, when METRICSPORT asks for them: the families, the
// listener on its own port, and the store's count, started on a server thread
// at each scrape and waited for at most kCountWait (StoredCount).
struct Monitoring {
  static constexpr auto kCountWait = 100ms;

  metrics::Registry registry;
  http::Metrics families = http::NewMetrics(registry);
  http::MetricsListener listener;
  std::unique_ptr<StoredCount> stored;

  explicit Monitoring(bool strict) : listener(registry, {.strict = strict}) {}

  void AddStoreCount(http::Server& server, std::shared_ptr<produce::Service> svc) {
    stored = std::make_unique<StoredCount>(
        [&server, svc = std::move(svc)](StoredCount::Done done) {
          std::optional<boost::asio::any_io_executor> ex = server.server->Executor();
          if (!ex) {
            done(errors::Fail(errors::Error("the server is not serving")));
            return;
          }
          boost::asio::co_spawn(
              *ex, [svc] { return svc->Count(); },
              [done](std::exception_ptr thrown, errors::Result<std::size_t> n) {
                done(thrown ? errors::Fail(errors::Error("the count failed")) : std::move(n));
              });
        },
        kCountWait);
    registry.AddCallback("produce_items_stored", "Items in the catalogue.",
                         metrics::MetricType::kGauge, [this] { return stored->Value(); });
    registry.AddCallback("produce_items_stored_age_seconds",
                         "Seconds since produce_items_stored was counted in the store.",
                         metrics::MetricType::kGauge, [this] { return stored->Age(); });
    metrics::AddProcessMetrics(registry);
    metrics::AddBuildInfo(registry, "api_build_info", kVersion);
  }
};

// The Redis connections of STOREURL, one per server thread, connecting in
// the background: start-up does not wait for the server. Each change of
// reachability is logged once.
std::shared_ptr<redis::Pool> StartStore(const redis::URL& url, workers::Pool& workers,
                                        std::shared_ptr<logging::Logger> logger) {
  logger->Log(logging::Level::Info, "store: {}", url.Redacted());
  auto pool = std::make_shared<redis::Pool>(
      workers.Contexts(), url, redis::Options{},
      [logger](bool available, const std::string& reason) {
        if (available) {
          logger->Log(logging::Level::Info, "store available");
        } else {
          logger->Log(logging::Level::Error, "store unavailable: {}", reason);
        }
      });
  pool->Start();
  return pool;
}

// Only the catalogue's read routes search and sort.
produce::Search SearchOf(const config::Config& cfg) {
  return cfg.read_api ? produce::Search::kKept : produce::Search::kNone;
}

// The change feed of a catalogue in Redis: a connection of its own, on the
// first server thread, follows the store's stream of changes into feed,
// beginning with what the stream still holds.
std::unique_ptr<redisdb::ChangeFollower> FollowChanges(const redis::URL& url,
                                                       workers::Pool& workers,
                                                       std::shared_ptr<feed::Feed> feed) {
  auto follower = std::make_unique<redisdb::ChangeFollower>(
      *workers.Contexts()[0], url,
      // Weak: the feed goes with the server's threads' last stream, even if
      // the follower's last read is still being put away then.
      redisdb::ChangeFollower::Handler{
          .change =
              [weak = std::weak_ptr<feed::Feed>(feed)](std::uint64_t id,
                                                       const produce::Change& change) {
                if (auto f = weak.lock()) f->PublishAt(id, change);
              },
          .restart =
              [weak = std::weak_ptr<feed::Feed>(feed)](std::uint64_t last) {
                if (auto f = weak.lock()) f->Restart(last);
              }});
  follower->Start();
  return follower;
}

// READFROM=local: the catalogue in Redis copied into memory on the first
// server thread and followed there, with its lag among the metrics.
std::shared_ptr<redisdb::LocalCopy> StartLocalCopy(const config::Config& cfg,
                                                   workers::Pool& workers,
                                                   std::shared_ptr<redis::Pool> pool,
                                                   std::shared_ptr<produce::Store> writes,
                                                   Monitoring* monitoring) {
  auto copy = std::make_shared<redisdb::LocalCopy>(
      *workers.Contexts()[0], std::move(pool), *cfg.store_url, std::move(writes), SearchOf(cfg));
  copy->Start();
  if (monitoring) {
    monitoring->registry.AddCallback(
        "produce_copy_lag_events", "Changes in Redis's stream not yet in the local copy.",
        metrics::MetricType::kGauge, [copy] { return static_cast<double>(copy->Lag().events); });
    monitoring->registry.AddCallback(
        "produce_copy_lag_seconds",
        "Seconds since the local copy last held every change read from Redis's stream.",
        metrics::MetricType::kGauge, [copy] { return copy->Lag().seconds; });
  }
  return copy;
}

// The in-memory store kept by DATAFILE, replayed from its files; a file that
// cannot be read, locked or replayed ends start-up with status 1.
std::unique_ptr<persist::Durable> OpenDataFile(const config::Config& cfg, Monitoring* monitoring,
                                               std::shared_ptr<logging::Logger> logger) {
  auto opened = persist::Durable::Open(
      persist::Options{.path = cfg.data_file,
                       .sync = cfg.fsync,
                       .registry = monitoring ? &monitoring->registry : nullptr},
      std::make_shared<produce::MemoryStore>(SearchOf(cfg)), std::move(logger));
  if (!opened) logging::Plain().Fatal("error starting server: " + opened.error().Message());
  return std::move(*opened);
}

// What POST /v1/admin/snapshot calls: none without DATAFILE.
std::function<errors::Status()> SnapshotTrigger(persist::Durable* durable) {
  if (durable == nullptr) return {};
  return [durable] { return durable->Snapshot(); };
}

// Serves until a signal or a server failure; returns after a graceful
// shutdown and ends the process with status 1 on every failure.
void Serve(const config::Config& cfg, std::shared_ptr<logging::Logger> logger) {
  RaiseOpenFileLimit();
  // From here on SIGINT and SIGTERM only reach the waiter. Never destroyed,
  // so the registration lasts until the process ends: a signal during the
  // last steps of a shutdown changes nothing either.
  static StopWaiter* const stops = new StopWaiter();

  auto madeWorkers = workers::NewPool(0);
  if (!madeWorkers) {
    logging::Plain().Fatal("error starting server: worker pool: " + madeWorkers.error().Message());
  }
  std::shared_ptr<workers::Pool> workers = std::move(*madeWorkers);
  std::unique_ptr<Monitoring> monitoring;
  if (cfg.metrics_port != 0) monitoring = std::make_unique<Monitoring>(cfg.strict);
  if (monitoring && cfg.read_api) {
    http::AddChangeMetrics(monitoring->families.produce, monitoring->registry);
  }
  std::shared_ptr<redis::Pool> store;
  std::shared_ptr<produce::Service> catalogue;
  std::unique_ptr<persist::Durable> durable;
  // The change feed exists with the read routes only.
  std::shared_ptr<feed::Feed> changes;
  std::unique_ptr<feed::FeedSink> feedSink;
  if (cfg.read_api) changes = std::make_shared<feed::Feed>();
  std::unique_ptr<redisdb::ChangeFollower> follower;
  std::shared_ptr<redisdb::LocalCopy> copy;
  if (cfg.store_url) {
    store = StartStore(*cfg.store_url, *workers, logger);
    const bool local = cfg.read_from == config::Config::ReadSource::kLocal;
    // The copy follows the stream of changes that the feed's scripts append to.
    auto redisStore = redisdb::NewRedisStore(
        store, redisdb::Replication{.replicas = cfg.store_replicas}, changes != nullptr || local);
    if (local) {
      copy = StartLocalCopy(cfg, *workers, store, std::move(redisStore), monitoring.get());
      catalogue = produce::NewCatalogue(copy);
    } else {
      catalogue = produce::NewCatalogue(std::move(redisStore));
    }
    if (changes) follower = FollowChanges(*cfg.store_url, *workers, changes);
  } else {
    std::shared_ptr<produce::MemoryStore> memory;
    if (!cfg.data_file.empty()) {
      durable = OpenDataFile(cfg, monitoring.get(), logger);
      memory = durable->Store();
    } else {
      memory = std::make_shared<produce::MemoryStore>(SearchOf(cfg));
    }
    if (changes) {
      feedSink = std::make_unique<feed::FeedSink>(changes);
      memory->Attach(feedSink.get());
    }
    catalogue = produce::NewCatalogue(std::move(memory));
  }
  auto server =
      http::NewServer(cfg.api_port, logger, catalogue, cfg.trusted_proxies,
                      http::RouteOptions{.read_api = cfg.read_api,
                                         .preflight = cfg.preflight,
                                         .strict = cfg.strict,
                                         .metrics = monitoring ? &monitoring->families : nullptr,
                                         .write_tokens = cfg.write_tokens,
                                         .snapshot = SnapshotTrigger(durable.get()),
                                         .feed = changes,
                                         // Over Redis the feed follows the store.
                                         .feed_await_ahead = cfg.store_url ? 1000ms : 0ms,
                                         .web_ui = cfg.web_ui},
                      workers, static_cast<std::uint64_t>(cfg.body_memory));
  if (monitoring) {
    monitoring->AddStoreCount(*server, catalogue);
    if (auto listening = monitoring->listener.Listen(cfg.metrics_port); !listening) {
      logging::Plain().Fatal("error starting server: " + listening.error().Message());
    }
  }

  std::thread serverTask([&] {
    if (auto served = server->Run(); !served) stops->ServerStopped(served.error());
  });

  const StopWaiter::Stop first = stops->Wait();
  if (first.index() == 0) {
    logging::Plain().Fatal("error starting server: " + std::get<0>(first).Message());
  }

  logging::Plain().Println("starting server shutdown...");
  const auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  if (auto done = server->Shutdown(deadline); !done) {
    logging::Plain().Fatalf("error shutting down http server: {}", done.error().Message());
  }
  serverTask.join();
  if (monitoring) monitoring->listener.Stop();
  // Every request has been answered: nothing awaits the store any more.
  if (follower) follower->Stop();
  if (copy) copy->Stop();
  if (store) store->Close();
  durable.reset();
}

}  // namespace
}  // namespace catalogue::api

int main(int argc, char** argv) {
  if (int status = api::HandleArguments(argc, argv); status >= 0) return status;
  logging::InitClock();
  // A log reader that goes away makes writes fail (and be reported) instead
  // of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  const config::Config cfg = api::Startup();
  auto logger = std::make_shared<logging::Logger>(cfg.log_level, STDERR_FILENO);
  api::Serve(cfg, std::move(logger));
  return 0;
}
