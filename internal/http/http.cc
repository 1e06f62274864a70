/*
 * Assembles the server from its parts and runs it. Run builds the route table, hands its chain to
 * the connection server and then blocks in ListenAndServe; Shutdown ends that and flushes the
 * logs. BuildRoutes starts from the stages of ConfigureRouter, adds the probes and the produce
 * routes, then the optional ones that RouteOptions turns on, and last the OPTIONS answers, which
 * need the finished list of paths. Handlers share ownership of the service and logger, while
 * metrics are held by bare pointer and must outlive the server.
 */
#include "internal/http/http.h"

#include <unistd.h>

#include <utility>

#include "internal/http/client_address.h"
#include "internal/http/cors.h"
#include "internal/http/events.h"
#include "internal/http/health.h"
#include "internal/http/import.h"
#include "internal/http/middleware.h"
#include "internal/http/produce.h"
#include "internal/http/recovery.h"
#include "internal/http/request_id.h"
#include "internal/http/request_log.h"
#include "internal/http/strict_answers.h"
#include "internal/http/strict_produce.h"
#include "internal/http/webui.h"
#include "internal/http/write_auth.h"

namespace catalogue::http {

Metrics NewMetrics(metrics::Registry& registry) {
  // Braced initialisers run left to right, so the server's families are registered first; swapping
  // the members would change the order of a scrape.
  return Metrics{.server = ServerMetrics(registry), .produce = NewProduceMetrics(registry)};
}

std::unique_ptr<Server> NewServer(std::int64_t port, std::shared_ptr<logging::Logger> logger,
                                  std::shared_ptr<produce::Service> produce_svc,
                                  std::shared_ptr<const netaddr::Networks> trusted_proxies,
                                  RouteOptions options, std::shared_ptr<workers::Pool> workers,
                                  std::uint64_t body_memory) {
  return std::make_unique<Server>(Server{
      .port = port,
      .logger = std::move(logger),
      .produce_svc = std::move(produce_svc),
      .server = std::make_unique<HTTPServer>(ServerOptions{.body_memory = body_memory},
                                             std::move(workers)),
      .trusted_proxies = std::move(trusted_proxies),
      .options = options,
      .routes = nullptr,
  });
}

std::unique_ptr<Router> Server::ConfigureRouter() {
  auto root = std::make_unique<Router>(RouterOptions{.strict = options.strict});
  // Asked once while the router is built, not per request; the request log and recovery share the
  // result.
  const bool colour = logging::IsTerminal(STDOUT_FILENO);
  // Each stage runs inside those added before it, so the order of these calls matters. The request
  // log and the metrics stand outside recovery, and so also see the 500 it makes of a failure.
  root->Use(RequestIDStage(ProcessRequestIDs()));
  root->Use(ClientAddressStage(trusted_proxies));
  root->Use(RequestLogStage(RequestLogOutput(), colour));
  if (options.metrics != nullptr) root->Use(MetricsStage(options.metrics->server));
  // Outside recovery, so the 500 that recovery answers a failure with
  // carries the fixed headers like every other answer. The stages up to here
  // are filters, which run in one coroutine frame per request; the answer
  // recovery makes carries none of the headers ExposeHeadersStage names, so
  // that stage may stand outside recovery with them.
  root->Use(SetResponseHeaders(FixedResponseHeaders()));
  root->Use(ExposeHeadersStage());
  root->Use(RecoveryStage(logger, colour));
  return root;
}

// The lambdas are plain functions that return the real handler's awaitable. What that coroutine
// refers to is owned by the captures of the stored handler, so the router must live until its
// requests are done.
void ProduceGroup(Router& router, std::shared_ptr<produce::Service> svc,
                  std::shared_ptr<logging::Logger> logger, bool read_api, ProduceMetrics* metrics,
                  bool strict, std::shared_ptr<const feed::Feed> feed) {
  Handler add = [svc, logger, metrics](Request& r) {
    return HandleAddProduce(*svc, *logger, r, metrics);
  };
  // Replaces the plain handler altogether: the body must be JSON before the strict one sees it.
  if (strict) {
    add = strict::RequireJSONBody(
        [svc, logger, metrics](Request& r) {
          return HandleAddProduceStrict(*svc, *logger, r, metrics);
        },
        logger);
  }
  // Goes around whichever handler was chosen above, moving it into batch before add is assigned
  // anew. Being outside RequireJSONBody, it sends a streamed NDJSON body to the import without
  // meeting the JSON check, even when strict.
  if (read_api) {
    // An NDJSON body is an import, its body streamed (IsImport).
    add = [svc, logger, metrics, strict, batch = std::move(add)](Request& r) {
      if (r.body_stream != nullptr) return HandleImportProduce(*svc, *logger, r, strict, metrics);
      return batch(r);
    };
  }
  router.Post("/v1/produce", add);
  router.Post("/v1/produce/", add);
  if (!read_api) return;
  // The lambda shares ownership of the feed and passes a bare pointer, null when there is no feed.
  Handler list = [svc, logger, strict, feed](Request& r) {
    return HandleListProduce(*svc, *logger, r, strict, feed.get());
  };
  router.Get("/v1/produce", list);
  router.Get("/v1/produce/", list);
  router.Get("/v1/produce/{code}", [svc, logger, strict](Request& r) {
    return HandleGetProduce(*svc, *logger, r, strict);
  });
  router.Delete("/v1/produce/{code}", [svc, logger, strict, metrics](Request& r) {
    return HandleDeleteProduce(*svc, *logger, r, strict, metrics);
  });
  Handler put = [svc, logger, strict, metrics](Request& r) {
    return HandlePutProduce(*svc, *logger, r, strict, metrics);
  };
  // Unlike PATCH below, PUT insists on a JSON media type only when strict.
  if (strict) put = strict::RequireJSONBody(std::move(put), logger);
  router.Handle("PUT", "/v1/produce/{code}", std::move(put));
  // A merge patch names its media type: 415 for any other, whatever STRICT.
  router.Handle("PATCH", "/v1/produce/{code}",
                strict::RequireJSONBody(
                    [svc, logger, strict, metrics](Request& r) {
                      return HandlePatchProduce(*svc, *logger, r, strict, metrics);
                    },
                    logger));
}

namespace {

// Begins a snapshot; busy means one is being written, which is as good.
boost::asio::awaitable<Response> HandleSnapshot(const std::function<errors::Status()>& snapshot) {
  (void)snapshot();
  Response res;
  // 202 and not 200: the snapshot has been asked for, and may still be under way when the answer
  // goes out.
  res.status = 202;
  co_return res;
}

}  // namespace

std::unique_ptr<Router> Server::BuildRoutes() {
  std::unique_ptr<Router> root = ConfigureRouter();
  // Installed while the router has no route yet; keep it above the registrations.
  if (options.write_tokens) root->WrapRoutes(WriteTokenRule(options.write_tokens, logger));
  root->Get("/health", HandleHealth);
  root->Get("/ready", [svc = produce_svc](Request& r) { return HandleReadiness(*svc, r); });
  ProduceGroup(*root, produce_svc, logger, options.read_api,
               options.metrics != nullptr ? &options.metrics->produce : nullptr, options.strict,
               options.feed);
  if (options.read_api && options.feed) {
    const EventsOptions events{.await_ahead = options.feed_await_ahead};
    root->Get("/v1/events", [feed = options.feed, logger = logger, events](Request& r) {
      return HandleEvents(feed, logger, r, events);
    });
  }
  if (options.read_api && options.snapshot) {
    // HandleSnapshot takes the function by reference and its body runs only once awaited, so it
    // relies on the copy this route keeps.
    root->Post("/v1/admin/snapshot",
               [snapshot = options.snapshot](Request&) { return HandleSnapshot(snapshot); });
  }
  if (options.read_api) root->Get("/v1/openapi.json", HandleOpenAPIDocument);
  if (options.read_api && options.web_ui) root->Get("/", HandleCataloguePage);
  // Must stay after the other registrations: it goes through the patterns known at this point, and
  // a route added below would get no OPTIONS answer.
  if (options.preflight) {
    // Every routed path, so a browser's preflight for any route succeeds.
    const Handler preflight = PreflightHandler(
        {.read_api = options.read_api, .write_tokens = options.write_tokens != nullptr});
    for (std::string_view pattern : root->Patterns()) root->Handle("OPTIONS", pattern, preflight);
  }
  return root;
}

errors::Status Server::Run() {
  // Kept in the member because the installed handler refers to the router for as long as the
  // server runs.
  routes = BuildRoutes();
  server->SetHandler(routes->Chain());
  // Has to follow the same option as the import branch in ProduceGroup. Without read_api nothing
  // there looks at body_stream, so bodies must arrive whole.
  if (options.read_api) server->SetBodyStreaming(IsImport);
  if (options.metrics != nullptr) server->SetObserver(&options.metrics->server);
  logger->Log(logging::Level::Info, "starting server on port: {}", port);
  return server->ListenAndServe(port);
}

errors::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  // Held back until the flushes are done: they run whether or not the deadline passed, and the
  // caller still gets the shutdown's own result.
  errors::Status done = server->Shutdown(deadline);
  // The process may end at once after a failed shutdown: write out the
  // request-log lines the threads still hold.
  server->RunOnEachThread(FlushRequestLog, std::chrono::milliseconds(200));
  logger->FlushSuppressed();
  return done;
}

}  // namespace catalogue::http
