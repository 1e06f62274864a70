/*
 * Registers the produce counters in two steps. The first returns the two add counters as
 * references; the second fills the three pointers, which are null until then, with the addresses
 * of counters the registry hands out.
 */
#include "internal/http/produce_metrics.h"

namespace catalogue::http {

ProduceMetrics NewProduceMetrics(metrics::Registry& registry) {
  // Leaves the pointer members out, so their nullptr defaults hold.
  return ProduceMetrics{
      .items_added = registry.AddCounter("produce_items_added_total", "Items stored."),
      .items_refused = registry.AddCounter("produce_items_refused_total",
                                           "Items refused because their code is stored."),
  };
}

void AddChangeMetrics(ProduceMetrics& m, metrics::Registry& registry) {
  m.items_updated = &registry.AddCounter("produce_items_updated_total",
                                         "Stored items replaced by PUT or changed by PATCH.");
  m.items_deleted = &registry.AddCounter("produce_items_deleted_total", "Items removed by DELETE.");
  m.precondition_failed = &registry.AddCounter(
      "produce_precondition_failed_total",
      "Changes refused with 412 because the stored item was not the one expected.");
}

}  // namespace catalogue::http
