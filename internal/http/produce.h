// The produce endpoints: POST "/v1/produce" with a JSON array of items, and
// the read routes. Every failure answers through WriteFailure (response.h):
// the error's code alone picks the status and body, and the log line is
// "request failed: " and the error's message.
#pragma once

#include "internal/http/message.h"
#include "internal/http/produce_metrics.h"
#include "internal/produce/produce.h"
#include "pkg/logging/logging.h"

namespace http {

// Decodes the body as a list of items and adds them: 201 with no body when
// every item is stored; 400 with the error body when the body could not be
// read or decoded; 500 with the error body when the service refuses an item,
// 503 when the store could not be asked (each read route answers 503 so too).
// A price that throws while decoding propagates to the recovery stage. With
// metrics, counts the items stored and the item refused for a stored code.
boost::asio::awaitable<Response> HandleAddProduce(const produce::Service& svc,
                                                  logging::Logger& logger, Request& r,
                                                  ProduceMetrics* metrics = nullptr);

// GET "/v1/produce" and "/v1/produce/": a page of the stored items in id
// order as a JSON array. Query `limit` (1 to 10000, default 1000) is the page
// size and `cursor` continues after a page; a Link header with rel="next"
// names the next page when more items follow. A malformed limit or cursor
// answers 400; with strict its body names the parameter, as strict::BadField.
boost::asio::awaitable<Response> HandleListProduce(const produce::Service& svc,
                                                   logging::Logger& logger, Request& r,
                                                   bool strict = false);

// GET "/v1/produce/{code}": the stored item of the percent-decoded code, in
// any letter case; 404 with the error body when there is none (with strict,
// logged at info: a client's mistake).
boost::asio::awaitable<Response> HandleGetProduce(const produce::Service& svc,
                                                  logging::Logger& logger, Request& r,
                                                  bool strict = false);

// DELETE "/v1/produce/{code}": removes the item; 204, or 404 with the error
// body when there is none (with strict, logged at info).
boost::asio::awaitable<Response> HandleDeleteProduce(const produce::Service& svc,
                                                     logging::Logger& logger, Request& r,
                                                     bool strict = false);

}  // namespace http
