#include "internal/http/produce.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/http/response.h"
#include "internal/http/url.h"
#include "internal/produce/models.h"
#include "pkg/ramdb/errors.h"

namespace http {

namespace {

// writeError's answer; nothing when the status is outside the table, which
// the handlers never ask for.
Response failure(logging::Logger& logger, const errors::Error& err, int status) {
  return writeError(logger, err, status).value_or(Response{});
}

// 404 for a code that is not stored, 500 for any other failure.
Response lookupFailure(logging::Logger& logger, const errors::Error& err) {
  return failure(logger, err, err == ramdb::ErrNoRecord ? 404 : 500);
}

constexpr std::size_t kDefaultPageSize = 1000;
constexpr std::size_t kMaxPageSize = 10000;

// The page size of a limit text: decimal digits, 1 to kMaxPageSize.
std::optional<std::size_t> parseLimit(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n < 1 || n > kMaxPageSize) return std::nullopt;
  return n;
}

// A cursor is the last id of a page in 16 hex digits.
std::optional<std::uint64_t> parseCursor(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

std::string formatCursor(std::uint64_t id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, id >>= 4) out[static_cast<std::size_t>(i)] = kHex[id & 0xF];
  return out;
}

// The query of a request, without the "?".
std::string_view queryOf(const Request& r) {
  const std::size_t q = r.pathAndQuery.find('?');
  return q == std::string::npos ? std::string_view()
                                : std::string_view(r.pathAndQuery).substr(q + 1);
}

inline const errors::Error ErrBadLimit{"limit must be a decimal number from 1 to 10000"};
inline const errors::Error ErrBadCursor{"cursor is not one this server made"};

// The code named by the route's {code} segment.
errors::Result<std::string> codeOf(const Request& r) {
  std::string code;
  if (auto st = PercentDecode(r.PathParam("code"), code); !st) return errors::Fail(st.error());
  return code;
}

}  // namespace

boost::asio::awaitable<Response> handleListProduce(const produce::service& svc,
                                                   logging::Logger& logger, Request& r) {
  const std::string_view query = queryOf(r);
  std::size_t limit = kDefaultPageSize;
  std::optional<std::uint64_t> after;
  auto limitText = QueryValue(query, "limit");
  if (!limitText) co_return failure(logger, limitText.error(), 400);
  if (*limitText) {
    std::optional<std::size_t> n = parseLimit(**limitText);
    if (!n) co_return failure(logger, ErrBadLimit, 400);
    limit = *n;
  }
  auto cursorText = QueryValue(query, "cursor");
  if (!cursorText) co_return failure(logger, cursorText.error(), 400);
  if (*cursorText) {
    after = parseCursor(**cursorText);
    if (!after) co_return failure(logger, ErrBadCursor, 400);
  }

  errors::Result<produce::service::Page> page = co_await svc.List(after, limit);
  if (!page) co_return failure(logger, page.error(), 500);
  Response res;
  res.status = 200;
  std::size_t size = 3;
  for (const auto& record : page->records) size += record->Value().size() + 1;
  res.body.reserve(size);
  res.body += '[';
  for (std::size_t i = 0; i < page->records.size(); ++i) {
    if (i != 0) res.body += ',';
    AppendEscapedJSON(res.body, page->records[i]->Value());
  }
  res.body += "]\n";
  if (page->more && !page->records.empty()) {
    res.header.set(bhttp::field::link, "</v1/produce?limit=" + std::to_string(limit) +
                                           "&cursor=" + formatCursor(page->records.back()->Id()) +
                                           ">; rel=\"next\"");
  }
  co_return res;
}

boost::asio::awaitable<Response> handleGetProduce(const produce::service& svc,
                                                  logging::Logger& logger, Request& r) {
  errors::Result<std::string> code = codeOf(r);
  if (!code) co_return failure(logger, code.error(), 404);
  errors::Result<ramdb::RecordPtr> record = co_await svc.Find(*code);
  if (!record) co_return lookupFailure(logger, record.error());
  Response res;
  res.status = 200;
  AppendEscapedJSON(res.body, (*record)->Value());
  res.body += '\n';
  co_return res;
}

boost::asio::awaitable<Response> handleDeleteProduce(const produce::service& svc,
                                                     logging::Logger& logger, Request& r) {
  errors::Result<std::string> code = codeOf(r);
  if (!code) co_return failure(logger, code.error(), 404);
  errors::Status removed = co_await svc.RemoveCode(*code);
  if (!removed) co_return lookupFailure(logger, removed.error());
  Response res;
  res.status = 204;
  co_return res;
}

boost::asio::awaitable<Response> handleAddProduce(const produce::service& svc,
                                                  logging::Logger& logger, Request& r,
                                                  Metrics* metrics) {
  if (r.bodyError) co_return failure(logger, *r.bodyError, 400);
  errors::Result<std::vector<produce::Item>> items = produce::DecodeItems(r.body);
  if (!items) co_return failure(logger, items.error(), 400);
  produce::AddResult added = co_await svc.Add(std::move(*items));
  if (metrics != nullptr) {
    metrics->itemsAdded.Add(added.stored);
    if (!added.status && added.status.error() == ramdb::ErrRecordExists)
      metrics->itemsRefused.Inc();
  }
  if (!added.status) co_return failure(logger, added.status.error(), 500);
  co_return writeSuccess(std::nullopt, 201);
}

}  // namespace http
