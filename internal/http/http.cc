#include "internal/http/http.h"

#include <unistd.h>

#include <utility>

#include "internal/http/health.h"
#include "internal/http/middleware.h"
#include "internal/http/produce.h"
#include "internal/http/recovery.h"
#include "internal/http/request_id.h"
#include "internal/http/request_log.h"

namespace http {

std::unique_ptr<server> NewServer(std::int64_t port, std::shared_ptr<logging::Logger> logger,
                                  std::string environment,
                                  std::shared_ptr<ProduceService> produceSvc,
                                  std::shared_ptr<const TrustedProxies> trustedProxies) {
  if (!trustedProxies) {
    trustedProxies =
        std::make_shared<const TrustedProxies>(*ParseTrustedProxies(kDefaultTrustedProxies));
  }
  return std::make_unique<server>(server{
      .port = port,
      .logger = std::move(logger),
      .environment = std::move(environment),
      .produceSvc = std::move(produceSvc),
      .server = std::make_unique<HTTPServer>(ServerOptions{}),
      .trustedProxies = std::move(trustedProxies),
  });
}

std::shared_ptr<Router> server::configureRouter() {
  auto root = std::make_shared<Router>();
  const bool colour = StdoutIsTerminal();
  root->Use(requestIDStage(ProcessRequestIDs()));
  root->Use(clientAddressStage(trustedProxies));
  root->Use(requestLogStage(RequestLogOutput(), colour));
  root->Use(recoveryStage(STDERR_FILENO, colour));
  root->Use(setResponseHeaders(fixedResponseHeaders()));
  return root;
}

std::shared_ptr<Router> server::buildRoutes() {
  std::shared_ptr<Router> root = configureRouter();
  root->Get("/health", handleHealth);
  root->Get("/ready", handleReadiness);
  root->Group([this](Router& group) {
    group.Route("/v1", [this](Router& v1) { produceGroup(v1, produceSvc, logger); });
  });
  return root;
}

errors::Error server::Run() {
  std::shared_ptr<Router> routes = buildRoutes();
  server->SetHandler([routes](ResponseWriter& w, Request& r) { routes->ServeHTTP(w, r); });
  logger->Log(logging::Level::Info, "starting server on port: {}", port);
  return server->ListenAndServe(port);
}

errors::Status server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return server->Shutdown(deadline);
}

}  // namespace http
