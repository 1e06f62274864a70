// Networks: a set of IPv4 and IPv6 networks (addresses and CIDR ranges), and
// the test whether an address lies in one of them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace catalogue::netaddr {

class Networks {
 public:
  // One network: a 16-byte address (IPv4 as ::ffff:a.b.c.d) and the number
  // of leading bits that must match.
  struct Network {
    std::array<std::uint8_t, 16> address{};
    int bits = 0;
  };

  Networks() = default;
  explicit Networks(std::vector<Network> networks) : networks_(std::move(networks)) {}

  // Whether the textual IPv4 or IPv6 address (no port, no brackets) lies in
  // one of the networks. An IPv4-mapped IPv6 address counts as its IPv4
  // address; text that is no address is never contained.
  bool Contains(std::string_view ip) const;

  bool Empty() const { return networks_.empty(); }

 private:
  std::vector<Network> networks_;
};

// Whether text is one IPv4 address in dotted-decimal form (four decimal
// numbers 0-255, no leading zeros) or one IPv6 address in any form
// inet_pton(3) accepts (compressed, with an embedded IPv4 part), and nothing
// else: no port, no brackets, no zone, no spaces. Texts longer than the
// longest address are refused without being read.
bool IsAddress(std::string_view text);

// Parses a comma-separated list of IPv4/IPv6 addresses and CIDR ranges
// (spaces around entries are allowed); empty text gives the empty set. A
// malformed entry fails with `invalid <noun> "<entry>": ...`, noun naming
// what the list is of (e.g. "trusted proxy").
errors::Result<Networks> ParseNetworks(std::string_view text, std::string_view noun);

}  // namespace catalogue::netaddr
