// The fixed-header stage: the JSON content type and the cross-origin headers
// on every response.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/message.h"

namespace catalogue::http {

// The five fixed response headers, in the order they go out: "Content-Type"
// "application/json" and the four "Access-Control-*" headers. The one table
// of them: the tests compare what goes out with it.
inline constexpr std::pair<std::string_view, std::string_view> kFixedResponseHeaders[] = {
    {"Content-Type", "application/json"},
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "OPTIONS, GET, POST, DELETE"},
    {"Access-Control-Allow-Headers", "Origin, Content-Type, Accept"},
    {"Access-Control-Max-Age", "600"},
};

// kFixedResponseHeaders as SetResponseHeaders takes them.
std::vector<std::pair<std::string, std::string>> FixedResponseHeaders();

// A stage that owns the headers and puts them on every answer next returns
// (Response::preset): each goes out with its one value unless the answer sets
// a field of that name itself (so the router or a handler may still replace
// one). Placed outside the recovery stage, it puts them on the answer that
// recovery makes after a failure too. A filter: it waits for nothing.
Stage SetResponseHeaders(std::vector<std::pair<std::string, std::string>> headers);

}  // namespace catalogue::http
