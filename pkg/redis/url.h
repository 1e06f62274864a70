// Where the Redis server is and how to log in to it, read from a URL:
//
//   redis://[[user]:password@]host[:port][/db]   TCP; port 6379 and db 0 by default
//   unix:///path/redis.sock[?db=N]               a unix-domain socket; db 0 by default
//
// The host is a name, an IPv4 address or an IPv6 address in brackets. User and
// password may be percent-encoded. No error message ever contains the password,
// and Redacted prints a URL with the password masked, for logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace redis {

inline constexpr int kDefaultPort = 6379;

struct URL {
  enum class Transport { kTcp, kUnix };

  Transport transport = Transport::kTcp;
  std::string user;         // empty: the default user
  std::string password;     // empty: no AUTH
  std::string host;         // TCP only; an IPv6 address without its brackets
  int port = kDefaultPort;  // TCP only
  std::string path;         // unix only: the socket's absolute path
  std::int64_t db = 0;

  // "host:port" ("[v6]:port") for TCP, the socket path for unix.
  std::string Address() const;

  // The URL in its canonical form with the password (if any) shown as "***".
  std::string Redacted() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Reads text as one of the two forms above; anything else is an error whose
// message says what is wrong with it.
errors::Result<URL> ParseURL(std::string_view text);

}  // namespace redis
