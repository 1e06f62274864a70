// What the produce routes count, registered once in a metrics registry and
// given to the routes when they are registered.
#pragma once

#include <cstdint>

#include "pkg/metrics/counter.h"
#include "pkg/metrics/registry.h"

namespace catalogue::http {

// Thread-safe, as the cells of pkg/metrics are.
struct ProduceMetrics {
  metrics::Counter& items_added;    // produce_items_added_total
  metrics::Counter& items_refused;  // produce_items_refused_total
  // The families of the routes that change items, registered by
  // AddChangeMetrics only when those routes are served (READAPI); null
  // otherwise, so a server without them shows the families it always had.
  metrics::Counter* items_updated = nullptr;        // produce_items_updated_total
  metrics::Counter* items_deleted = nullptr;        // produce_items_deleted_total
  metrics::Counter* precondition_failed = nullptr;  // produce_precondition_failed_total
};

// Registers the families in registry, which must outlive the result.
ProduceMetrics NewProduceMetrics(metrics::Registry& registry);

// Registers the families of the change routes in registry and points m at
// them.
void AddChangeMetrics(ProduceMetrics& m, metrics::Registry& registry);

// Adds n to a family that may be absent.
inline void Count(metrics::Counter* family, std::uint64_t n = 1) {
  if (family != nullptr) family->Add(n);
}

}  // namespace catalogue::http
