/*
 * Builds the strict error answers and the Content-Type gate that stands in front of a route
 * handler. The answer builders start from the object Message makes, add their own keys and pass it
 * to Answer with a status and a cause. Answer sends the cause to the log and the object to the
 * client, so the cause text is not part of the body. RequireJSONBody runs before the wrapped
 * handler and either hands the request on or returns the 415 through Ready.
 */
#include "internal/http/strict_answers.h"

#include <boost/beast/core/string.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <utility>

#include "internal/http/response.h"
#include "internal/http/status.h"
#include "pkg/check/check.h"

namespace catalogue::http::strict {

namespace {

namespace json = boost::json;

inline const errors::Error ErrNotJSON{"content type is not application/json"};

// Logs first, then lets WriteSuccess write the body; despite its name, it is given the error
// status here.
Response Answer(logging::Logger& logger, const errors::Error& cause, int status,
                json::object body) {
  logger.Log(logging::Level::Info, "request failed: {}", cause.Message());
  return WriteSuccess(json::value(std::move(body)), status);
}

json::object Message(std::string_view message) {
  json::object body;
  body["message"] = message;
  return body;
}

// "json: item 3: price.amount: not an integer", and how many more follow.
errors::Error DecodingCause(std::span<const produce::FieldError> problems) {
  // With three problems, the first at index 3, the text ends in " (and 2 more)". An empty field
  // drops its part, as in "json: item 2: not an object". The index is tested for presence, not
  // value, so item 0 is named too.
  const produce::FieldError& first = problems.front();
  std::string text = "json: ";
  if (first.index) text += "item " + std::to_string(*first.index) + ": ";
  if (!first.field.empty()) text += first.field + ": ";
  text += first.reason;
  if (problems.size() > 1) text += " (and " + std::to_string(problems.size() - 1) + " more)";
  return errors::Error(std::move(text));
}

// Takes res by value so that it lives in the coroutine frame: the awaitable runs after the caller
// has returned.
boost::asio::awaitable<Response> Ready(Response res) { co_return res; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Response BadRequest(logging::Logger& logger, std::span<const produce::FieldError> problems) {
  // DecodingCause reads front(), which is undefined on an empty span.
  CHECK(!problems.empty(), "a 400 names at least one problem");
  json::array list;
  list.reserve(problems.size());
  for (const produce::FieldError& p : problems) {
    json::object entry;
    if (p.index) entry["index"] = *p.index;
    entry["field"] = p.field;
    entry["reason"] = p.reason;
    list.push_back(std::move(entry));
  }
  json::object body = Message("Bad Request");
  body["errors"] = std::move(list);
  return Answer(logger, DecodingCause(problems), 400, std::move(body));
}

Response BadField(logging::Logger& logger, const errors::Error& cause, std::string_view field,
                  std::string_view reason) {
  json::object entry;
  entry["field"] = field;
  entry["reason"] = reason;
  json::object body = Message("Bad Request");
  body["errors"] = json::array{std::move(entry)};
  return Answer(logger, cause, 400, std::move(body));
}

Response Conflict(logging::Logger& logger, const errors::Error& cause, std::string_view code,
                  std::size_t index) {
  json::object body = Message("Conflict");
  body["code"] = code;
  body["index"] = index;
  return Answer(logger, cause, 409, std::move(body));
}

Response ContentTooLarge(logging::Logger& logger, const errors::Error& cause) {
  return Answer(logger, cause, 413, Message("Content Too Large"));
}

Response UnsupportedMediaType(logging::Logger& logger) {
  return Answer(logger, ErrNotJSON, 415, Message("Unsupported Media Type"));
}

Response ClientFailure(logging::Logger& logger, const errors::Error& cause, int status) {
  std::optional<std::string_view> phrase = StatusText(status);
  // StatusText gives nothing for a code outside the table, and *phrase would then be undefined.
  CHECK(phrase.has_value(), "a client failure's status is in the status-text table");
  return Answer(logger, cause, status, Message(*phrase));
}

bool IsJSONMediaType(std::string_view value, bool merge_patch) {
  // Without a ';' find gives npos and substr keeps the whole value. " application/json ;
  // charset=utf-8" is cut to " application/json " and then trimmed.
  const std::string_view type = TrimSpace(value.substr(0, value.find(';')));
  return boost::beast::iequals(type, "application/json") ||
         (merge_patch && boost::beast::iequals(type, "application/merge-patch+json"));
}

Handler RequireJSONBody(Handler next, std::shared_ptr<logging::Logger> logger) {
  return [next = std::move(next), logger = std::move(logger)](Request& r) {
    const bool patch = r.method == "PATCH";
    if (r.method != "POST" && r.method != "PUT" && !patch) return next(r);
    // A missing field and a repeated one both fail the count. Indexing gives the first of several
    // fields, so "application/json" followed by "text/plain" would pass without it.
    if (r.header.count(bhttp::field::content_type) == 1 &&
        IsJSONMediaType(r.header[bhttp::field::content_type], patch)) {
      return next(r);
    }
    return Ready(UnsupportedMediaType(*logger));
  };
}

}  // namespace catalogue::http::strict
