// A metric family: a name, a help text, a type and fixed label names, with the
// children its label values select. Family is what the registry renders;
// CellFamily adds the children that record into per-thread cells.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/metrics/cells.h"

namespace catalogue::metrics {

enum class MetricType { kCounter, kGauge, kHistogram };

// "counter", "gauge", "histogram": the TYPE line's word.
std::string_view TypeName(MetricType type);

using LabelValues = std::span<const std::string_view>;

class Family {
 public:
  Family(std::string name, std::string help, MetricType type, std::vector<std::string> label_names);
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;
  virtual ~Family() = default;

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  MetricType Type() const { return type_; }
  const std::vector<std::string>& LabelNames() const { return label_names_; }

  // Appends the family's sample lines (HELP and TYPE are the registry's).
  virtual void AppendSamples(const Totals& totals, std::string& out) const = 0;

 protected:
  // Appends `<name><suffix>{<labels>[,le="<le>"]} ` up to the value.
  void AppendSeries(std::string& out, std::string_view suffix, std::span<const std::string> values,
                    std::string_view le = {}) const;

 private:
  std::string name_;
  std::string help_;
  MetricType type_;
  std::vector<std::string> label_names_;
};

// Orders label value lists lexicographically, owned or viewed alike.
struct LabelValuesLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](std::string_view x, std::string_view y) { return x < y; });
  }
};

// A family whose children each own consecutive slots of a CellSpace.
class CellFamily : public Family {
 public:
  // The slots of one child, in order.
  struct Layout {
    std::vector<CellKind> kinds;
  };

  CellFamily(CellSpace& space, std::uint32_t index, std::string name, std::string help,
             MetricType type, std::vector<std::string> label_names, Layout layout);

 protected:
  CellSpace& Space() const { return space_; }

  // The first slot of the child with these label values, creating it on
  // first use. Looks in the calling thread's cache first, so a thread takes
  // the family's lock once per child.
  std::uint32_t Find(LabelValues values);
  std::uint32_t Find(std::initializer_list<std::string_view> values) {
    return Find(LabelValues(values.begin(), values.size()));
  }
  // The one child of a family without labels.
  std::uint32_t Unlabelled() const;

  // Calls f(values, first_slot) for every child in label value order.
  template <class F>
  void ForEachChild(F f) const {
    std::lock_guard lock(mu_);
    for (const auto& [values, first] : children_) f(std::span<const std::string>(values), first);
  }

 private:
  std::uint32_t Resolve(LabelValues values);

  CellSpace& space_;
  const std::uint32_t index_;
  const Layout layout_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::uint32_t, LabelValuesLess> children_;  // guarded by mu_
  std::uint32_t unlabelled_ = 0;  // the child's first slot when there are no labels
};

}  // namespace catalogue::metrics
