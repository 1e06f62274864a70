// The metrics listener: a registry's rendering for Prometheus on a port of
// its own, served by the server core with a route table of its own.
//
//   GET /metrics        200, the text exposition format 0.0.4
//   other methods       405 with "Allow: GET"
//   any other path      404 "404 page not found\n"
//
// Its requests pass no pipeline stage: they are neither logged nor counted.
// A scraper cannot hold it: each request must arrive whole within the read
// timeout, and a connection waiting for its next request closes after it;
// the answer must be written within it too. The server's own refusals are
// 431 "header too large\n" past the header limit (the request line
// included), 400 "bad request\n" for what does not parse, and a body past
// its limit is 413 "body too large\n"; the connection closes after each.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "internal/http/router.h"
#include "internal/http/server.h"
#include "pkg/errors/errors.h"
#include "pkg/metrics/registry.h"

namespace catalogue::http {

inline const errors::Error ErrMetricsListening{"metrics: the exporter is already listening"};

struct MetricsListenerOptions {
  std::chrono::milliseconds read_timeout{10'000};  // per request, and for writing its answer
  std::uint32_t header_limit = 8 * 1024;           // bytes of request line and headers
  std::uint64_t body_limit = 1024;                 // bytes of request body
  // STRICT=true: HEAD /metrics is answered as GET is (without the body) and
  // a 405 lists "GET, HEAD".
  bool strict = false;
};

// The route table of the listener: GET /metrics renders registry, which
// must outlive it.
std::unique_ptr<Router> MetricsRoutes(const metrics::Registry& registry, bool strict = false);

// The server options of the listener: its timeouts and limits, its
// refusals, and one thread of its own, so that a scrape never waits for the
// service's threads to be free (a callback of the registry may ask them).
ServerOptions MetricsServerOptions(const MetricsListenerOptions& options);

// Listen, Port and Stop are called from one thread at a time.
class MetricsListener {
 public:
  // The registry must outlive the listener.
  explicit MetricsListener(const metrics::Registry& registry, MetricsListenerOptions options = {});
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;
  ~MetricsListener();  // stops

  // Binds the port on all interfaces (IPv6 with IPv4 peers, or IPv4 alone
  // where there is no IPv6) and serves on threads of its own. Port 0 takes a
  // free port; Port() tells which. A port that cannot be bound is the
  // returned error, e.g. "listen tcp :9100: bind: address already in use";
  // ErrMetricsListening while it listens.
  errors::Status Listen(std::int64_t port);

  // The bound port; 0 when not listening.
  int Port() const { return server_ ? server_->Port() : 0; }

  // Closes the listener and every connection at once, and joins the
  // threads. The listener may listen again afterwards.
  void Stop();

 private:
  const metrics::Registry& registry_;
  const MetricsListenerOptions options_;
  std::unique_ptr<Router> routes_;
  std::unique_ptr<HTTPServer> server_;
  std::thread serving_;
};

}  // namespace catalogue::http
