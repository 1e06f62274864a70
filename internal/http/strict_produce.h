// POST "/v1/produce" under STRICT=true: the strict decoding of the body and
// answers that say what to fix (see strict_answers.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "internal/http/message.h"
#include "internal/http/produce_metrics.h"
#include "internal/produce/produce.h"
#include "pkg/logging/logging.h"

namespace catalogue::http {

// Decodes the body with produce::DecodeItemsStrict and adds the items: 201
// with no body when every item is stored; 413 for a body over the cap; 400
// naming every bad field (or the body that could not be read); 409 naming
// the first item whose code is already stored and its index, the items
// before it stored; 503 when the store could not be asked, 500 for any other
// failure, both logged at error. Never throws for a body. Counts as
// HandleAddProduce does. The Content-Type check is RequireJSONBody's.
boost::asio::awaitable<Response> HandleAddProduceStrict(const produce::Service& svc,
                                                        logging::Logger& logger, Request& r,
                                                        ProduceMetrics* metrics = nullptr);

}  // namespace catalogue::http
