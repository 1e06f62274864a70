/*
 * Renders each child of a gauge as one sample line.
 */
#include "pkg/metrics/gauge.h"

#include "pkg/metrics/exposition.h"

namespace catalogue::metrics {

void Gauge::AppendSamples(const Totals& totals, std::string& out) const {
  ForEachChild([&](std::span<const std::string> values, std::uint32_t slot) {
    AppendSeries(out, "", values);
    // Cells add modulo 2^64, so the cast reads the total of -7, +1 and +1 back as -5.
    AppendValue(out, static_cast<std::int64_t>(totals.Integer(slot)));
    out += '\n';
  });
}

}  // namespace catalogue::metrics
