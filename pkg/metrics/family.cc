/*
 * Holds a family's description and maps its label values to slots in the shared cell space. A
 * lookup goes from the calling thread's cache to the family's locked map, and the first use of a
 * set of label values allocates its slots. Nothing here removes a child, so a slot number stays
 * right once it has been cached or handed out. Rendering visits the same map and writes each
 * series name through AppendSeries.
 */
#include "pkg/metrics/family.h"

#include <utility>

#include "pkg/check/check.h"
#include "pkg/metrics/exposition.h"

namespace catalogue::metrics {

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  CHECK(false, "metrics: unknown metric type");
}

Family::Family(std::string name, std::string help, MetricType type,
               std::vector<std::string> label_names)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      label_names_(std::move(label_names)) {
  CHECK(ValidMetricName(name_), "metrics: invalid metric name");
  for (std::size_t i = 0; i < label_names_.size(); ++i) {
    CHECK(ValidLabelName(label_names_[i]), "metrics: invalid label name");
    // Compares each name with those before it, so every pair is checked once.
    for (std::size_t j = 0; j < i; ++j) {
      CHECK(label_names_[i] != label_names_[j], "metrics: repeated label name");
    }
  }
}

// Needs a label name for each value. Name "x", suffix "_bucket", one label a="b" and le "5" give
// x_bucket{a="b",le="5"} and a space; with neither labels nor le the braces are left out.
void Family::AppendSeries(std::string& out, std::string_view suffix,
                          std::span<const std::string> values, std::string_view le) const {
  out += name_;
  out += suffix;
  if (!values.empty() || !le.empty()) {
    out += '{';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      out += label_names_[i];
      out += "=\"";
      AppendLabelValue(out, values[i]);
      out += '"';
    }
    if (!le.empty()) {
      if (!values.empty()) out += ',';
      out += "le=\"";
      // Written without escaping, so the caller must pass text that needs none.
      out += le;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
}

CellFamily::CellFamily(CellSpace& space, std::uint32_t index, std::string name, std::string help,
                       MetricType type, std::vector<std::string> label_names, Layout layout)
    : Family(std::move(name), std::move(help), type, std::move(label_names)),
      space_(space),
      index_(index),
      layout_(std::move(layout)) {
  // Creates the only child straight away, so a family without labels is rendered even before
  // anything is recorded. It also lets Unlabelled() answer without a lock.
  if (LabelNames().empty()) unlabelled_ = Resolve({});
}

std::uint32_t CellFamily::Find(LabelValues values) {
  ThreadCells* cells = space_.ThisThread();
  // Without cells for this thread there is no cache, so the locked map answers every time.
  if (cells == nullptr) [[unlikely]]
    return Resolve(values);
  ThreadCells::ChildCache& cache = cells->Children();
  // The cache is shared by the thread's families, so the key holds this family's index as well as
  // the values.
  if (auto it = cache.find(ChildKeyView{index_, values}); it != cache.end()) [[likely]]
    return it->second;
  const std::uint32_t first = Resolve(values);
  // Copies the strings, since the caller's views may not outlive the call.
  cache.emplace(ChildKey{index_, std::vector<std::string>(values.begin(), values.end())}, first);
  return first;
}

std::uint32_t CellFamily::Unlabelled() const {
  CHECK(LabelNames().empty(), "metrics: a labelled family needs label values");
  return unlabelled_;
}

std::uint32_t CellFamily::Resolve(LabelValues values) {
  // A cache miss always comes through here, so a wrong number of values is never cached.
  CHECK(values.size() == LabelNames().size(), "metrics: wrong number of label values");
  // Held over both lookup and allocation, so two threads that first use the same labels get the
  // same slots.
  std::lock_guard lock(mu_);
  if (auto it = children_.find(values); it != children_.end()) return it->second;
  const std::uint32_t first = space_.Allocate(layout_.kinds);
  children_.emplace(std::vector<std::string>(values.begin(), values.end()), first);
  return first;
}

}  // namespace catalogue::metrics
