#include "internal/http/middleware.h"

#include <memory>
#include <utility>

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

Stage setResponseHeaders(std::map<std::string, std::string> headers) {
  // Shared by every handler the stage makes; only read while serving.
  auto fixed = std::make_shared<const std::map<std::string, std::string>>(std::move(headers));
  return [fixed](Handler next) -> Handler {
    return [fixed, next = std::move(next)](ResponseWriter& w, Request& r) {
      bhttp::fields& header = w.Header();
      for (const auto& [name, value] : *fixed) header.set(name, value);
      next(w, r);
    };
  };
}

}  // namespace http
