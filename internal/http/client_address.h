// The client-address stage: the forwarding headers "X-Real-IP" and
// "X-Forwarded-For" replace the request's remote address, but only when the
// connection's peer is a trusted proxy, so that other clients cannot forge
// the address the request log records.
#pragma once

#include <memory>

#include "internal/http/message.h"
#include "pkg/netaddr/networks.h"

namespace catalogue::http {

// From a trusted peer (Request::peer_ip): a non-empty "X-Real-IP" is the
// forwarded address; otherwise a non-empty "X-Forwarded-For" up to its first
// ", " is. The forwarded address replaces the remote address, verbatim, only
// when it is an IP address (netaddr::IsAddress: no port, brackets, spaces,
// quotes or control characters); any other forwarded text leaves the peer's
// own address, so what the request log records is always an address. Other
// peers' headers are ignored. A filter: it waits for nothing.
Stage ClientAddressStage(std::shared_ptr<const netaddr::Networks> trusted);

}  // namespace catalogue::http
