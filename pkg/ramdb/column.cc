/*
 * Puts a name's header and text into one raw allocation, which is why Destroy ends the header's
 * life and frees the block in two steps. An empty text leaves the reference null.
 */
#include "pkg/ramdb/column.h"

#include <cstring>
#include <new>

namespace catalogue::ramdb {

ColumnName::ColumnName(std::string_view text) {
  if (text.empty()) return;
  void* storage = ::operator new(sizeof(Rep) + text.size());
  Rep* rep = ::new (storage) Rep;
  rep->size = text.size();
  std::memcpy(static_cast<char*>(storage) + sizeof(Rep), text.data(), text.size());
  rep_ = Ref<Rep>::Adopt(rep);
}

std::string_view ColumnName::Text() const {
  if (!rep_) return {};
  return {rep_->text(), rep_->size};
}

void ColumnName::Rep::Destroy(const Rep* rep) noexcept {
  rep->~Rep();
  ::operator delete(const_cast<Rep*>(rep));
}

}  // namespace catalogue::ramdb
