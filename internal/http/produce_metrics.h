// What the produce routes count, registered once in a metrics registry and
// given to the routes when they are registered.
#pragma once

#include "pkg/metrics/counter.h"
#include "pkg/metrics/registry.h"

namespace http {

// Thread-safe, as the cells of pkg/metrics are.
struct ProduceMetrics {
  metrics::Counter& itemsAdded;    // produce_items_added_total
  metrics::Counter& itemsRefused;  // produce_items_refused_total
};

// Registers the families in registry, which must outlive the result.
ProduceMetrics NewProduceMetrics(metrics::Registry& registry);

}  // namespace http
