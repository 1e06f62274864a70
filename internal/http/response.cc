#include "internal/http/response.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstring>

#include "internal/http/errors.h"
#include "internal/http/server_state.h"
#include "internal/http/status.h"
#include "internal/produce/store.h"
#include "pkg/check/check.h"

namespace catalogue::http {

void AppendEscapedJSON(std::string& out, std::string_view json) {
  // The three characters can only stand inside strings of JSON text, so
  // replacing them keeps the JSON valid. The text runs between them are
  // copied whole: the next place of each of the three is found with memchr
  // and found again only once the copy has passed it.
  static constexpr char kSpecial[3] = {'<', '>', '&'};
  static constexpr std::string_view kEscaped[3] = {"\\u003c", "\\u003e", "\\u0026"};
  if (json.empty()) return;
  const char* const begin = json.data();
  const char* const end = begin + json.size();
  const char* next[3];
  auto find = [end](const char* from, char c) {
    const void* at = std::memchr(from, c, static_cast<std::size_t>(end - from));
    return at == nullptr ? end : static_cast<const char*>(at);
  };
  for (int i = 0; i < 3; ++i) next[i] = find(begin, kSpecial[i]);
  out.reserve(out.size() + json.size());
  const char* at = begin;
  for (;;) {
    int first = 0;
    for (int i = 1; i < 3; ++i) {
      if (next[i] < next[first]) first = i;
    }
    out.append(at, static_cast<std::size_t>(next[first] - at));
    if (next[first] == end) return;
    out += kEscaped[first];
    at = next[first] + 1;
    next[first] = find(at, kSpecial[first]);
  }
}

bool NeedsJSONEscapes(std::string_view json) {
  // memchr over the whole text for each, rather than one pass that tests
  // each byte three times: pages are long and these characters rare.
  for (char c : {'<', '>', '&'}) {
    if (json.find(c) != std::string_view::npos) return true;
  }
  return false;
}

std::string EncodeJSON(const boost::json::value& value) {
  std::string text = boost::json::serialize(value);
  std::string out;
  out.reserve(text.size() + 1);
  AppendEscapedJSON(out, text);
  out += '\n';
  return out;
}

Response WriteSuccess(const std::optional<boost::json::value>& data, int status) {
  Response res;
  res.status = status;
  if (data) res.body = EncodeJSON(*data);
  return res;
}

errors::Result<Response> WriteError(logging::Logger& logger,
                                    const std::optional<errors::Error>& err, int status) {
  std::optional<std::string_view> text = StatusText(status);
  if (!text) return errors::Fail(ErrUnrecognizedCode);
  const errors::Error& cause = err ? *err : ErrUnknownError;
  if (logger.Admit(logging::Level::Error, logging::CauseKey(cause.Message()),
                   "request failed lines")) {
    logger.Log(logging::Level::Error, "request failed: {}", cause.Message());
  }
  boost::json::object body;
  body["message"] = *text;
  return WriteSuccess(body, status);
}

int StatusOf(errors::ErrorCode code) {
  using errors::ErrorCode;
  struct Row {
    ErrorCode code;
    int status;
  };
  static constexpr Row kStatuses[] = {
      {ErrorCode::kInvalidArgument, 400}, {ErrorCode::kUnauthenticated, 401},
      {ErrorCode::kNotFound, 404},        {ErrorCode::kFailedPrecondition, 412},
      {ErrorCode::kUnavailable, 503},     {ErrorCode::kAlreadyExists, 500},
      {ErrorCode::kInternal, 500},
  };
  for (const Row& row : kStatuses) {
    if (row.code == code) return row.status;
  }
  return 500;
}

Response WriteFailure(logging::Logger& logger, const errors::Error& err) {
  errors::Result<Response> res = WriteError(logger, err, StatusOf(err.Code()));
  CHECK(res.has_value(), "a status of the failure table without a reason phrase");
  if (errors::Is(err, produce::ErrOutcomeUnknown)) {
    boost::json::object body;
    body["message"] = "Service Unavailable";
    body["outcome"] = "unknown";
    res->body = EncodeJSON(body);
  }
  if (errors::Is(err, ErrBodyMemory))
    res->header.set(bhttp::field::retry_after, kBodyMemoryRetryAfter);
  return std::move(*res);
}

}  // namespace catalogue::http
