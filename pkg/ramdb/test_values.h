// Helpers for the package's tests. Text is a value type whose JSON writer emits the held text
// verbatim, its reader copies the text back; either can be made to fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/ramdb/record.h"

namespace ramdb::testing {

struct Text {
  std::string json;
  std::optional<errors::Error> writeError = std::nullopt;
  std::optional<errors::Error> readError = std::nullopt;
};

inline errors::Status WriteJSON(const Text& value, std::string& out) {
  if (value.writeError) return errors::Fail(*value.writeError);
  out.append(value.json);
  return {};
}

inline errors::Status ReadJSON(std::string_view json, Text& into) {
  into.json.assign(json);
  if (into.readError) return errors::Fail(*into.readError);
  return {};
}

}  // namespace ramdb::testing

namespace ramdb {

// Reads a record's private fields for the tests' checks.
class RecordAccess {
 public:
  static std::uint64_t id(const Record& r) { return r.id(); }
  static std::string_view serialized(const Record& r) { return r.serialized(); }
  static std::string_view keyColumn(const Record& r) { return r.keyColumn(); }
  static std::string_view key(const Record& r) { return r.key(); }
  static Record probe(std::uint64_t id) { return Record(id); }
};

}  // namespace ramdb
