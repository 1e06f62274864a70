// Fuzzes the trusted-proxy list and its membership test, which decide whose
// forwarding headers may replace the client address.
//
// The input's first line is a list of networks, every further line an
// address to test. The list must parse exactly when each comma-separated
// entry, spaces trimmed, is an IPv4 or IPv6 address with an optional
// "/bits" within the family's width (or the whole text is blank); each
// address must be contained exactly when it matches the leading bits of one
// network, compared here as 128-bit integers, IPv4 as ::ffff:a.b.c.d.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/netaddr/networks.h"

using namespace catalogue;

namespace {

using U128 = unsigned __int128;

struct Net {
  U128 address;
  int bits;  // of the 128
};

std::optional<std::pair<U128, bool>> Address(std::string_view text) {
  const std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  unsigned char b[16];
  bool v4 = false;
  if (inet_pton(AF_INET, s.c_str(), b + 12) == 1) {
    for (int i = 0; i < 10; ++i) b[i] = 0;
    b[10] = b[11] = 0xff;
    v4 = true;
  } else if (inet_pton(AF_INET6, s.c_str(), b) != 1) {
    return std::nullopt;
  }
  U128 a = 0;
  for (unsigned char c : b) a = (a << 8) | c;
  return std::pair{a, v4};
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::optional<std::vector<Net>> Networks(std::string_view text) {
  std::vector<Net> nets;
  if (Trim(text).empty()) return nets;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string_view entry = Trim(text.substr(start, comma - start));
    const std::size_t slash = entry.find('/');
    auto a = Address(entry.substr(0, slash));
    if (!a) return std::nullopt;
    const int width = a->second ? 32 : 128;
    int bits = width;
    if (slash != std::string_view::npos) {
      std::string_view digits = entry.substr(slash + 1);
      if (digits.empty() || digits.size() > 3) return std::nullopt;
      bits = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        bits = bits * 10 + (c - '0');
      }
      if (bits > width) return std::nullopt;
    }
    nets.push_back({a->first, bits + (a->second ? 96 : 0)});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return nets;
}

bool Inside(U128 a, const Net& n) {
  if (n.bits == 0) return true;
  const U128 mask = ~U128{0} << (128 - n.bits);
  return (a & mask) == (n.address & mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  const std::string_view list = input.substr(0, lf);
  // Tabs around entries are a leniency of the parser, not a rule to check.
  // NUL bytes cannot reach it: the list comes from an environment variable
  // and the addresses from the socket.
  if (input.find_first_of(std::string_view("\t\0", 2)) != std::string_view::npos) return 0;

  const auto parsed = netaddr::ParseNetworks(list, "trusted proxy");
  const auto want = Networks(list);
  FUZZ_CHECK(parsed.has_value() == want.has_value(), std::string(list));
  if (!parsed) {
    FUZZ_CHECK(parsed.error().Message().find("invalid trusted proxy") != std::string::npos);
    return 0;
  }
  FUZZ_CHECK(parsed->Empty() == want->empty(), std::string(list));

  std::string_view rest = lf == std::string_view::npos ? "" : input.substr(lf + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view ip = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    bool inside = false;
    if (auto a = Address(ip)) {
      for (const Net& n : *want) inside = inside || Inside(a->first, n);
    }
    FUZZ_CHECK(parsed->Contains(ip) == inside,
               std::string(list) + " contains " + std::string(ip) +
                   (inside ? " should be true" : " should be false"));
  }
  return 0;
}
