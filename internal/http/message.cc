#include "internal/http/message.h"

namespace http {

HeaderSet::HeaderSet(std::vector<std::pair<std::string, std::string>> fields) {
  for (auto& [name, value] : fields) {
    // The code stands in for the name only when it is spelled the same, so
    // the name goes out as given.
    bhttp::field code = bhttp::string_to_field(name);
    if (code != bhttp::field::unknown && bhttp::to_string(code) != name) {
      code = bhttp::field::unknown;
    }
    serialized_ += name;
    serialized_ += ": ";
    serialized_ += value;
    serialized_ += "\r\n";
    fields_.push_back({code, std::move(name), std::move(value)});
  }
}

std::string_view Request::PathParam(std::string_view name) const {
  for (const auto& [n, v] : pathParams) {
    if (n == name) return v;
  }
  return {};
}

int Response::RecordedStatus() const {
  if (status != 0) return status;
  return body.empty() ? 0 : 200;
}

}  // namespace http
