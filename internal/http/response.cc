#include "internal/http/response.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "internal/http/errors.h"

namespace http {
namespace {

using StatusRow = std::pair<int, std::string_view>;

// Ordered by code for binary search.
constexpr std::array<StatusRow, 62> kStatusText{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

static_assert(std::ranges::is_sorted(kStatusText, {}, &StatusRow::first));

}  // namespace

std::optional<std::string_view> StatusText(int code) {
  auto it = std::ranges::lower_bound(kStatusText, code, {}, &StatusRow::first);
  if (it == kStatusText.end() || it->first != code) return std::nullopt;
  return it->second;
}

std::string EncodeJSON(const boost::json::value& value) {
  // The three characters can only stand inside strings of the serialized
  // text, so replacing them afterwards keeps the JSON valid.
  std::string text = boost::json::serialize(value);
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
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
  out += '\n';
  return out;
}

errors::Status writeSuccess(ResponseWriter& w, const std::optional<boost::json::value>& data,
                            int status) {
  if (status != 0) w.WriteHeader(status);
  if (data) w.Write(EncodeJSON(*data));
  return {};
}

errors::Status writeError(logging::Logger& logger, ResponseWriter& w,
                          const std::optional<errors::Error>& err, int status) {
  std::optional<std::string_view> text = StatusText(status);
  if (!text) return errors::Fail(ErrUnrecognizedCode);
  const errors::Error& cause = err ? *err : ErrUnknownError;
  logger.Log(logging::Level::Error, "request failed: {}", cause.Message());
  w.WriteHeader(status);
  boost::json::object body;
  body["message"] = *text;
  w.Write(EncodeJSON(body));
  return {};
}

}  // namespace http
