// The text a record is stored as in Redis, and the id form of the keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/ramdb/record.h"

namespace redisdb {

// An id as 16 lower-case hex digits, which sort as the ids do.
std::string IdHex(std::uint64_t id);

// The record's key column and key, length-prefixed, then its value bytes.
std::string EncodeRecord(const ramdb::Record& record);

// The record of a payload that EncodeRecord made from a record of column;
// nothing when it is not one.
std::optional<ramdb::RecordPtr> DecodeRecord(std::string_view payload,
                                             const ramdb::ColumnName& column);

}  // namespace redisdb
