// Exporter: a small HTTP/1.1 listener of its own, on its own thread, that
// answers GET /metrics with a registry's rendering.
//
//   GET /metrics        200, the text exposition format 0.0.4
//   other methods       405 with "Allow: GET"
//   any other path      404 "404 page not found\n"
//
// A scraper cannot hold it: every request must arrive whole within the read
// timeout, with headers and body within their limits (431 and 413 past them,
// 400 for what does not parse; the connection closes after each of these).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "pkg/errors/errors.h"
#include "pkg/metrics/registry.h"

namespace metrics {

inline const errors::Error ErrAlreadyListening{"metrics: the exporter is already listening"};

struct ExporterOptions {
  std::chrono::milliseconds read_timeout{10'000};  // per request, and for writing its answer
  std::uint32_t header_limit = 8 * 1024;           // bytes of request line and headers
  std::uint64_t body_limit = 1024;                 // bytes of request body
};

class Exporter {
 public:
  // The registry must outlive the exporter.
  explicit Exporter(const Registry& registry, ExporterOptions options = {});
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;
  ~Exporter();  // stops

  // Binds the port on all interfaces (IPv6 with IPv4 peers, or IPv4 alone
  // where there is no IPv6) and serves on a thread of its own. Port 0 takes
  // a free port; Port() tells which. A port that cannot be bound is the
  // returned error, e.g. "listen tcp :9100: bind: address already in use".
  errors::Status Listen(std::int64_t port);

  // The bound port; 0 when not listening.
  std::uint16_t Port() const { return port_; }

  // Closes the listener and every connection, and joins the thread. The
  // exporter may listen again afterwards.
  void Stop();

 private:
  struct Server;

  const Registry& registry_;
  const ExporterOptions options_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace metrics
