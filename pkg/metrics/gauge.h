// Gauge: a family of integer levels that go up and down, such as requests in
// flight. Each thread keeps its own signed sum of what it added; a scrape
// adds the sums, so +1 on one thread and -1 on another come out even.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "pkg/metrics/family.h"

namespace catalogue::metrics {

class Gauge : public CellFamily {
 public:
  // One child: a handle that is cheap to copy and keep. Valid while the
  // registry lives.
  class Child {
   public:
    void Inc() const { Add(1); }
    void Dec() const { Add(-1); }
    void Add(std::int64_t delta) const {
      space_->Record([this, delta](ThreadCells& cells) {
        cells.AddInteger(slot_, static_cast<std::uint64_t>(delta));
      });
    }

   private:
    friend class Gauge;
    Child(CellSpace* space, std::uint32_t slot) : space_(space), slot_(slot) {}
    CellSpace* space_;
    std::uint32_t slot_;
  };

  Gauge(CellSpace& space, std::uint32_t index, std::string name, std::string help,
        std::vector<std::string> label_names)
      : CellFamily(space, index, std::move(name), std::move(help), MetricType::kGauge,
                   std::move(label_names), {{CellKind::kInteger}}) {}

  // The child of these label values, one per label name.
  Child Labels(LabelValues values) { return {&Space(), Find(values)}; }
  Child Labels(std::initializer_list<std::string_view> values) { return {&Space(), Find(values)}; }

  // A family without labels moves directly.
  void Inc() const { Add(1); }
  void Dec() const { Add(-1); }
  void Add(std::int64_t delta) const { Child(&Space(), Unlabelled()).Add(delta); }

  void AppendSamples(const Totals& totals, std::string& out) const override;
};

}  // namespace catalogue::metrics
