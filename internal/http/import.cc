#include "internal/http/import.h"

#include <boost/beast/core/string.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/http/response.h"
#include "internal/http/server_state.h"
#include "internal/http/strict_answers.h"
#include "internal/produce/decode.h"
#include "pkg/check/check.h"

namespace catalogue::http {

namespace {

inline const errors::Error ErrLineTooLong{"line longer than 16 MiB",
                                          errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrPriceMembers{"a price without a numeric amount or a string currency",
                                           errors::ErrorCode::kInvalidArgument};

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// res with "stored" and "line" added to its JSON object body.
Response WithPosition(Response res, std::size_t stored, std::uint64_t line) {
  boost::json::value body = boost::json::parse(res.body);
  CHECK(body.is_object(), "a failure answer's body is a JSON object");
  body.as_object()["stored"] = stored;
  body.as_object()["line"] = line;
  res.body = EncodeJSON(body);
  return res;
}

// One import in progress: the lines read so far, the batch not yet stored
// and what stopped it, if anything did.
class Import {
 public:
  Import(const produce::Service& svc, logging::Logger& logger, bool strict, ProduceMetrics* metrics)
      : svc_(svc), logger_(logger), strict_(strict), metrics_(metrics) {
    batch_.reserve(kImportBatch);
    lines_.reserve(kImportBatch);
  }

  // Takes a piece of the body; false once the import has stopped.
  boost::asio::awaitable<bool> Take(std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t end = piece.find('\n');
      const std::string_view part = piece.substr(0, end);
      if (partial_.size() + part.size() > kMaxImportLine) {
        ++line_;
        co_return co_await Stop(Failure(ErrLineTooLong));
      }
      if (end == std::string_view::npos) {
        partial_.append(part);
        co_return true;
      }
      piece.remove_prefix(end + 1);
      bool going;
      if (partial_.empty()) {
        going = co_await Line(part);
      } else {
        partial_.append(part);
        going = co_await Line(partial_);
        partial_.clear();
      }
      if (!going) co_return false;
    }
    co_return true;
  }

  // The body has ended: the last line, if it lacked its line feed, and the
  // rest of the batch.
  boost::asio::awaitable<Response> Finish() {
    if (!partial_.empty()) {
      std::string last = std::move(partial_);
      if (!co_await Line(last)) co_return std::move(*answer_);
    }
    if (!co_await Flush()) co_return std::move(*answer_);
    boost::json::object body;
    body["stored"] = stored_;
    co_return WriteSuccess(boost::json::value(std::move(body)), 201);
  }

  // The body could not be read: what is read so far is stored, and the
  // answer names the line being read.
  boost::asio::awaitable<Response> ReadFailed(const errors::Error& err) {
    if (!co_await Flush()) co_return std::move(*answer_);
    ++line_;
    Response res;
    if (!strict_) {
      res = WriteFailure(logger_, LineError(err));
    } else if (errors::Is(err, ErrBodyTooLarge)) {
      res = strict::ContentTooLarge(logger_, LineError(err));
    } else {
      res = strict::BadField(logger_, LineError(err), "", "body could not be read");
    }
    co_return WithPosition(std::move(res), stored_, line_);
  }

  Response TakeAnswer() { return std::move(*answer_); }

 private:
  // One line without its line feed.
  boost::asio::awaitable<bool> Line(std::string_view text) {
    ++line_;
    text = TrimBlanks(text);
    if (text.empty()) co_return true;
    std::optional<Response> bad;
    if (std::optional<produce::Item> item = Decode(text, bad)) {
      if (strict_) codes_.push_back(item->code);
      batch_.push_back(std::move(*item));
      lines_.push_back(line_);
      if (batch_.size() < kImportBatch) co_return true;
      co_return co_await Flush();
    }
    co_return co_await Stop(std::move(*bad));
  }

  // The item of a line, or the answer that refuses it in bad.
  std::optional<produce::Item> Decode(std::string_view text, std::optional<Response>& bad) {
    if (strict_) {
      auto item = produce::DecodeItemStrict(text);
      if (item) return std::move(*item);
      bad = strict::BadRequest(logger_, item.error());
      return std::nullopt;
    }
    try {
      errors::Result<produce::Item> item = produce::DecodeItem(text);
      if (item) return std::move(*item);
      bad = Failure(item.error());
    } catch (const produce::PriceError&) {
      // A posted batch fails loudly here; a line is the client's to fix.
      bad = Failure(ErrPriceMembers);
    }
    return std::nullopt;
  }

  // The items before the current line are stored first: the answer is the
  // batch's when one of them is refused.
  boost::asio::awaitable<bool> Stop(Response answer) {
    const std::uint64_t line = line_;
    if (!co_await Flush()) co_return false;
    answer_ = WithPosition(std::move(answer), stored_, line);
    co_return false;
  }

  // Stores the batch; false, with the answer, when an item was refused.
  boost::asio::awaitable<bool> Flush() {
    if (batch_.empty()) co_return true;
    std::vector<produce::Item> batch;
    batch.swap(batch_);
    produce::BatchOutcome added = co_await svc_.Add(std::move(batch));
    stored_ += added.stored;
    const bool exists = !added.status && errors::IsAlreadyExists(added.status.error());
    if (metrics_ != nullptr) {
      metrics_->items_added.Add(added.stored);
      if (exists) metrics_->items_refused.Inc();
    }
    if (added.status) {
      lines_.clear();
      codes_.clear();
      batch_.reserve(kImportBatch);
      co_return true;
    }
    CHECK(added.stored < lines_.size(), "a refused batch names one of its items");
    const std::uint64_t line = lines_[added.stored];
    const errors::Error err =
        errors::Wrap(added.status.error(),
                     "line " + std::to_string(line) + ": " + added.status.error().Message());
    Response res = exists && strict_
                       ? strict::Conflict(logger_, err, codes_[added.stored], added.stored)
                       : WriteFailure(logger_, err);
    if (exists && strict_) {
      // The strict conflict's index is of the batch; the line says where.
      boost::json::value body = boost::json::parse(res.body);
      body.as_object().erase("index");
      res.body = EncodeJSON(body);
    }
    answer_ = WithPosition(std::move(res), stored_, line);
    co_return false;
  }

  Response Failure(const errors::Error& err) { return WriteFailure(logger_, LineError(err)); }

  errors::Error LineError(const errors::Error& err) const {
    return errors::Wrap(err, "line " + std::to_string(line_) + ": " + err.Message());
  }

  const produce::Service& svc_;
  logging::Logger& logger_;
  const bool strict_;
  ProduceMetrics* metrics_;
  std::vector<produce::Item> batch_;
  std::vector<std::uint64_t> lines_;  // the line of each item of batch_
  std::string partial_;               // a line whose line feed has not come yet
  std::vector<std::string> codes_;    // strict: the code of each item of batch_
  std::uint64_t line_ = 0;            // lines begun
  std::size_t stored_ = 0;
  std::optional<Response> answer_;  // set once the import has stopped
};

}  // namespace

bool IsImport(std::string_view method, std::string_view path, const HeaderFields& header) {
  if (method != "POST" || (path != "/v1/produce" && path != "/v1/produce/")) return false;
  if (header.count(bhttp::field::content_type) != 1) return false;
  const std::string_view value = header[bhttp::field::content_type];
  return boost::beast::iequals(TrimBlanks(value.substr(0, value.find(';'))),
                               "application/x-ndjson");
}

boost::asio::awaitable<Response> HandleImportProduce(const produce::Service& svc,
                                                     logging::Logger& logger, Request& r,
                                                     bool strict, ProduceMetrics* metrics) {
  CHECK(r.body_stream != nullptr, "an import reads a streamed body");
  Import import(svc, logger, strict, metrics);
  for (;;) {
    errors::Result<std::string_view> piece = co_await r.body_stream->Read();
    if (!piece) co_return co_await import.ReadFailed(piece.error());
    if (piece->empty()) co_return co_await import.Finish();
    if (!co_await import.Take(*piece)) co_return import.TakeAnswer();
  }
}

}  // namespace catalogue::http
