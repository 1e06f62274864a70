#include "pkg/ramdb/tables.h"

#include <utility>

#include "pkg/ramdb/errors.h"

namespace ramdb {

errors::Status Table::CreateIndex(std::string column) {
  if (column.empty()) return errors::Fail(ErrInvalidIndex);
  std::lock_guard lock(mutex_);
  if (indexes_.contains(column)) return errors::Fail(ErrIndexExists);
  std::string key = column;
  indexes_.try_emplace(std::move(key), std::move(column), *this);
  return {};
}

bool Table::HasIndex(std::string_view column) {
  std::lock_guard lock(mutex_);
  return FindIndex(column) != nullptr;
}

Index* Table::FindIndex(std::string_view column) {
  auto it = indexes_.find(column);
  return it == indexes_.end() ? nullptr : &it->second;
}

}  // namespace ramdb
