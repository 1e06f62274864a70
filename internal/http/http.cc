#include "internal/http/http.h"

#include <utility>

#include "internal/http/health.h"

namespace http {

std::unique_ptr<server> NewServer(std::int64_t port, std::shared_ptr<logging::Logger> logger,
                                  std::string environment,
                                  std::shared_ptr<ProduceService> produceSvc) {
  return std::make_unique<server>(server{
      .port = port,
      .logger = std::move(logger),
      .environment = std::move(environment),
      .produceSvc = std::move(produceSvc),
      .server = std::make_unique<HTTPServer>(ServerOptions{}),
  });
}

std::shared_ptr<Router> server::configureRouter() { return std::make_shared<Router>(); }

std::shared_ptr<Router> server::buildRoutes() {
  std::shared_ptr<Router> root = configureRouter();
  root->Get("/health", handleHealth);
  root->Get("/ready", handleReadiness);
  root->Group([](Router& group) {
    // The API's versioned sub-routes are mounted here.
    (void)group;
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
