// The client-address stage: the forwarding headers "X-Real-IP" and
// "X-Forwarded-For" replace the request's remote address, but only when the
// connection's peer is a trusted proxy, so that other clients cannot forge
// the address the request log records.
#pragma once

#include <memory>

#include "internal/http/message.h"
#include "pkg/netaddr/networks.h"

namespace http {

// From a trusted peer (Request::peerIP): a non-empty "X-Real-IP" becomes the
// remote address; otherwise a non-empty "X-Forwarded-For" up to its first
// ", " does. The values are not validated. Other peers' headers are ignored.
Stage ClientAddressStage(std::shared_ptr<const netaddr::Networks> trusted);

}  // namespace http
