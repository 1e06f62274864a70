// The produce endpoint: POST "/v1/produce" with a JSON array of items.
#pragma once

#include <memory>

#include "internal/http/handler.h"
#include "internal/http/interfaces.h"
#include "internal/http/router.h"
#include "pkg/logging/logging.h"

namespace http {

// Decodes the body as a list of items and adds them: 201 with no body when
// every item is stored; 400 with the error body when the body could not be
// read or decoded; 500 with the error body when the service refuses an item.
// A price that throws while decoding propagates to the recovery stage.
void handleAddProduce(ProduceService& svc, logging::Logger& logger, ResponseWriter& w, Request& r);

// Mounts "/produce" on a group of router, with POST "/" (so "/produce" and
// "/produce/") to handleAddProduce.
void produceGroup(Router& router, std::shared_ptr<ProduceService> svc,
                  std::shared_ptr<logging::Logger> logger);

}  // namespace http
