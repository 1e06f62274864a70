// The server's metric families: what the server core and the request
// pipeline count, registered once in a metrics registry.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/http/message.h"
#include "internal/http/server_state.h"
#include "pkg/metrics/counter.h"
#include "pkg/metrics/gauge.h"
#include "pkg/metrics/histogram.h"
#include "pkg/metrics/registry.h"

namespace catalogue::http {

// The five http_* families. The server core reports to them as its
// ServerObserver; MetricsStage counts the answers. Thread-safe, as the cells
// of pkg/metrics are.
class ServerMetrics final : public ServerObserver {
 public:
  // Registers the families in registry, which must outlive this.
  explicit ServerMetrics(metrics::Registry& registry);

  void ConnectionOpened() override { connections_.Inc(); }
  void ConnectionClosed() override { connections_.Dec(); }
  void RequestStarted() override { in_flight_.Inc(); }
  void BodyRead(std::size_t bytes) override { body_bytes_.Add(bytes); }
  void RequestEnded() override { in_flight_.Dec(); }

  // Counts one answer by method, route and status, and observes its time
  // since the end of the request's header section.
  void Answered(const Request& r, const Response& res);

 private:
  metrics::Counter& requests_;    // http_requests_total{method,route,code}
  metrics::Histogram& duration_;  // http_request_duration_seconds{route}
  metrics::Gauge& in_flight_;     // http_requests_in_flight
  metrics::Gauge& connections_;   // http_connections_open
  metrics::Counter& body_bytes_;  // http_request_body_bytes_total
};

// The method label: one of the nine methods, or "OTHER", so the label set
// stays bounded whatever clients send.
std::string_view MethodLabel(std::string_view method);

// The route label: the pattern of the route that matched without a trailing
// slash, or "unmatched".
std::string_view RouteLabel(const Request& r);

// A stage that counts each answer in m (ServerMetrics::Answered).
Stage MetricsStage(ServerMetrics& m);

}  // namespace catalogue::http
