/*
 * Turns the text of a Redis URL into a URL value, and such a value back into text for display.
 * ParseURL picks a parser by scheme; the TCP and sentinel parsers first cut off the user
 * information, then split the rest at slashes into address, name and database. Helpers fill in the
 * URL they are handed and report the first problem as an error, at which the parsers return that
 * error and drop the partly filled value.
 */
#include "pkg/redis/url.h"

#include <sys/un.h>

#include <boost/asio/ip/address_v6.hpp>
#include <limits>
#include <optional>

namespace catalogue::redis {
namespace {

constexpr std::string_view kRedisScheme = "redis://";
constexpr std::string_view kUnixScheme = "unix://";
constexpr std::string_view kSentinelScheme = "redis+sentinel://";
// More sentinels than any deployment runs; bounds the list a URL may hold.
constexpr std::size_t kMostSentinels = 64;

std::unexpected<errors::Error> Bad(std::string why) {
  return errors::Fail(errors::Error("invalid redis URL: " + why));
}

bool StartsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A decimal number of digits only (no sign, no spaces) within [low, high].
std::optional<std::int64_t> Decimal(std::string_view text, std::int64_t low, std::int64_t high) {
  // Eighteen digits stay below the limit of about 9.2e18 of an int64, so the loop cannot overflow.
  // Leading zeros are accepted within that length: "007" gives 7.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; none when one is malformed.
std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; the loop's own increment passes the '%'.
    i += 2;
  }
  return out;
}

bool HostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// "[user]:password" into url. Messages never quote the text: it holds the password.
errors::Status ParseUserInfo(std::string_view info, URL& url) {
  // The first colon divides the two, so "bob:a:b" means user "bob" and password "a:b". A colon
  // within the user name has to be written %3A.
  const std::size_t colon = info.find(':');
  if (colon == std::string_view::npos) {
    return Bad("user information needs a password: [user]:password@");
  }
  auto user = PercentDecoded(info.substr(0, colon));
  if (!user) return Bad("malformed percent-encoding in the user name");
  auto password = PercentDecoded(info.substr(colon + 1));
  if (!password) return Bad("malformed percent-encoding in the password");
  // An empty password elsewhere means that there is no login, as in Redacted, so one given
  // explicitly is refused.
  if (password->empty()) return Bad("the password is empty");
  url.user = std::move(*user);
  url.password = std::move(*password);
  return {};
}

// "host[:port]" or "[v6][:port]" into url; portGiven (when not null) says
// whether the text named a port.
errors::Status ParseHostPort(std::string_view text, URL& url, bool* portGiven = nullptr) {
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Bad("unclosed '[' in the host");
    // The host is kept without its brackets: "[::1]:6380" gives "::1" here and leaves ":6380" for
    // the port. Endpoint::Address puts them back.
    const std::string host(text.substr(1, close - 1));
    boost::system::error_code ec;
    // Called for its error code only; the text is stored as written.
    boost::asio::ip::make_address_v6(host, ec);
    if (ec) return Bad("\"" + host + "\" is not an IPv6 address");
    url.host = host;
    text.remove_prefix(close + 1);
    if (!text.empty() && !text.starts_with(':')) return Bad("unexpected text after ']'");
    if (!text.empty()) port = text.substr(1);
    // Without this check a lone ':' would leave port empty and pass for an address that names no
    // port.
    if (text == ":") return Bad("the port is empty");
  } else {
    // The first colon ends the host, so an IPv6 address without brackets fails: "::1" leaves an
    // empty host.
    const std::size_t colon = text.find(':');
    url.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) return Bad("the port is empty");
    }
    if (url.host.empty()) return Bad("the host is empty");
    for (char c : url.host) {
      if (!HostNameChar(c)) return Bad("\"" + url.host + "\" is not a host name");
    }
  }
  if (portGiven != nullptr) *portGiven = !port.empty();
  // When no port is named, url.port keeps the value it had on entry.
  if (!port.empty()) {
    const auto number = Decimal(port, 1, 65535);
    if (!number) return Bad("port \"" + std::string(port) + "\" is not a number in 1..65535");
    url.port = static_cast<int>(*number);
  }
  return {};
}

// The upper bound is 2147483647, the largest 32-bit signed integer, though the value is stored
// from a 64-bit one.
errors::Status ParseDB(std::string_view text, URL& url) {
  const auto number = Decimal(text, 0, std::numeric_limits<std::int32_t>::max());
  if (!number) return Bad("database \"" + std::string(text) + "\" is not a non-negative integer");
  url.db = *number;
  return {};
}

// Takes the user information, if any, off the front of rest into url, and
// refuses a query or fragment in the rest of a URL of scheme ("redis://"). The last '@'
// ends the user information, so an unescaped '@' or '/' in a password still
// reads as intended; neither can occur after the host.
errors::Status TakeUserInfo(std::string_view& rest, URL& url, std::string_view scheme) {
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    if (auto st = ParseUserInfo(rest.substr(0, at), url); !st) return st;
    rest.remove_prefix(at + 1);
  }
  // Checked after the user information has been removed, so a '?' or '#' in a password is not
  // taken for a query or fragment.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return Bad("a " + std::string(scheme) + " URL takes no query or fragment");
  }
  return {};
}

errors::Result<URL> ParseTCP(std::string_view rest) {
  URL url;
  if (auto st = TakeUserInfo(rest, url, kRedisScheme); !st) return errors::Fail(st.error());
  // The first slash ends the address: "h:6380/3" gives host "h", port 6380 and database 3.
  const std::size_t slash = rest.find('/');
  if (auto st = ParseHostPort(rest.substr(0, slash), url); !st) return errors::Fail(st.error());
  // A bare trailing slash, as in "h:6380/", is accepted and leaves the database as it was.
  if (slash != std::string_view::npos && slash + 1 < rest.size()) {
    if (auto st = ParseDB(rest.substr(slash + 1), url); !st) return errors::Fail(st.error());
  }
  return url;
}

bool MasterNameChar(char c) { return HostNameChar(c) || c == ':'; }

// "host:port[,host:port...]" into url.sentinels.
errors::Status ParseSentinels(std::string_view text, URL& url) {
  if (text.empty()) return Bad("a redis+sentinel:// URL needs at least one sentinel host:port");
  for (;;) {
    const std::size_t comma = text.find(',');
    // Each entry is parsed into a fresh URL, so no host or port carries over from the one before.
    URL one;
    bool portGiven = false;
    if (auto st = ParseHostPort(text.substr(0, comma), one, &portGiven); !st) return st;
    if (!portGiven) return Bad("sentinel \"" + one.host + "\" needs its port: host:port");
    // Tested before adding, so the 64th sentinel is accepted and the 65th refused.
    if (url.sentinels.size() == kMostSentinels) {
      return Bad("more than " + std::to_string(kMostSentinels) + " sentinels");
    }
    url.sentinels.push_back(Endpoint{one.host, one.port});
    if (comma == std::string_view::npos) return {};
    // After a trailing comma the text left is empty, and the next round refuses it for its empty
    // host.
    text.remove_prefix(comma + 1);
  }
}

errors::Result<URL> ParseSentinel(std::string_view rest) {
  URL url;
  url.transport = URL::Transport::kSentinel;
  // The address comes from the list of sentinels, so the single port is cleared.
  url.port = 0;
  if (auto st = TakeUserInfo(rest, url, kSentinelScheme); !st) return errors::Fail(st.error());
  const std::size_t slash = rest.find('/');
  if (auto st = ParseSentinels(rest.substr(0, slash), url); !st) return errors::Fail(st.error());
  if (slash == std::string_view::npos || slash + 1 == rest.size()) {
    return Bad("a redis+sentinel:// URL needs the primary's name: /MASTERNAME");
  }
  rest.remove_prefix(slash + 1);
  // A second slash sets off the database: "main/2" gives the name "main" and database 2, while
  // "main" and "main/" leave the database unchanged.
  const std::size_t dbSlash = rest.find('/');
  url.master = std::string(rest.substr(0, dbSlash));
  if (url.master.empty()) return Bad("the primary's name is empty");
  for (char c : url.master) {
    if (!MasterNameChar(c)) return Bad("\"" + url.master + "\" is not a primary's name");
  }
  if (dbSlash != std::string_view::npos && dbSlash + 1 < rest.size()) {
    if (auto st = ParseDB(rest.substr(dbSlash + 1), url); !st) return errors::Fail(st.error());
  }
  return url;
}

errors::Result<URL> ParseUnix(std::string_view rest) {
  URL url;
  url.transport = URL::Transport::kUnix;
  url.host.clear();
  url.port = 0;
  if (!rest.starts_with('/')) {
    return Bad("a unix:// URL takes no host and needs an absolute path: unix:///path");
  }
  const std::size_t question = rest.find('?');
  // The path is taken literally, with no percent-decoding.
  url.path = std::string(rest.substr(0, question));
  if (url.path.size() == 1) return Bad("the socket path is empty");
  // The comparison is >= because the path needs room for its terminating null: of the 108 bytes on
  // Linux, 107 can be used.
  if (url.path.size() >= sizeof(sockaddr_un{}.sun_path)) return Bad("the socket path is too long");
  if (url.path.find('#') != std::string::npos) return Bad("a unix:// URL takes no fragment");
  if (question == std::string_view::npos) return url;
  const std::string_view query = rest.substr(question + 1);
  if (!query.starts_with("db=")) return Bad("the only query of a unix:// URL is db=N");
  // All that follows "db=" must be the number, so "db=2&x=1" is refused.
  if (auto st = ParseDB(query.substr(3), url); !st) return errors::Fail(st.error());
  return url;
}

}  // namespace

errors::Result<URL> ParseURL(std::string_view text) {
  if (StartsWithFolded(text, kRedisScheme)) return ParseTCP(text.substr(kRedisScheme.size()));
  if (StartsWithFolded(text, kUnixScheme)) return ParseUnix(text.substr(kUnixScheme.size()));
  if (StartsWithFolded(text, kSentinelScheme)) {
    return ParseSentinel(text.substr(kSentinelScheme.size()));
  }
  if (text.empty()) return Bad("empty text");
  // The message leaves out the text given, which may contain a password.
  return Bad("the scheme must be redis://, unix:// or redis+sentinel://");
}

// A colon in the host marks an IPv6 address, which needs brackets to set it apart from the port:
// "fe80::2" with 7000 gives "[fe80::2]:7000".
std::string Endpoint::Address() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string URL::Address() const {
  if (transport == Transport::kUnix) return path;
  if (transport == Transport::kSentinel) {
    std::string list;
    for (const Endpoint& e : sentinels) {
      if (!list.empty()) list += ',';
      list += e.Address();
    }
    return list;
  }
  return Endpoint{host, port}.Address();
}

std::string URL::Redacted() const {
  if (transport == Transport::kUnix) {
    return "unix://" + path + (db != 0 ? "?db=" + std::to_string(db) : "");
  }
  const std::string login = password.empty() ? "" : user + ":***@";
  if (transport == Transport::kSentinel) {
    return "redis+sentinel://" + login + Address() + "/" + master + "/" + std::to_string(db);
  }
  return "redis://" + login + Address() + "/" + std::to_string(db);
}

}  // namespace catalogue::redis
