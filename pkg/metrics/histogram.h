// Histogram: a family of observation distributions over fixed bucket bounds.
//
// A child's slots are one count per bucket, the last for observations above
// every bound (and NaN), then the sum of the observations. Buckets hold their
// own counts; the scrape makes them cumulative and takes the count from the
// "+Inf" bucket, so a scrape never shows a count that its buckets disagree with.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "pkg/metrics/family.h"

namespace catalogue::metrics {

// Upper bounds in seconds for request durations, from 100 µs to 10 s.
inline const std::vector<double> kLatencyBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                    0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                    1,      2.5,     5,      10};

class Histogram : public CellFamily {
 public:
  // One child: a handle that is cheap to copy and keep. Valid while the
  // registry lives.
  class Child {
   public:
    void Observe(double value) const {
      const std::uint32_t bucket =
          std::isnan(value)
              ? Buckets()
              : static_cast<std::uint32_t>(
                    std::lower_bound(bounds_->begin(), bounds_->end(), value) - bounds_->begin());
      space_->Record([&](ThreadCells& cells) {
        cells.AddInteger(first_ + bucket, 1);
        cells.AddDouble(first_ + Buckets() + 1, value);
      });
    }

   private:
    friend class Histogram;
    Child(CellSpace* space, std::uint32_t first, const std::vector<double>* bounds)
        : space_(space), first_(first), bounds_(bounds) {}
    std::uint32_t Buckets() const { return static_cast<std::uint32_t>(bounds_->size()); }
    CellSpace* space_;
    std::uint32_t first_;
    const std::vector<double>* bounds_;
  };

  // bounds: strictly increasing finite upper bounds; a trailing +Inf is
  // implied and may be given.
  Histogram(CellSpace& space, std::uint32_t index, std::string name, std::string help,
            std::vector<std::string> label_names, std::vector<double> bounds);

  const std::vector<double>& Bounds() const { return bounds_; }

  // The child of these label values, one per label name.
  Child Labels(LabelValues values) { return {&Space(), Find(values), &bounds_}; }
  Child Labels(std::initializer_list<std::string_view> values) {
    return {&Space(), Find(values), &bounds_};
  }

  // A family without labels observes directly.
  void Observe(double value) const { Child(&Space(), Unlabelled(), &bounds_).Observe(value); }

  void AppendSamples(const Totals& totals, std::string& out) const override;

 private:
  std::vector<double> bounds_;
  std::vector<std::string> le_;  // each bound as its le label value
};

}  // namespace catalogue::metrics
