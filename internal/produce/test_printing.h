// Readable GoogleTest output for items in failing assertions.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "internal/produce/item.h"

namespace catalogue::produce {

inline void PrintTo(const Item& item, std::ostream* os) {
  *os << "{code=" << ::testing::PrintToString(item.code)
      << " name=" << ::testing::PrintToString(item.name);
  if (item.price) {
    *os << " price=" << item.price->Amount() << " "
        << ::testing::PrintToString(item.price->Currency());
  }
  *os << "}";
}

}  // namespace catalogue::produce
