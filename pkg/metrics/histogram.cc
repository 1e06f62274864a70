/*
 * Checks a histogram's bounds, lays out its cells and renders its children. The constructor
 * derives two things from the bounds: the slot layout that CellFamily needs, and the le label
 * texts, made once so that a scrape need not format them again. AppendSamples depends on the slot
 * order that Child::Observe writes: the bucket counts, with +Inf last, then the sum.
 */
#include "pkg/metrics/histogram.h"

#include <utility>

#include "pkg/check/check.h"
#include "pkg/metrics/exposition.h"

namespace catalogue::metrics {

namespace {

// The checked bounds without a trailing +Inf.
std::vector<double> Checked(std::vector<double> bounds) {
  // One trailing +Inf is dropped because the constructor adds its own; an infinity anywhere else,
  // or a second one, fails the finite check.
  if (!bounds.empty() && bounds.back() == INFINITY) bounds.pop_back();
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    CHECK(std::isfinite(bounds[i]), "metrics: histogram bounds must be finite");
    CHECK(i == 0 || bounds[i - 1] < bounds[i], "metrics: histogram bounds must increase");
  }
  return bounds;
}

// With 3 bounds, slots 0 to 3 count observations and slot 4 holds the sum as a double.
CellFamily::Layout LayoutOf(std::size_t bounds) {
  CellFamily::Layout layout;
  layout.kinds.assign(bounds + 1, CellKind::kInteger);
  layout.kinds.push_back(CellKind::kDouble);
  return layout;
}

std::vector<std::string> LabelNamesWithoutLe(std::vector<std::string> names) {
  for (const std::string& n : names) CHECK(n != "le", "metrics: le is a histogram's own label");
  return names;
}

}  // namespace

// The base is initialised before bounds_, so the layout comes from a checked copy and the argument
// is moved only afterwards.
Histogram::Histogram(CellSpace& space, std::uint32_t index, std::string name, std::string help,
                     std::vector<std::string> label_names, std::vector<double> bounds)
    : CellFamily(space, index, std::move(name), std::move(help), MetricType::kHistogram,
                 LabelNamesWithoutLe(std::move(label_names)), LayoutOf(Checked(bounds).size())),
      bounds_(Checked(std::move(bounds))) {
  for (double b : bounds_) {
    std::string le;
    AppendValue(le, b);
    le_.push_back(std::move(le));
  }
  le_.push_back("+Inf");
}

void Histogram::AppendSamples(const Totals& totals, std::string& out) const {
  const auto buckets = static_cast<std::uint32_t>(bounds_.size());
  ForEachChild([&](std::span<const std::string> values, std::uint32_t first) {
    // With bounds 0.25, 1 and 4, stored counts of 2, 1, 1 and 1 print as 2, 3, 4 and 5; the last
    // is also the count.
    std::uint64_t cumulative = 0;
    for (std::uint32_t b = 0; b <= buckets; ++b) {
      cumulative += totals.Integer(first + b);
      AppendSeries(out, "_bucket", values, le_[b]);
      AppendValue(out, cumulative);
      out += '\n';
    }
    AppendSeries(out, "_sum", values);
    AppendValue(out, totals.Double(first + buckets + 1));
    out += '\n';
    AppendSeries(out, "_count", values);
    AppendValue(out, cumulative);
    out += '\n';
  });
}

}  // namespace catalogue::metrics
