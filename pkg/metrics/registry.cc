/*
 * Keeps the metric families of one registry and renders them as text. Each Add method takes the
 * lock, builds the family, reserves its names and appends it, so families_ gives the output order
 * and its size gives the next index. Render takes the same lock, sums the cells once and hands
 * those totals to each family in turn. Callback families ignore the totals and compute their value
 * at that moment.
 */
#include "pkg/metrics/registry.h"

#include <utility>

#include "pkg/check/check.h"
#include "pkg/metrics/exposition.h"

namespace catalogue::metrics {

namespace {

// A family of one sample whose value a callback computes.
class CallbackFamily : public Family {
 public:
  CallbackFamily(std::string name, std::string help, MetricType type, Callback value)
      : Family(std::move(name), std::move(help), type, {}), value_(std::move(value)) {
    CHECK(type != MetricType::kHistogram, "metrics: a callback is a counter or a gauge");
    // The parameter has been moved from by now, so the check looks at the member.
    CHECK(value_ != nullptr, "metrics: a callback family needs a callback");
  }

  void AppendSamples(const Totals&, std::string& out) const override {
    const std::optional<double> v = value_();
    // Only the sample line is left out; Render has already written the HELP and TYPE lines.
    if (!v) return;
    AppendSeries(out, "", {});
    AppendValue(out, *v);
    out += '\n';
  }

 private:
  Callback value_;
};

}  // namespace

Registry::Registry() : space_(CellSpace::Make()) {}
Registry::~Registry() = default;

// Must run under mu_. The clash works both ways: a counter d_count makes a later histogram d fail,
// just as the histogram would refuse the counter. All names are checked before the first is
// inserted.
void Registry::Reserve(const Family& family) {
  std::vector<std::string> names = {family.Name()};
  if (family.Type() == MetricType::kHistogram) {
    for (const char* suffix : {"_bucket", "_sum", "_count"})
      names.push_back(family.Name() + suffix);
  }
  for (const std::string& n : names) CHECK(!names_.contains(n), "metrics: family name taken");
  names_.insert(names.begin(), names.end());
}

template <class F>
F& Registry::Add(std::unique_ptr<F> family) {
  // Reserving comes first, so a family with a taken name never enters families_. The reference
  // outlasts the move and the vector's growth, since only the pointer moves.
  Reserve(*family);
  F& added = *family;
  families_.push_back(std::move(family));
  return added;
}

Counter& Registry::AddCounter(std::string name, std::string help,
                              std::vector<std::string> label_names) {
  // The lock comes before NextIndex reads families_, so two concurrent calls cannot get the same
  // index.
  std::lock_guard lock(mu_);
  return Add(std::make_unique<Counter>(*space_, NextIndex(), std::move(name), std::move(help),
                                       std::move(label_names)));
}

Gauge& Registry::AddGauge(std::string name, std::string help,
                          std::vector<std::string> label_names) {
  std::lock_guard lock(mu_);
  return Add(std::make_unique<Gauge>(*space_, NextIndex(), std::move(name), std::move(help),
                                     std::move(label_names)));
}

Histogram& Registry::AddHistogram(std::string name, std::string help,
                                  std::vector<std::string> label_names,
                                  std::vector<double> bounds) {
  std::lock_guard lock(mu_);
  return Add(std::make_unique<Histogram>(*space_, NextIndex(), std::move(name), std::move(help),
                                         std::move(label_names), std::move(bounds)));
}

void Registry::AddCallback(std::string name, std::string help, MetricType type, Callback value) {
  std::lock_guard lock(mu_);
  // A callback family is given no cell index but still fills a place in families_, so the index of
  // the next counter, gauge or histogram skips one.
  Add(std::make_unique<CallbackFamily>(std::move(name), std::move(help), type, std::move(value)));
}

std::string Registry::Render() const {
  std::lock_guard lock(mu_);
  const Totals totals = space_->Sum();
  std::string out;
  for (const auto& family : families_) {
    out += "# HELP ";
    out += family->Name();
    out += ' ';
    AppendHelp(out, family->Help());
    out += "\n# TYPE ";
    out += family->Name();
    out += ' ';
    out += TypeName(family->Type());
    out += '\n';
    family->AppendSamples(totals, out);
  }
  return out;
}

}  // namespace catalogue::metrics
