#include "internal/http/response.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "internal/http/errors.h"
#include "internal/http/server_state.h"
#include "internal/http/status.h"
#include "internal/produce/store.h"
#include "pkg/check/check.h"

namespace http {

void AppendEscapedJSON(std::string& out, std::string_view json) {
  // The three characters can only stand inside strings of JSON text, so
  // replacing them keeps the JSON valid.
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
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

}  // namespace http
