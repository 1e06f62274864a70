// The service's metric families: what the server core, the request pipeline
// and the produce handlers count, registered once in a metrics registry.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/http/message.h"
#include "pkg/metrics/counter.h"
#include "pkg/metrics/gauge.h"
#include "pkg/metrics/histogram.h"
#include "pkg/metrics/registry.h"

namespace http {

struct Metrics {
  metrics::Counter& requests;      // http_requests_total{method,route,code}
  metrics::Histogram& duration;    // http_request_duration_seconds{route}
  metrics::Gauge& inFlight;        // http_requests_in_flight
  metrics::Gauge& connections;     // http_connections_open
  metrics::Counter& bodyBytes;     // http_request_body_bytes_total
  metrics::Counter& itemsAdded;    // produce_items_added_total
  metrics::Counter& itemsRefused;  // produce_items_refused_total
  // The families of the routes that change items, registered by
  // AddChangeMetrics only when those routes are served (READAPI); null
  // otherwise, so a server without them shows the families it always had.
  metrics::Counter* itemsUpdated = nullptr;        // produce_items_updated_total
  metrics::Counter* itemsDeleted = nullptr;        // produce_items_deleted_total
  metrics::Counter* preconditionFailed = nullptr;  // produce_precondition_failed_total
};

// Registers the families in registry, which must outlive the result.
Metrics NewMetrics(metrics::Registry& registry);

// Registers the families of the change routes in registry and points m at
// them.
void AddChangeMetrics(Metrics& m, metrics::Registry& registry);

// Adds n to a family that may be absent.
inline void Count(metrics::Counter* family, std::uint64_t n = 1) {
  if (family != nullptr) family->Add(n);
}

// The method label: one of the nine methods, or "OTHER", so the label set
// stays bounded whatever clients send.
std::string_view MethodLabel(std::string_view method);

// The route label: the pattern of the route that matched without a trailing
// slash, or "unmatched".
std::string_view RouteLabel(const Request& r);

// A stage that counts each answer by method, route and status and observes
// its time since the end of the request's header section.
Stage MetricsStage(Metrics& m);

}  // namespace http
