// The server process. Reads the settings and builds the loggers, assembles
// the catalogue, serves HTTP on a task of its own and waits for the first of
// a server failure (exit 1) or SIGINT/SIGTERM (graceful shutdown within 5 s:
// exit 0, or 1 when requests were still open at the deadline).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include "cmd/api/catalogue.h"
#include "cmd/api/env.h"
#include "cmd/api/lifecycle.h"
#include "internal/http/client_address.h"
#include "internal/http/http.h"
#include "pkg/errors/errors.h"
#include "pkg/logging/logging.h"

namespace api {

// Process-wide values, set once by the start-up step and only read
// afterwards.
config cfg;
std::shared_ptr<logging::Logger> logger;

namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownTimeout = 5s;

// Lifts the soft limit on open descriptors to the hard limit: every
// connection holds one. Where that is refused the soft limit stays.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The start-up step: settings, level, the levelled logger and the trusted
// proxies, which it returns. A setting that cannot be read ends the process
// with status 1.
std::shared_ptr<const http::TrustedProxies> startup() {
  auto loaded = load();
  if (!loaded) logging::Plain().Fatal(loaded.error().Message());
  cfg = std::move(*loaded);
  auto level = logging::ParseLevel(cfg.LogLevel);
  if (!level) logging::Plain().Fatal(level.error().Message());
  auto trusted = http::ParseTrustedProxies(cfg.TrustedProxies);
  if (!trusted) {
    logging::Plain().Fatal("load settings: TRUSTEDPROXIES (TrustedProxies): " +
                           trusted.error().Message());
  }
  logger = std::make_shared<logging::Logger>(*level, STDERR_FILENO);
  return std::make_shared<const http::TrustedProxies>(std::move(*trusted));
}

// Serves until a signal or a server failure; returns after a graceful
// shutdown and ends the process with status 1 on every failure.
void run(std::shared_ptr<const http::TrustedProxies> trustedProxies) {
  raiseOpenFileLimit();
  auto catalogue = assembleCatalogue();
  if (!catalogue) logger->Fatal(catalogue.error().Message());

  auto server =
      http::NewServer(cfg.APIPort, logger, cfg.Env, catalogue->service, std::move(trustedProxies));

  Wakeup wakeup;
  Queue<errors::Error> serverErrors(wakeup);
  Queue<int> osSignals(wakeup);
  // From here on SIGINT and SIGTERM only reach osSignals.
  SignalNotifier notifier(osSignals);

  std::thread serverTask([&] { serverErrors.TryPut(server->Run()); });

  auto first = WaitEither(serverErrors, osSignals);
  if (first.index() == 0) {
    logging::Plain().Fatal("error starting server: " + std::get<0>(first).Message());
  }

  logging::Plain().Println("starting server shutdown...");
  const auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  if (auto done = server->Shutdown(deadline); !done) {
    logging::Plain().Fatalf("error shutting down http server: {}", done.error().Message());
  }
  // Run has returned the server-closed error, which nobody reads.
  serverTask.join();
}

}  // namespace
}  // namespace api

int main() {
  logging::InitClock();
  // A log reader that goes away makes writes fail (and be reported) instead
  // of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  api::run(api::startup());
  return 0;
}
