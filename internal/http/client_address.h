// The client-address stage: the forwarding headers "X-Real-IP" and
// "X-Forwarded-For" replace the request's remote address, but only when the
// connection's peer is a trusted proxy, so that other clients cannot forge
// the address the request log records.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/http/handler.h"
#include "pkg/errors/errors.h"

namespace http {

// A set of IPv4 and IPv6 networks.
class TrustedProxies {
 public:
  // One network: a 16-byte address (IPv4 as ::ffff:a.b.c.d) and the number
  // of leading bits that must match.
  struct Network {
    std::array<std::uint8_t, 16> address{};
    int bits = 0;
  };

  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<Network> networks) : networks_(std::move(networks)) {}

  // Whether the textual IPv4 or IPv6 address (no port, no brackets) lies in
  // one of the networks. An IPv4-mapped IPv6 address counts as its IPv4
  // address; text that is no address is never trusted.
  bool Contains(std::string_view ip) const;

  bool Empty() const { return networks_.empty(); }

 private:
  std::vector<Network> networks_;
};

// The default of the TRUSTEDPROXIES setting: loopback and private networks.
inline constexpr std::string_view kDefaultTrustedProxies =
    "127.0.0.0/8,::1/128,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7";

// Parses a comma-separated list of IPv4/IPv6 addresses and CIDR ranges
// (spaces around entries are allowed). Empty text trusts no one. A malformed
// entry fails with a message that quotes it.
errors::Result<TrustedProxies> ParseTrustedProxies(std::string_view text);

// From a trusted peer (Request::peerIP): a non-empty "X-Real-IP" becomes the
// remote address; otherwise a non-empty "X-Forwarded-For" up to its first
// ", " does. The values are not validated. Other peers' headers are ignored.
Stage clientAddressStage(std::shared_ptr<const TrustedProxies> trusted);

}  // namespace http
