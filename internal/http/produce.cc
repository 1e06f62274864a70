#include "internal/http/produce.h"

#include <utility>
#include <vector>

#include "internal/http/response.h"
#include "internal/produce/models.h"

namespace http {

namespace {

// writeError's answer; nothing when the status is outside the table, which
// the handlers never ask for.
Response failure(logging::Logger& logger, const errors::Error& err, int status) {
  return writeError(logger, err, status).value_or(Response{});
}

}  // namespace

boost::asio::awaitable<Response> handleAddProduce(const produce::service& svc,
                                                  logging::Logger& logger, Request& r) {
  if (r.bodyError) co_return failure(logger, *r.bodyError, 400);
  errors::Result<std::vector<produce::Item>> items = produce::DecodeItems(r.body);
  if (!items) co_return failure(logger, items.error(), 400);
  produce::AddResult added = co_await svc.Add(std::move(*items));
  if (!added.status) co_return failure(logger, added.status.error(), 500);
  co_return writeSuccess(std::nullopt, 201);
}

}  // namespace http
