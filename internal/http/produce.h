// The produce endpoints: POST "/v1/produce" with a JSON array of items, and
// the read routes. Every failure answers through WriteFailure (response.h):
// the error's code alone picks the status and body, and the log line is
// "request failed: " and the error's message.
#pragma once

#include "internal/feed/feed.h"
#include "internal/http/message.h"
#include "internal/http/produce_metrics.h"
#include "internal/produce/produce.h"
#include "pkg/logging/logging.h"

namespace catalogue::http {

// Decodes the body as a list of items and adds them: 201 with no body when
// every item is stored; 400 with the error body when the body could not be
// read or decoded; 500 with the error body when the service refuses an item,
// 503 when the store could not be asked (each read route answers 503 so too).
// The body is decoded straight into the keys and texts of the batch and
// freed before the store is called. A price that throws while decoding
// propagates to the recovery stage. With
// metrics, counts the items stored and the item refused for a stored code.
boost::asio::awaitable<Response> HandleAddProduce(const produce::Service& svc,
                                                  logging::Logger& logger, Request& r,
                                                  ProduceMetrics* metrics = nullptr);

// GET "/v1/produce" and "/v1/produce/": a page of the stored items in id
// order as a JSON array. Query `limit` (1 to 10000, default 1000) is the page
// size and `cursor` continues after a page; a Link header with rel="next"
// names the next page when more items follow. A malformed limit or cursor
// answers 400; with strict its body names the parameter, as strict::BadField.
// With feed, a page (not the export) carries X-Last-Event-ID: the feed's
// newest id, read before the page (events.h).
boost::asio::awaitable<Response> HandleListProduce(const produce::Service& svc,
                                                   logging::Logger& logger, Request& r,
                                                   bool strict = false,
                                                   const feed::Feed* feed = nullptr);

// GET "/v1/produce/{code}": the stored item of the percent-decoded code, in
// any letter case, with its ETag; 304 with the ETag and no body when
// If-None-Match names it (or is "*"); 404 with the error body when there is
// none, an ordinary answer logged at info.
boost::asio::awaitable<Response> HandleGetProduce(const produce::Service& svc,
                                                  logging::Logger& logger, Request& r,
                                                  bool strict = false);

// DELETE "/v1/produce/{code}": removes the item; 204, or 404 with the error
// body when there is none (logged at info, whatever If-Match says). With
// If-Match, 412 {"message":"Precondition Failed"} and nothing removed when
// the stored item's tag is not named (test and removal one step of the
// store).
boost::asio::awaitable<Response> HandleDeleteProduce(const produce::Service& svc,
                                                     logging::Logger& logger, Request& r,
                                                     bool strict = false,
                                                     ProduceMetrics* metrics = nullptr);

// The answers of the two change routes: the stored item as the body with
// its ETag; 412 {"message":"Precondition Failed"} with nothing changed when
// If-Match / If-None-Match (preconditions.h) is not met by the stored item,
// the test and the change one step of the store; 404 and 412 are logged at
// info, as a client's ordinary answers. A body that cannot be used is 400
// (strict: the strict shape, without index; 413 over the cap). Counted in
// produce_items_added_total (PUT 201), produce_items_updated_total and
// produce_precondition_failed_total.

// PUT "/v1/produce/{code}" with one item, decoded as an element of a posted
// array: 201 when the code was not stored, 200 when it replaced the stored
// item; 400 when the item's code is not the path's in any letter case.
boost::asio::awaitable<Response> HandlePutProduce(const produce::Service& svc,
                                                  logging::Logger& logger, Request& r,
                                                  bool strict = false,
                                                  ProduceMetrics* metrics = nullptr);

// PATCH "/v1/produce/{code}" with a JSON merge patch (produce::MergePatch) of
// the stored item: 200; 404 when none is stored; 400 for a patch refused or
// whose result is not an item. The Content-Type check is RequireJSONBody's.
boost::asio::awaitable<Response> HandlePatchProduce(const produce::Service& svc,
                                                    logging::Logger& logger, Request& r,
                                                    bool strict = false,
                                                    ProduceMetrics* metrics = nullptr);

}  // namespace catalogue::http
