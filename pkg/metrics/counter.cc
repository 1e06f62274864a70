/*
 * Renders a counter family as one line per child in label value order, each value read from its
 * slot's total.
 */
#include "pkg/metrics/counter.h"

#include "pkg/metrics/exposition.h"

namespace catalogue::metrics {

void Counter::AppendSamples(const Totals& totals, std::string& out) const {
  ForEachChild([&](std::span<const std::string> values, std::uint32_t slot) {
    AppendSeries(out, "", values);
    AppendValue(out, totals.Integer(slot));
    out += '\n';
  });
}

}  // namespace catalogue::metrics
