/*
 * Reduces addresses and CIDR ranges to one 16-byte form and answers membership by comparing
 * leading bits. IPv4 is stored under the ::ffff: prefix, so one masked comparison serves both
 * families. ParseNetworks cuts the list at commas and ParseNetwork clears the host bits of each
 * entry; InNetwork relies on that and masks only the address asked about. IsAddress and Contains
 * share one address parser, so they agree on what an address is.
 */
#include "pkg/netaddr/networks.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace catalogue::netaddr {
namespace {

using Address = std::array<std::uint8_t, 16>;

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

struct Parsed {
  Address address{};
  bool v4 = false;  // written as IPv4
};

// IPv4 or IPv6 text to a 16-byte address; IPv4 comes out as ::ffff:a.b.c.d,
// the same bytes as its IPv4-mapped IPv6 form.
std::optional<Parsed> ParseAddress(std::string_view text) {
  // inet_pton wants a terminated string; longer text is no address, nor is
  // text with a NUL, which inet_pton would take as its end.
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Parsed p;
  unsigned char v4[4];
  if (inet_pton(AF_INET, buf, v4) == 1) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), p.address.begin());
    std::copy(v4, v4 + 4, p.address.begin() + 12);
    p.v4 = true;
    return p;
  }
  if (inet_pton(AF_INET6, buf, p.address.data()) != 1) return std::nullopt;
  return p;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "addr" or "addr/bits"; the host bits of the address are cleared.
std::optional<Networks::Network> ParseNetwork(std::string_view entry) {
  std::size_t slash = entry.find('/');
  std::optional<Parsed> parsed = ParseAddress(entry.substr(0, slash));
  if (!parsed) return std::nullopt;
  int maxBits = parsed->v4 ? 32 : 128;
  int bits = maxBits;
  if (slash != std::string_view::npos) {
    std::string_view digits = entry.substr(slash + 1);
    // Digits only: from_chars alone would also take a sign ("-0").
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    // At most three digits arrive here, so the number fits an int and the range test does the
    // rest: "999" parses and is then refused.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (ec != std::errc() || end != digits.data() + digits.size() || bits < 0 || bits > maxBits) {
      return std::nullopt;
    }
  }
  Networks::Network net;
  net.bits = parsed->v4 ? bits + 96 : bits;
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(net.bits - 8 * i, 0, 8);
    auto mask = static_cast<std::uint8_t>(0xff00 >> keep);
    net.address[static_cast<std::size_t>(i)] = parsed->address[static_cast<std::size_t>(i)] & mask;
  }
  return net;
}

bool InNetwork(const Address& a, const Networks::Network& net) {
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(net.bits - 8 * i, 0, 8);
    // Later bytes keep nothing either; with 0 bits this matches at the first byte.
    if (keep == 0) return true;
    auto mask = static_cast<std::uint8_t>(0xff00 >> keep);
    if ((a[static_cast<std::size_t>(i)] & mask) != net.address[static_cast<std::size_t>(i)])
      return false;
  }
  return true;
}

}  // namespace

bool IsAddress(std::string_view text) { return ParseAddress(text).has_value(); }

bool Networks::Contains(std::string_view ip) const {
  if (networks_.empty()) return false;
  std::optional<Parsed> parsed = ParseAddress(ip);
  if (!parsed) return false;
  for (const Network& net : networks_) {
    if (InNetwork(parsed->address, net)) return true;
  }
  return false;
}

errors::Result<Networks> ParseNetworks(std::string_view text, std::string_view noun) {
  std::vector<Networks::Network> networks;
  // Without this test the loop would take blank text as one empty entry and fail.
  if (TrimSpaces(text).empty()) return Networks(std::move(networks));
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view entry = TrimSpaces(text.substr(0, comma));
    std::optional<Networks::Network> net = ParseNetwork(entry);
    if (!net) {
      return errors::Fail(errors::Error(
          fmt::format("invalid {} \"{}\": not an IP address or CIDR range", noun, entry)));
    }
    networks.push_back(*net);
    if (comma == std::string_view::npos) break;
    // After a trailing comma the remaining text is empty, and the next round refuses it as an
    // entry.
    text.remove_prefix(comma + 1);
  }
  return Networks(std::move(networks));
}

}  // namespace catalogue::netaddr
