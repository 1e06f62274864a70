#include "internal/http/produce_metrics.h"

namespace http {

ProduceMetrics NewProduceMetrics(metrics::Registry& registry) {
  return ProduceMetrics{
      .itemsAdded = registry.AddCounter("produce_items_added_total", "Items stored."),
      .itemsRefused = registry.AddCounter("produce_items_refused_total",
                                          "Items refused because their code is stored."),
  };
}

}  // namespace http
