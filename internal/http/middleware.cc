#include "internal/http/middleware.h"

#include <memory>
#include <utility>
#include <vector>

namespace http {

std::map<std::string, std::string> fixedResponseHeaders() {
  return {
      {"Content-Type", "application/json"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "OPTIONS, GET, POST, DELETE"},
      {"Access-Control-Allow-Headers", "Origin, Content-Type, Accept"},
      {"Access-Control-Max-Age", "600"},
  };
}

namespace {

// A header to set, with its field code looked up once rather than per
// request; names the field table does not know stay unknown and are set by
// name.
struct FixedHeader {
  bhttp::field code;
  std::string name;
  std::string value;
};

void setFixed(bhttp::fields& header, const FixedHeader& h) {
  // The code only stands in for the name when its spelling is the very same,
  // so the name goes out as given.
  if (h.code != bhttp::field::unknown) {
    header.set(h.code, h.value);
  } else {
    header.set(h.name, h.value);
  }
}

}  // namespace

Stage setResponseHeaders(std::map<std::string, std::string> headers) {
  // Shared by every handler the stage makes; only read while serving.
  auto fixed = std::make_shared<std::vector<FixedHeader>>();
  for (auto& [name, value] : headers) {
    bhttp::field code = bhttp::string_to_field(name);
    if (code != bhttp::field::unknown && bhttp::to_string(code) != name) {
      code = bhttp::field::unknown;
    }
    fixed->push_back({code, name, std::move(value)});
  }
  return [fixed = std::shared_ptr<const std::vector<FixedHeader>>(std::move(fixed))](
             Handler next) -> Handler {
    return [fixed, next = std::move(next)](ResponseWriter& w, Request& r) {
      bhttp::fields& header = w.Header();
      for (const FixedHeader& h : *fixed) setFixed(header, h);
      next(w, r);
    };
  };
}

}  // namespace http
