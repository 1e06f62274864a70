// Counter: a family of monotonically increasing integer counts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "pkg/metrics/family.h"

namespace catalogue::metrics {

class Counter : public CellFamily {
 public:
  // One child: a handle that is cheap to copy and keep. Valid while the
  // registry lives.
  class Child {
   public:
    void Inc() const { Add(1); }
    void Add(std::uint64_t n) const {
      space_->Record([this, n](ThreadCells& cells) { cells.AddInteger(slot_, n); });
    }

   private:
    friend class Counter;
    Child(CellSpace* space, std::uint32_t slot) : space_(space), slot_(slot) {}
    CellSpace* space_;
    std::uint32_t slot_;
  };

  Counter(CellSpace& space, std::uint32_t index, std::string name, std::string help,
          std::vector<std::string> label_names)
      : CellFamily(space, index, std::move(name), std::move(help), MetricType::kCounter,
                   std::move(label_names), {{CellKind::kInteger}}) {}

  // The child of these label values, one per label name.
  Child Labels(LabelValues values) { return {&Space(), Find(values)}; }
  Child Labels(std::initializer_list<std::string_view> values) { return {&Space(), Find(values)}; }

  // A family without labels counts directly.
  void Inc() const { Add(1); }
  void Add(std::uint64_t n) const { Child(&Space(), Unlabelled()).Add(n); }

  void AppendSamples(const Totals& totals, std::string& out) const override;
};

}  // namespace catalogue::metrics
