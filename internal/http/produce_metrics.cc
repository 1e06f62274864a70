#include "internal/http/produce_metrics.h"

namespace http {

ProduceMetrics NewProduceMetrics(metrics::Registry& registry) {
  return ProduceMetrics{
      .itemsAdded = registry.AddCounter("produce_items_added_total", "Items stored."),
      .itemsRefused = registry.AddCounter("produce_items_refused_total",
                                          "Items refused because their code is stored."),
  };
}

void AddChangeMetrics(ProduceMetrics& m, metrics::Registry& registry) {
  m.itemsUpdated = &registry.AddCounter("produce_items_updated_total",
                                        "Stored items replaced by PUT or changed by PATCH.");
  m.itemsDeleted = &registry.AddCounter("produce_items_deleted_total", "Items removed by DELETE.");
  m.preconditionFailed = &registry.AddCounter(
      "produce_precondition_failed_total",
      "Changes refused with 412 because the stored item was not the one expected.");
}

}  // namespace http
