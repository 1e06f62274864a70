// Names shared by the produce catalogue's records.
#pragma once

#include <string_view>

namespace produce {

// The key column of every produce record, and the name of the index through
// which the catalogue finds and lists them.
inline constexpr std::string_view ProduceCodeColumn = "produce_code";

}  // namespace produce
