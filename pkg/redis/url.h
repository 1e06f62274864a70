// Where the Redis server is and how to log in to it, read from a URL:
//
//   redis://[[user]:password@]host[:port][/db]   TCP; port 6379 and db 0 by default
//   unix:///path/redis.sock[?db=N]               a unix-domain socket; db 0 by default
//   redis+sentinel://[[user]:password@]host:port[,host:port...]/MASTERNAME[/db]
//                                                the primary that Redis Sentinel
//                                                names MASTERNAME, asked of the
//                                                sentinels listed, in turn
//
// In the sentinel form every sentinel needs its port, and the user and
// password are those of the primary (the sentinels are asked without AUTH).
//
// The host is a name, an IPv4 address or an IPv6 address in brackets. User and
// password may be percent-encoded. No error message ever contains the password,
// and Redacted prints a URL with the password masked, for logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace catalogue::redis {

inline constexpr int kDefaultPort = 6379;

// A host and port of a sentinel.
struct Endpoint {
  std::string host;  // an IPv6 address without its brackets
  int port = 0;

  // "host:port", "[v6]:port".
  std::string Address() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct URL {
  enum class Transport { kTcp, kUnix, kSentinel };

  Transport transport = Transport::kTcp;
  std::string user;         // empty: the default user
  std::string password;     // empty: no AUTH
  std::string host;         // TCP only; an IPv6 address without its brackets
  int port = kDefaultPort;  // TCP only
  std::string path;         // unix only: the socket's absolute path
  std::int64_t db = 0;
  std::vector<Endpoint> sentinels;  // sentinel only: asked in this order
  std::string master;               // sentinel only: the name the sentinels know the primary by

  // "host:port" ("[v6]:port") for TCP, the socket path for unix; for
  // sentinel, the sentinels' list.
  std::string Address() const;

  // The URL in its canonical form with the password (if any) shown as "***".
  std::string Redacted() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Reads text as one of the three forms above; anything else is an error whose
// message says what is wrong with it.
errors::Result<URL> ParseURL(std::string_view text);

}  // namespace catalogue::redis
