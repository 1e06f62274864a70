// Readable GoogleTest output for items in failing assertions.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "internal/produce/item.h"

namespace produce {

inline void PrintTo(const Item& item, std::ostream* os) {
  *os << "{code=" << ::testing::PrintToString(item.Code)
      << " name=" << ::testing::PrintToString(item.Name);
  if (item.Price) {
    *os << " price=" << item.Price->Amount() << " "
        << ::testing::PrintToString(item.Price->Currency());
  }
  *os << "}";
}

}  // namespace produce
