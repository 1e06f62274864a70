// A value type for the package's tests: its JSON writer emits the held text
// verbatim, its reader copies the text back; either can be made to fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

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
