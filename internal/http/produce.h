// The produce endpoints: POST "/v1/produce" with a JSON array of items.
#pragma once

#include "internal/http/message.h"
#include "internal/produce/produce.h"
#include "pkg/logging/logging.h"

namespace http {

// Decodes the body as a list of items and adds them: 201 with no body when
// every item is stored; 400 with the error body when the body could not be
// read or decoded; 500 with the error body when the service refuses an item.
// A price that throws while decoding propagates to the recovery stage.
boost::asio::awaitable<Response> handleAddProduce(const produce::service& svc,
                                                  logging::Logger& logger, Request& r);

}  // namespace http
