// The service's HTTP API: the server record, its route table and its run and
// stop operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/feed/feed.h"
#include "internal/http/produce_metrics.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/http/server_metrics.h"
#include "internal/produce/produce.h"
#include "pkg/auth/token_set.h"
#include "pkg/errors/errors.h"
#include "pkg/logging/logging.h"
#include "pkg/metrics/registry.h"
#include "pkg/netaddr/networks.h"

namespace catalogue::http {

// The service's metric families: the server core's and the produce routes'.
struct Metrics {
  ServerMetrics server;
  ProduceMetrics produce;
};

// Registers the families in registry, which must outlive the result: the
// server's first, then the produce routes', the order a scrape lists them in.
Metrics NewMetrics(metrics::Registry& registry);

// The optional routes.
struct RouteOptions {
  bool read_api = false;       // GET and DELETE of items
  bool preflight = false;      // OPTIONS answers 204 on every routed path
  bool strict = false;         // the strict answers: strict_answers.h, RouterOptions
  Metrics* metrics = nullptr;  // what to count, or nothing
  // The tokens every write route needs (write_auth.h), or null for none.
  std::shared_ptr<const auth::TokenSet> write_tokens;
  // With read_api: POST /v1/admin/snapshot calls it and answers 202, empty
  // body (a snapshot is begun, or one is being written). None: no route.
  std::function<errors::Status()> snapshot{};
  // With read_api: the change feed that GET /v1/events streams, and whose
  // newest id list answers carry in X-Last-Event-ID. None: neither.
  std::shared_ptr<feed::Feed> feed{};
  // How its streams take an id the feed has not reached (EventsOptions).
  std::chrono::milliseconds feed_await_ahead{0};
  // With read_api: GET / serves the catalogue page (webui.h).
  bool web_ui = false;
};

struct Server {
  std::int64_t port;
  std::shared_ptr<logging::Logger> logger;  // the process-wide levelled logger
  std::shared_ptr<produce::Service> produce_svc;
  std::unique_ptr<HTTPServer> server;  // the listener and connections; no handler until Run
  // Peers whose forwarding headers the client-address stage honours.
  std::shared_ptr<const netaddr::Networks> trusted_proxies;
  RouteOptions options;
  std::unique_ptr<Router> routes;  // built by Run; the server's handler refers to it

  // Builds and installs the route table, logs "starting server on port: N"
  // at info, then listens on ":port" and serves until Shutdown, after which
  // it succeeds. Fails at once with the listen error (logged after the start
  // line) when the port cannot be bound, or with the accept error when
  // serving stops by itself.
  errors::Status Run();

  // Closes the listener (Run returns), closes idle connections and waits for
  // the requests in progress, then writes the logger's pending summaries of
  // suppressed lines. ErrDeadlineExceeded when deadline passes first.
  errors::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // The route table: the root router from ConfigureRouter with the probes
  // and the produce routes (with read_api also the API description, with
  // web_ui the page), every write route behind the write token when
  // options.write_tokens is set.
  std::unique_ptr<Router> BuildRoutes();

  // A new root router with the request pipeline's stages and no route.
  std::unique_ptr<Router> ConfigureRouter();
};

// A server for port with the default timeouts, on workers' threads when
// given (else on threads of its own), holding at most body_memory bytes of
// request bodies at once (ServerOptions::body_memory; 0: no bound). Touches
// no network; cannot fail (the port is checked when Run listens).
std::unique_ptr<Server> NewServer(std::int64_t port, std::shared_ptr<logging::Logger> logger,
                                  std::shared_ptr<produce::Service> produce_svc,
                                  std::shared_ptr<const netaddr::Networks> trusted_proxies,
                                  RouteOptions options = {},
                                  std::shared_ptr<workers::Pool> workers = nullptr,
                                  std::uint64_t body_memory = 0);

// Registers the produce routes on router: POST "/v1/produce" and
// "/v1/produce/" to HandleAddProduce; with read_api also the list, GET and
// DELETE of one item, and a POST whose body is streamed (Run streams the
// bodies IsImport picks) goes to HandleImportProduce. With strict, POST goes
// to HandleAddProduceStrict behind RequireJSONBody and the read routes give
// their strict answers.
// With feed (and read_api), list answers carry X-Last-Event-ID.
void ProduceGroup(Router& router, std::shared_ptr<produce::Service> svc,
                  std::shared_ptr<logging::Logger> logger, bool read_api = false,
                  ProduceMetrics* metrics = nullptr, bool strict = false,
                  std::shared_ptr<const feed::Feed> feed = nullptr);

}  // namespace catalogue::http
