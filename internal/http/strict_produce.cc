#include "internal/http/strict_produce.h"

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

// What a body that could not be read is reported as.
Response ReadFailure(logging::Logger& logger, const errors::Error& err) {
  if (errors::Is(err, ErrBodyMemory)) return WriteFailure(logger, err);
  if (errors::Is(err, ErrBodyTooLarge)) return strict::ContentTooLarge(logger, err);
  return strict::BadField(logger, err, "", "body could not be read");
}

// The code of the item at index in a body that decoded: read again, so that
// a batch that is stored keeps no copy of its codes.
std::string CodeAt(std::string_view body, std::size_t index) {
  produce::StrictItems items = produce::DecodeItemsStrict(body);
  CHECK(items.has_value() && index < items->size(), "the refused item is in the body");
  return std::move((*items)[index].code);
}

}  // namespace

boost::asio::awaitable<Response> HandleAddProduceStrict(const produce::Service& svc,
                                                        logging::Logger& logger, Request& r,
                                                        ProduceMetrics* metrics) {
  if (r.body_error) co_return ReadFailure(logger, *r.body_error);
  produce::StrictItems items = produce::DecodeItemsStrict(r.body);
  if (!items) co_return strict::BadRequest(logger, items.error());
  produce::BatchOutcome added = co_await svc.Add(std::move(*items));
  const bool exists = !added.status && errors::IsAlreadyExists(added.status.error());
  if (metrics != nullptr) {
    metrics->items_added.Add(added.stored);
    if (exists) metrics->items_refused.Inc();
  }
  if (exists) {
    co_return strict::Conflict(logger, added.status.error(), CodeAt(r.body, added.stored),
                               added.stored);
  }
  if (!added.status) co_return WriteFailure(logger, added.status.error());
  co_return WriteSuccess(std::nullopt, 201);
}

}  // namespace catalogue::http
