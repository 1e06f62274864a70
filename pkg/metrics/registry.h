// Registry: the families of one process (or one test), in registration order,
// and their rendering in the text exposition format 0.0.4.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/metrics/cells.h"
#include "pkg/metrics/counter.h"
#include "pkg/metrics/family.h"
#include "pkg/metrics/gauge.h"
#include "pkg/metrics/histogram.h"

namespace catalogue::metrics {

// A value computed at scrape time; nullopt when it cannot be had, which
// leaves the family without a sample.
using Callback = std::function<std::optional<double>()>;

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  // Each Add makes a family and returns it; the family lives as long as the
  // registry. Names must be valid and unique (a histogram also takes its
  // _bucket, _sum and _count names); breaking that is a programming error.
  Counter& AddCounter(std::string name, std::string help,
                      std::vector<std::string> label_names = {});
  Gauge& AddGauge(std::string name, std::string help, std::vector<std::string> label_names = {});
  Histogram& AddHistogram(std::string name, std::string help, std::vector<std::string> label_names,
                          std::vector<double> bounds);
  // A counter or gauge without labels whose value the callback computes at
  // each scrape. The callback runs on the scraping thread under the
  // registry's lock: it must not call into the registry.
  void AddCallback(std::string name, std::string help, MetricType type, Callback value);

  // Every family's HELP and TYPE lines and samples; families in registration
  // order, children by label values.
  std::string Render() const;

 private:
  template <class F>
  F& Add(std::unique_ptr<F> family);
  std::uint32_t NextIndex() const { return static_cast<std::uint32_t>(families_.size()); }
  void Reserve(const Family& family);

  std::shared_ptr<CellSpace> space_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;  // guarded by mu_
  std::set<std::string, std::less<>> names_;       // sample names taken; guarded by mu_
};

}  // namespace catalogue::metrics
