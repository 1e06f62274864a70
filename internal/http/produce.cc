#include "internal/http/produce.h"

#include <utility>
#include <vector>

#include "internal/http/response.h"
#include "internal/produce/models.h"

namespace http {

void handleAddProduce(ProduceService& svc, logging::Logger& logger, ResponseWriter& w, Request& r) {
  if (r.bodyError) {
    (void)writeError(logger, w, r.bodyError, 400);
    return;
  }
  errors::Result<std::vector<produce::Item>> items = produce::DecodeItems(r.body);
  if (!items) {
    (void)writeError(logger, w, items.error(), 400);
    return;
  }
  if (errors::Status added = svc.Add(std::move(*items)); !added) {
    (void)writeError(logger, w, added.error(), 500);
    return;
  }
  (void)writeSuccess(w, std::nullopt, 201);
}

void produceGroup(Router& router, std::shared_ptr<ProduceService> svc,
                  std::shared_ptr<logging::Logger> logger) {
  router.Group([&](Router& group) {
    group.Route("/produce", [&](Router& produce) {
      produce.Post("/", [svc, logger](ResponseWriter& w, Request& r) {
        handleAddProduce(*svc, *logger, w, r);
      });
    });
  });
}

}  // namespace http
