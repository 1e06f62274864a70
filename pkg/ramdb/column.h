// ColumnName: the immutable text of a column name, made once and shared by
// reference, so that the many records of one key column refer to one copy of
// its name instead of each holding its own. An empty name needs no storage.
#pragma once

#include <string_view>

#include "pkg/ramdb/ref.h"

namespace catalogue::ramdb {

class ColumnName {
 public:
  ColumnName() = default;
  explicit ColumnName(std::string_view text);

  std::string_view Text() const;

  // Whether the two refer to one copy of a name (not whether the texts are
  // equal: separately made names with one text are not the same).
  bool SameAs(const ColumnName& other) const { return rep_ == other.rep_; }

 private:
  // The count and the size, followed in the same allocation by the text.
  struct Rep {
    static void Destroy(const Rep* rep) noexcept;
    const char* text() const { return reinterpret_cast<const char*>(this + 1); }

    RefCount refs_;
    std::size_t size = 0;
  };
  Ref<Rep> rep_;
};

}  // namespace catalogue::ramdb
