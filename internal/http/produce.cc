#include "internal/http/produce.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/http/events.h"
#include "internal/http/preconditions.h"
#include "internal/http/request_parser.h"
#include "internal/http/response.h"
#include "internal/http/server_state.h"
#include "internal/http/strict_answers.h"
#include "internal/http/url.h"
#include "internal/produce/casemap.h"
#include "internal/produce/decode.h"
#include "internal/produce/merge_patch.h"

namespace catalogue::http {

namespace {

// 404 for a code that is not stored, an ordinary answer logged at info; else
// the answer of the error's code.
Response LookupFailure(logging::Logger& logger, const errors::Error& err) {
  if (errors::IsNotFound(err)) return strict::ClientFailure(logger, err, 404);
  return WriteFailure(logger, err);
}

// The failure of a change: 404 and 412 are ordinary answers, logged at info
// (412 counted); a refused body is 400, with strict naming the problems;
// anything else the answer of its code.
Response ChangeFailure(logging::Logger& logger, const errors::Error& err, bool strict,
                       const std::vector<produce::FieldError>& problems, ProduceMetrics* metrics) {
  if (errors::IsNotFound(err)) return strict::ClientFailure(logger, err, 404);
  if (err.Code() == errors::ErrorCode::kFailedPrecondition) {
    if (metrics != nullptr) Count(metrics->precondition_failed);
    return strict::ClientFailure(logger, err, 412);
  }
  if (strict && errors::IsInvalidArgument(err) && !problems.empty()) {
    return strict::BadRequest(logger, problems);
  }
  return WriteFailure(logger, err);
}

// A body that could not be read: 400, or under strict 413 for one over the
// cap and a 400 naming the body; 503 for one left unread for want of memory.
Response BodyFailure(logging::Logger& logger, const errors::Error& err, bool strict) {
  if (!strict || errors::Is(err, ErrBodyMemory)) return WriteFailure(logger, err);
  if (errors::Is(err, ErrBodyTooLarge)) return strict::ContentTooLarge(logger, err);
  return strict::BadField(logger, err, "", "body could not be read");
}

// The stored item as the body, with its tag.
Response ItemAnswer(const produce::PutOutcome& put, int status) {
  Response res;
  res.status = status;
  res.header.set(bhttp::field::etag, put.tag);
  AppendEscapedJSON(res.body, put.item.bytes);
  res.body += '\n';
  return res;
}

const produce::FieldError kCodeMismatch{std::nullopt, "code", "not the code in the path"};

// A code segment that does not decode: 404, with strict logged at info.
Response UnknownCode(logging::Logger& logger, const errors::Error& err, bool strict) {
  return strict ? strict::ClientFailure(logger, err, 404) : WriteFailure(logger, err);
}

// A bad query parameter: 400, with strict naming the parameter.
Response BadQuery(logging::Logger& logger, const errors::Error& err, bool strict,
                  std::string_view field, std::string_view reason) {
  return strict ? strict::BadField(logger, err, field, reason) : WriteFailure(logger, err);
}

constexpr std::string_view kBadLimitReason = "not a decimal number from 1 to 10000";
constexpr std::string_view kBadCursorReason = "not a cursor this server made";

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

// The query of a request, without the "?".
std::string_view QueryOf(const Request& r) {
  const std::size_t q = r.path_and_query.find('?');
  return q == std::string::npos ? std::string_view()
                                : std::string_view(r.path_and_query).substr(q + 1);
}

inline const errors::Error ErrBadLimit{"limit must be a decimal number from 1 to 10000",
                                       errors::ErrorCode::kInvalidArgument};

// The code named by the route's {code} segment. A segment that does not
// decode names no stored item: not found, with the decoder's message.
errors::Result<std::string> CodeOf(const Request& r) {
  std::string code;
  if (auto st = PercentDecode(r.PathParam("code"), code); !st) {
    return errors::Fail(
        errors::Wrap(st.error(), st.error().Message(), errors::ErrorCode::kNotFound));
  }
  return code;
}

// CodeOf without a copy of a segment that needs no decoding: the segment
// itself, else its decoding, made in `decoded`.
errors::Result<std::string_view> CodeIn(const Request& r, std::string& decoded) {
  const std::string_view segment = r.PathParam("code");
  if (segment.find('%') == std::string_view::npos) return segment;
  errors::Result<std::string> code = CodeOf(r);
  if (!code) return errors::Fail(code.error());
  decoded = std::move(*code);
  return std::string_view(decoded);
}

// The answer of a GET of the item the store hands it, written where the
// store holds the item: its tag and, unless the request's If-None-Match
// names the tag (304), its text as the body.
class ItemText final : public produce::ItemVisitor {
 public:
  ItemText(const Request& r, Response& res) : r_(r), res_(res) {}

  void Visit(std::span<const produce::ItemBatch::Entry> items) override {
    const produce::ItemBatch::Entry& item = items.front();
    const produce::Tag tag = produce::MakeTag(item.key, item.bytes);
    res_.header.set(bhttp::field::etag, tag.View());
    if (NoneMatch(r_, tag.View())) {
      res_.status = 304;
      return;
    }
    res_.status = 200;
    res_.body.reserve(item.bytes.size() + 1);  // with the line feed
    AppendEscapedJSON(res_.body, item.bytes);
    res_.body += '\n';
  }

 private:
  const Request& r_;
  Response& res_;
};

inline const errors::Error ErrBadCurrency{"currency must be three ASCII letters",
                                          errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrBadPrice{
    "a price bound must be a decimal integer in the signed 64-bit range",
    errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrBadSort{"sort must be id, code or name",
                                      errors::ErrorCode::kInvalidArgument};

constexpr std::string_view kBadQueryReason = "not percent-encoded text";
constexpr std::string_view kBadCurrencyReason = "not three ASCII letters";
constexpr std::string_view kBadPriceReason = "not a decimal integer in the signed 64-bit range";
constexpr std::string_view kBadSortReason = "not one of id, code, name";

// The search parameters of a list request, and their text for the Link of
// the next page ("" when none was given, so that the default Link stays as
// it is).
struct SearchParams {
  produce::Order order = produce::Order::kId;
  bool sorted = false;  // whether the request named an order
  produce::Filter filter;
  std::string echo;  // "&q=..." and the others, as they were understood
};

// Why a search parameter was refused: the error and, for strict answers, the
// parameter and the reason.
struct QueryProblem {
  errors::Error cause;
  std::string_view field;
  std::string_view reason;
};

// A signed decimal integer in the range of std::int64_t, nothing else.
std::optional<std::int64_t> ParseAmount(std::string_view text) {
  std::int64_t n = 0;
  if (text.empty() || text[0] == '+') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::string> ParseCurrency(std::string_view text) {
  if (text.size() != 3) return std::nullopt;
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  return out;
}

std::expected<SearchParams, QueryProblem> ParseSearch(std::string_view query) {
  SearchParams out;
  auto q = QueryValue(query, "q");
  if (!q) return std::unexpected(QueryProblem{q.error(), "q", kBadQueryReason});
  if (*q && !(*q)->empty()) {
    out.filter.q = produce::FoldCase(**q);
    out.echo += "&q=" + EscapeQueryValue(**q);
  }
  auto currency = QueryValue(query, "currency");
  if (!currency) {
    return std::unexpected(QueryProblem{currency.error(), "currency", kBadCurrencyReason});
  }
  if (*currency) {
    out.filter.currency = ParseCurrency(**currency);
    if (!out.filter.currency) {
      return std::unexpected(QueryProblem{ErrBadCurrency, "currency", kBadCurrencyReason});
    }
    out.echo += "&currency=" + *out.filter.currency;
  }
  for (auto [name, bound] : {std::pair{"min_price", &out.filter.min_price},
                             std::pair{"max_price", &out.filter.max_price}}) {
    auto text = QueryValue(query, name);
    if (!text) return std::unexpected(QueryProblem{text.error(), name, kBadPriceReason});
    if (!*text) continue;
    *bound = ParseAmount(**text);
    if (!*bound) return std::unexpected(QueryProblem{ErrBadPrice, name, kBadPriceReason});
    out.echo += std::string("&") + name + "=" + std::to_string(**bound);
  }
  auto sort = QueryValue(query, "sort");
  if (!sort) return std::unexpected(QueryProblem{sort.error(), "sort", kBadSortReason});
  if (*sort) {
    if (**sort == "code") {
      out.order = produce::Order::kCode;
    } else if (**sort == "name") {
      out.order = produce::Order::kName;
    } else if (**sort != "id") {
      return std::unexpected(QueryProblem{ErrBadSort, "sort", kBadSortReason});
    }
    out.sorted = true;
    out.echo += "&sort=" + **sort;
  }
  return out;
}

// A list request as understood: the page to ask for, whether it named an
// order, and the search parameters' text for the Link.
struct ListQuery {
  produce::PageRequest request;
  bool sorted = false;
  std::string echo;
};

// The list request of r, or the answer to a bad one.
std::expected<ListQuery, Response> ParseList(logging::Logger& logger, const Request& r,
                                             bool strict) {
  const std::string_view query = QueryOf(r);
  ListQuery out;
  out.request = produce::PageRequest(std::nullopt, kDefaultPageSize);
  produce::PageRequest& request = out.request;
  auto limitText = QueryValue(query, "limit");
  if (!limitText) {
    return std::unexpected(BadQuery(logger, limitText.error(), strict, "limit", kBadLimitReason));
  }
  if (*limitText) {
    std::optional<std::size_t> n = ParseLimit(**limitText);
    if (!n) return std::unexpected(BadQuery(logger, ErrBadLimit, strict, "limit", kBadLimitReason));
    request.limit = *n;
  }
  std::expected<SearchParams, QueryProblem> search = ParseSearch(query);
  if (!search) {
    const QueryProblem& problem = search.error();
    return std::unexpected(BadQuery(logger, problem.cause, strict, problem.field, problem.reason));
  }
  request.order = search->order;
  request.filter = std::move(search->filter);
  out.sorted = search->sorted;
  out.echo = std::move(search->echo);
  auto cursorText = QueryValue(query, "cursor");
  if (!cursorText) {
    return std::unexpected(
        BadQuery(logger, cursorText.error(), strict, "cursor", kBadCursorReason));
  }
  if (*cursorText) {
    errors::Result<produce::Cursor> after = produce::Cursor::Parse(**cursorText);
    if (after && after->Of() != request.order) after = errors::Fail(produce::ErrBadCursor);
    if (!after) {
      return std::unexpected(BadQuery(logger, after.error(), strict, "cursor", kBadCursorReason));
    }
    request.after = *after;
  }
  return out;
}

// The body of a list answer, written as the store hands the page's items:
// the texts joined as they are, between brackets. The brackets and commas
// are never escaped, so the page of the escaped items is this text escaped
// in one pass (ListAnswer), when it needs it at all.
class PageText final : public produce::ItemVisitor {
 public:
  PageText() { text_ += '['; }

  void Visit(std::span<const produce::ItemBatch::Entry> items) override {
    const std::size_t start = text_.size();
    std::size_t size = start;
    for (const produce::ItemBatch::Entry& item : items) size += item.bytes.size() + 1;
    // Room for the closing "]\n" too; the texts are copied in one pass.
    text_.reserve(size + 2);
    text_.resize_and_overwrite(size, [&](char* out, std::size_t) {
      char* at = out + start;
      bool first = start == 1;  // no comma right after the bracket
      for (const produce::ItemBatch::Entry& item : items) {
        if (!first) *at++ = ',';
        first = false;
        if (item.bytes.empty()) continue;
        std::memcpy(at, item.bytes.data(), item.bytes.size());
        at += item.bytes.size();
      }
      return static_cast<std::size_t>(at - out);
    });
  }

  // The whole text, once every item is in.
  std::string Finish() && {
    text_ += "]\n";
    return std::move(text_);
  }

 private:
  std::string text_;
};

// The answer of a page: the items' text (PageText), the Link of the next page
// with the search parameters, and the total when counted.
Response ListAnswer(std::string joined, const std::optional<produce::Cursor>& next,
                    std::size_t limit, const std::string& echo, std::optional<std::size_t> total) {
  Response res;
  res.status = 200;
  if (NeedsJSONEscapes(joined)) {
    AppendEscapedJSON(res.body, joined);
  } else {
    res.body = std::move(joined);
  }
  if (next) {
    res.header.set(bhttp::field::link, "</v1/produce?limit=" + std::to_string(limit) +
                                           "&cursor=" + next->Text() + echo + ">; rel=\"next\"");
  }
  if (total) res.header.set("X-Total-Count", std::to_string(*total));
  return res;
}

}  // namespace

namespace {

// Whether the client asks for the export: an Accept naming application/x-ndjson.
bool WantsExport(const Request& r) {
  const auto accept = r.header.find(bhttp::field::accept);
  if (accept == r.header.end()) return false;
  std::string value(accept->value());
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value.find("application/x-ndjson") != std::string::npos;
}

// A page of the export as the store hands its items: each text as stored
// and a line feed.
struct ExportLines final : produce::ItemVisitor {
  void Visit(std::span<const produce::ItemBatch::Entry> items) override {
    for (const produce::ItemBatch::Entry& item : items) {
      text += item.bytes;
      text += '\n';
    }
  }

  std::string text;
};

// Every stored item, one JSON text and a line feed each, in the store order,
// written a page at a time so that memory stays that of one page. Each page
// is read in one atomic step; an item stored or removed during the export may
// or may not be in it, one stored the whole time is in it once (store.h).
boost::asio::awaitable<void> ExportItems(const produce::Service& svc, logging::Logger& logger,
                                         StreamWriter& out) {
  constexpr std::size_t kExportPage = 1000;
  produce::PageRequest request{std::nullopt, kExportPage};
  ExportLines lines;
  for (;;) {
    lines.text.clear();
    errors::Result<std::optional<produce::Cursor>> next = co_await svc.ReadPage(request, lines);
    if (!next) {
      // The head is out: ending the stream early is all that is left to say.
      logger.Log(logging::Level::Error, "export: {}", next.error().Message());
      co_return;
    }
    if (!co_await out.Write(lines.text)) co_return;
    if (!*next) co_return;
    request.after = std::move(*next);
  }
}

Response ExportAnswer(const produce::Service& svc, logging::Logger& logger) {
  Response res;
  res.status = 200;
  res.header.set(bhttp::field::content_type, "application/x-ndjson");
  res.stream = [&svc, &logger](StreamWriter& out) { return ExportItems(svc, logger, out); };
  return res;
}

}  // namespace

boost::asio::awaitable<Response> HandleListProduce(const produce::Service& svc,
                                                   logging::Logger& logger, Request& r, bool strict,
                                                   const feed::Feed* feed) {
  if (WantsExport(r)) co_return ExportAnswer(svc, logger);
  std::expected<ListQuery, Response> query = ParseList(logger, r, strict);
  if (!query) co_return std::move(query.error());
  // Read before the page: every change after it is in the feed after it.
  const std::optional<std::uint64_t> lastEvent =
      feed != nullptr ? std::optional<std::uint64_t>(feed->Last()) : std::nullopt;
  const std::size_t limit = query->request.limit;
  const bool counted = query->sorted && query->request.filter.Empty();
  std::string echo = std::move(query->echo);
  PageText text;
  errors::Result<std::optional<produce::Cursor>> next =
      co_await svc.ReadPage(std::move(query->request), text);
  if (!next) co_return WriteFailure(logger, next.error());
  std::optional<std::size_t> total;
  if (counted) {
    errors::Result<std::size_t> count = co_await svc.Count();
    if (!count) co_return WriteFailure(logger, count.error());
    total = *count;
  }
  Response res = ListAnswer(std::move(text).Finish(), *next, limit, echo, total);
  if (lastEvent) res.header.set(kLastEventIDHeader, std::to_string(*lastEvent));
  co_return res;
}

boost::asio::awaitable<Response> HandleGetProduce(const produce::Service& svc,
                                                  logging::Logger& logger, Request& r,
                                                  bool strict) {
  std::string decoded;
  errors::Result<std::string_view> code = CodeIn(r, decoded);
  if (!code) co_return UnknownCode(logger, code.error(), strict);
  Response res;
  ItemText answer(r, res);
  std::string key;
  errors::Status read = co_await svc.Read(*code, key, answer);
  if (!read) co_return LookupFailure(logger, read.error());
  co_return res;
}

boost::asio::awaitable<Response> HandleDeleteProduce(const produce::Service& svc,
                                                     logging::Logger& logger, Request& r,
                                                     bool strict, ProduceMetrics* metrics) {
  errors::Result<std::string> code = CodeOf(r);
  if (!code) co_return UnknownCode(logger, code.error(), strict);
  produce::Expect expect = WriteExpect(r, false);
  // Without a condition, the plain removal of the store.
  errors::Status removed;
  if (expect.kind == produce::Expect::Kind::kAnything) {
    removed = co_await svc.Remove(*code);
  } else {
    removed = co_await svc.Remove(*code, std::move(expect));
  }
  if (!removed) co_return ChangeFailure(logger, removed.error(), strict, {}, metrics);
  if (metrics != nullptr) Count(metrics->items_deleted);
  Response res;
  res.status = 204;
  co_return res;
}

boost::asio::awaitable<Response> HandlePutProduce(const produce::Service& svc,
                                                  logging::Logger& logger, Request& r, bool strict,
                                                  ProduceMetrics* metrics) {
  errors::Result<std::string> code = CodeOf(r);
  if (!code) co_return UnknownCode(logger, code.error(), strict);
  if (r.body_error) co_return BodyFailure(logger, *r.body_error, strict);
  produce::Item item;
  if (strict) {
    auto decoded = produce::DecodeItemStrict(r.body);
    if (!decoded) co_return strict::BadRequest(logger, decoded.error());
    item = std::move(*decoded);
  } else {
    errors::Result<produce::Item> decoded = produce::DecodeItem(r.body);
    if (!decoded) co_return WriteFailure(logger, decoded.error());
    item = std::move(*decoded);
  }
  // The calls are made outside the co_await: g++ 12 mishandles temporaries
  // with destructors there.
  auto call = svc.Put(*code, item, WriteExpect(r, true));
  errors::Result<produce::PutOutcome> put = co_await std::move(call);
  if (!put) co_return ChangeFailure(logger, put.error(), strict, {kCodeMismatch}, metrics);
  if (metrics != nullptr) {
    if (put->created) {
      metrics->items_added.Inc();
    } else {
      Count(metrics->items_updated);
    }
  }
  co_return ItemAnswer(*put, put->created ? 201 : 200);
}

boost::asio::awaitable<Response> HandlePatchProduce(const produce::Service& svc,
                                                    logging::Logger& logger, Request& r,
                                                    bool strict, ProduceMetrics* metrics) {
  errors::Result<std::string> code = CodeOf(r);
  if (!code) co_return UnknownCode(logger, code.error(), strict);
  if (r.body_error) co_return BodyFailure(logger, *r.body_error, strict);
  std::vector<produce::FieldError> problems;
  // The patch is merged into the item read, and the result decoded as a
  // posted item would be; Update calls this again if the item changed
  // before the result could be stored.
  produce::Edit edit = [&](std::string_view stored) -> errors::Result<produce::Item> {
    auto merged = produce::MergePatch(stored, r.body, *code);
    if (!merged) {
      problems = {merged.error().problem};
      return errors::Fail(merged.error().cause);
    }
    if (strict) {
      auto decoded = produce::DecodeItemStrict(*merged);
      if (!decoded) {
        problems = std::move(decoded.error());
        return errors::Fail(produce::ErrPatchNotItem);
      }
      return std::move(*decoded);
    }
    try {
      return produce::DecodeItem(*merged);
    } catch (const produce::PriceError&) {
      // A posted price without its members fails loudly; a patch that
      // removes one is the client's request that cannot be met.
      return errors::Fail(produce::ErrPatchNotItem);
    }
  };
  auto call = svc.Update(*code, WriteExpect(r, false), std::move(edit));
  errors::Result<produce::PutOutcome> updated = co_await std::move(call);
  if (!updated) co_return ChangeFailure(logger, updated.error(), strict, problems, metrics);
  if (metrics != nullptr) Count(metrics->items_updated);
  co_return ItemAnswer(*updated, 200);
}

boost::asio::awaitable<Response> HandleAddProduce(const produce::Service& svc,
                                                  logging::Logger& logger, Request& r,
                                                  ProduceMetrics* metrics) {
  if (r.body_error) co_return WriteFailure(logger, *r.body_error);
  errors::Result<produce::ItemBatch> batch = produce::DecodeBatch(r.body);
  KeepSpareBody(r.body);  // decoded: not kept while the store works
  if (!batch) co_return WriteFailure(logger, batch.error());
  produce::BatchOutcome added = co_await svc.Add(std::move(*batch));
  if (metrics != nullptr) {
    metrics->items_added.Add(added.stored);
    if (!added.status && errors::IsAlreadyExists(added.status.error()))
      metrics->items_refused.Inc();
  }
  if (!added.status) co_return WriteFailure(logger, added.status.error());
  co_return WriteSuccess(std::nullopt, 201);
}

}  // namespace catalogue::http
