#include "internal/http/produce.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/http/response.h"
#include "internal/http/url.h"
#include "internal/interfaces/ramdb.h"
#include "internal/produce/models.h"
#include "pkg/ramdb/errors.h"

namespace http {

namespace {

// WriteError's answer; nothing when the status is outside the table, which
// the handlers never ask for.
Response Failure(logging::Logger& logger, const errors::Error& err, int status) {
  return WriteError(logger, err, status).value_or(Response{});
}

// 503 when the store could not be asked, else `status`.
int StoreFailureStatus(const errors::Error& err, int status) {
  return errors::Is(err, interfaces::ErrStoreUnavailable) ? 503 : status;
}

// 404 for a code that is not stored, 503 when the store failed, 500 for any
// other failure.
Response LookupFailure(logging::Logger& logger, const errors::Error& err) {
  return Failure(logger, err, err == ramdb::ErrNoRecord ? 404 : StoreFailureStatus(err, 500));
}

constexpr std::size_t kDefaultPageSize = 1000;
constexpr std::size_t kMaxPageSize = 10000;

// The page size of a limit text: decimal digits, 1 to kMaxPageSize.
std::optional<std::size_t> ParseLimit(std::string_view text) {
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
std::optional<std::uint64_t> ParseCursor(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

std::string FormatCursor(std::uint64_t id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, id >>= 4) out[static_cast<std::size_t>(i)] = kHex[id & 0xF];
  return out;
}

// The query of a request, without the "?".
std::string_view QueryOf(const Request& r) {
  const std::size_t q = r.pathAndQuery.find('?');
  return q == std::string::npos ? std::string_view()
                                : std::string_view(r.pathAndQuery).substr(q + 1);
}

inline const errors::Error ErrBadLimit{"limit must be a decimal number from 1 to 10000"};
inline const errors::Error ErrBadCursor{"cursor is not one this server made"};

// The code named by the route's {code} segment.
errors::Result<std::string> CodeOf(const Request& r) {
  std::string code;
  if (auto st = PercentDecode(r.PathParam("code"), code); !st) return errors::Fail(st.error());
  return code;
}

}  // namespace

boost::asio::awaitable<Response> HandleListProduce(const produce::Service& svc,
                                                   logging::Logger& logger, Request& r) {
  const std::string_view query = QueryOf(r);
  std::size_t limit = kDefaultPageSize;
  std::optional<std::uint64_t> after;
  auto limitText = QueryValue(query, "limit");
  if (!limitText) co_return Failure(logger, limitText.error(), 400);
  if (*limitText) {
    std::optional<std::size_t> n = ParseLimit(**limitText);
    if (!n) co_return Failure(logger, ErrBadLimit, 400);
    limit = *n;
  }
  auto cursorText = QueryValue(query, "cursor");
  if (!cursorText) co_return Failure(logger, cursorText.error(), 400);
  if (*cursorText) {
    after = ParseCursor(**cursorText);
    if (!after) co_return Failure(logger, ErrBadCursor, 400);
  }

  errors::Result<produce::Service::Page> page = co_await svc.List(after, limit);
  if (!page) co_return Failure(logger, page.error(), StoreFailureStatus(page.error(), 500));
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
                                           "&cursor=" + FormatCursor(page->records.back()->Id()) +
                                           ">; rel=\"next\"");
  }
  co_return res;
}

boost::asio::awaitable<Response> HandleGetProduce(const produce::Service& svc,
                                                  logging::Logger& logger, Request& r) {
  errors::Result<std::string> code = CodeOf(r);
  if (!code) co_return Failure(logger, code.error(), 404);
  errors::Result<ramdb::RecordPtr> record = co_await svc.Find(*code);
  if (!record) co_return LookupFailure(logger, record.error());
  Response res;
  res.status = 200;
  AppendEscapedJSON(res.body, (*record)->Value());
  res.body += '\n';
  co_return res;
}

boost::asio::awaitable<Response> HandleDeleteProduce(const produce::Service& svc,
                                                     logging::Logger& logger, Request& r) {
  errors::Result<std::string> code = CodeOf(r);
  if (!code) co_return Failure(logger, code.error(), 404);
  errors::Status removed = co_await svc.RemoveCode(*code);
  if (!removed) co_return LookupFailure(logger, removed.error());
  Response res;
  res.status = 204;
  co_return res;
}

boost::asio::awaitable<Response> HandleAddProduce(const produce::Service& svc,
                                                  logging::Logger& logger, Request& r,
                                                  ProduceMetrics* metrics) {
  if (r.bodyError) co_return Failure(logger, *r.bodyError, 400);
  errors::Result<std::vector<produce::Item>> items = produce::DecodeItems(r.body);
  if (!items) co_return Failure(logger, items.error(), 400);
  produce::AddResult added = co_await svc.Add(std::move(*items));
  if (metrics != nullptr) {
    metrics->itemsAdded.Add(added.stored);
    if (!added.status && added.status.error() == ramdb::ErrRecordExists)
      metrics->itemsRefused.Inc();
  }
  if (!added.status) {
    const errors::Error& err = added.status.error();
    co_return Failure(logger, err, StoreFailureStatus(err, 500));
  }
  co_return WriteSuccess(std::nullopt, 201);
}

}  // namespace http
