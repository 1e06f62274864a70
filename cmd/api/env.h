// The service's settings: read once at start from environment variables, which
// the dotenv file "cmd/api/.env" may seed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace api {

// The dotenv file, relative to the working directory.
inline constexpr char kDotenvPath[] = "cmd/api/.env";

// Defaults, as texts that go through the same conversion as a variable's
// value.
inline constexpr char kDefaultEnv[] = "dev";
inline constexpr char kDefaultAPIPort[] = "3000";
inline constexpr char kDefaultLogLevel[] = "debug";
// TRUSTEDPROXIES defaults to http::kDefaultTrustedProxies.

// The settings record. Each field is read from the variable named as the
// field in capitals (ENV, APIPORT, LOGLEVEL, TRUSTEDPROXIES).
struct config {
  std::string Env;             // deployment name, kept by the server
  std::int64_t APIPort = 0;    // TCP port to listen on
  std::string LogLevel;        // the levelled logger's threshold, parsed at start
  std::string TrustedProxies;  // peers whose forwarding headers are believed
};

// A variable's value, or nothing when it is not set. A set but empty
// variable gives the empty text.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment as a Lookup.
std::optional<std::string> processEnv(const std::string& name);

// Converts text to a signed 64-bit integer: an optional sign, then decimal
// digits, or digits after a 0x, 0o or 0b prefix (either case), or octal
// digits after a leading 0. Single underscores may stand between digits or
// after a prefix; nothing else, white space included, is allowed. Fails with
// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
errors::Result<std::int64_t> parseInt(std::string_view text);

// Fills a config from the variables, in field order; stops at the first
// setting that does not convert, with an error naming it.
errors::Result<config> fillConfig(const Lookup& lookup);

// Seeds the environment from the dotenv file (whatever happens to it), then
// fills a config from the environment.
errors::Result<config> load();

}  // namespace api
