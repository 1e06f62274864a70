#include "internal/http/produce.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/http/preconditions.h"
#include "internal/http/response.h"
#include "internal/http/server_state.h"
#include "internal/http/strict_answers.h"
#include "internal/http/url.h"
#include "internal/produce/casemap.h"
#include "internal/produce/merge_patch.h"
#include "internal/produce/models.h"

namespace http {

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
    if (metrics != nullptr) Count(metrics->preconditionFailed);
    return strict::ClientFailure(logger, err, 412);
  }
  if (strict && errors::IsInvalidArgument(err) && !problems.empty()) {
    return strict::BadRequest(logger, problems);
  }
  return WriteFailure(logger, err);
}

// A body that could not be read: 400, or under strict 413 for one over the
// cap and a 400 naming the body.
Response BodyFailure(logging::Logger& logger, const errors::Error& err, bool strict) {
  if (!strict) return WriteFailure(logger, err);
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
  const std::size_t q = r.pathAndQuery.find('?');
  return q == std::string::npos ? std::string_view()
                                : std::string_view(r.pathAndQuery).substr(q + 1);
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

// Every stored item, one JSON text and a line feed each, in the store order,
// written a page at a time so that memory stays that of one page. Each page
// is read in one atomic step; an item stored or removed during the export may
// or may not be in it, one stored the whole time is in it once (store.h).
boost::asio::awaitable<void> ExportItems(const produce::Service& svc, logging::Logger& logger,
                                         StreamWriter& out) {
  constexpr std::size_t kExportPage = 1000;
  produce::PageRequest request{std::nullopt, kExportPage};
  std::string lines;
  for (;;) {
    errors::Result<produce::Page> page = co_await svc.List(request);
    if (!page) {
      // The head is out: ending the stream early is all that is left to say.
      logger.Log(logging::Level::Error, "export: {}", page.error().Message());
      co_return;
    }
    lines.clear();
    for (const produce::StoredItem& item : page->items) {
      lines += item.bytes;
      lines += '\n';
    }
    if (!co_await out.Write(lines)) co_return;
    if (!page->next) co_return;
    request.after = page->next;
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
                                                   logging::Logger& logger, Request& r,
                                                   bool strict) {
  if (WantsExport(r)) co_return ExportAnswer(svc, logger);
  const std::string_view query = QueryOf(r);
  produce::PageRequest request{std::nullopt, kDefaultPageSize};
  auto limitText = QueryValue(query, "limit");
  if (!limitText) co_return BadQuery(logger, limitText.error(), strict, "limit", kBadLimitReason);
  if (*limitText) {
    std::optional<std::size_t> n = ParseLimit(**limitText);
    if (!n) co_return BadQuery(logger, ErrBadLimit, strict, "limit", kBadLimitReason);
    request.limit = *n;
  }
  auto cursorText = QueryValue(query, "cursor");
  if (!cursorText) {
    co_return BadQuery(logger, cursorText.error(), strict, "cursor", kBadCursorReason);
  }
  if (*cursorText) {
    errors::Result<produce::Cursor> after = produce::Cursor::Parse(**cursorText);
    if (!after) co_return BadQuery(logger, after.error(), strict, "cursor", kBadCursorReason);
    request.after = *after;
  }

  const std::size_t limit = request.limit;
  errors::Result<produce::Page> page = co_await svc.List(std::move(request));
  if (!page) co_return WriteFailure(logger, page.error());
  Response res;
  res.status = 200;
  std::size_t size = 3;
  for (const produce::StoredItem& item : page->items) size += item.bytes.size() + 1;
  res.body.reserve(size);
  res.body += '[';
  for (std::size_t i = 0; i < page->items.size(); ++i) {
    if (i != 0) res.body += ',';
    AppendEscapedJSON(res.body, page->items[i].bytes);
  }
  res.body += "]\n";
  if (page->next) {
    res.header.set(bhttp::field::link, "</v1/produce?limit=" + std::to_string(limit) +
                                           "&cursor=" + page->next->Text() + ">; rel=\"next\"");
  }
  co_return res;
}

boost::asio::awaitable<Response> HandleGetProduce(const produce::Service& svc,
                                                  logging::Logger& logger, Request& r,
                                                  bool strict) {
  errors::Result<std::string> code = CodeOf(r);
  if (!code) co_return UnknownCode(logger, code.error(), strict);
  errors::Result<produce::StoredItem> item = co_await svc.Find(*code);
  if (!item) co_return LookupFailure(logger, item.error());
  std::string tag = produce::TagOf(item->key, item->bytes);
  Response res;
  res.header.set(bhttp::field::etag, tag);
  if (NoneMatch(r, tag)) {
    res.status = 304;
    co_return res;
  }
  res.status = 200;
  AppendEscapedJSON(res.body, item->bytes);
  res.body += '\n';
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
  if (metrics != nullptr) Count(metrics->itemsDeleted);
  Response res;
  res.status = 204;
  co_return res;
}

boost::asio::awaitable<Response> HandlePutProduce(const produce::Service& svc,
                                                  logging::Logger& logger, Request& r, bool strict,
                                                  ProduceMetrics* metrics) {
  errors::Result<std::string> code = CodeOf(r);
  if (!code) co_return UnknownCode(logger, code.error(), strict);
  if (r.bodyError) co_return BodyFailure(logger, *r.bodyError, strict);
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
      metrics->itemsAdded.Inc();
    } else {
      Count(metrics->itemsUpdated);
    }
  }
  co_return ItemAnswer(*put, put->created ? 201 : 200);
}

boost::asio::awaitable<Response> HandlePatchProduce(const produce::Service& svc,
                                                    logging::Logger& logger, Request& r,
                                                    bool strict, ProduceMetrics* metrics) {
  errors::Result<std::string> code = CodeOf(r);
  if (!code) co_return UnknownCode(logger, code.error(), strict);
  if (r.bodyError) co_return BodyFailure(logger, *r.bodyError, strict);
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
  if (metrics != nullptr) Count(metrics->itemsUpdated);
  co_return ItemAnswer(*updated, 200);
}

boost::asio::awaitable<Response> HandleAddProduce(const produce::Service& svc,
                                                  logging::Logger& logger, Request& r,
                                                  ProduceMetrics* metrics) {
  if (r.bodyError) co_return WriteFailure(logger, *r.bodyError);
  errors::Result<std::vector<produce::Item>> items = produce::DecodeItems(r.body);
  if (!items) co_return WriteFailure(logger, items.error());
  produce::BatchOutcome added = co_await svc.Add(std::move(*items));
  if (metrics != nullptr) {
    metrics->itemsAdded.Add(added.stored);
    if (!added.status && errors::IsAlreadyExists(added.status.error())) metrics->itemsRefused.Inc();
  }
  if (!added.status) co_return WriteFailure(logger, added.status.error());
  co_return WriteSuccess(std::nullopt, 201);
}

}  // namespace http
