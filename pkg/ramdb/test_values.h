// Helpers for the package's tests: lookup probes, which only the package
// itself makes.
#pragma once

#include <cstdint>

#include "pkg/ramdb/record.h"

namespace catalogue::ramdb {

class RecordAccess {
 public:
  // A probe record: the id alone, no texts.
  static Record probe(std::uint64_t id) { return Record(id); }
};

}  // namespace catalogue::ramdb
