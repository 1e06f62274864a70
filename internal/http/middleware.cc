/*
 * Builds one header set from name and value pairs and gives each response a pointer to it, copying
 * no fields.
 */
#include "internal/http/middleware.h"

namespace catalogue::http {

std::vector<std::pair<std::string, std::string>> FixedResponseHeaders() {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : kFixedResponseHeaders) headers.emplace_back(name, value);
  return headers;
}

Stage SetResponseHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  // Built once, shared by every request and only read while serving.
  auto fixed = std::make_shared<const HeaderSet>(std::move(headers));
  // preset gets a raw pointer; the captured shared_ptr keeps the set alive while the filter
  // exists.
  return Filter{.before = nullptr,
                .after = [fixed](Request&, Response& res,
                                 const boost::asio::any_io_executor&) { res.preset = fixed.get(); },
                .recover = nullptr};
}

}  // namespace catalogue::http
