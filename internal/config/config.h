// The service's settings: read once at start from environment variables,
// which the dotenv file "cmd/api/.env" may seed, and converted to their types
// by one table of {variable, field, default, parser}.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/auth/token_set.h"
#include "pkg/errors/errors.h"
#include "pkg/journal/journal.h"
#include "pkg/logging/level.h"
#include "pkg/netaddr/networks.h"
#include "pkg/redis/url.h"

namespace catalogue::config {

// The dotenv file, relative to the working directory.
inline constexpr char kDotenvPath[] = "cmd/api/.env";

// The settings record. Each field is read from the variable named as the
// field in capitals, in this order.
struct Config {
  std::string env;                                   // ENV: deployment name
  std::int64_t api_port = 0;                         // APIPORT: TCP port to listen on
  logging::Level log_level = logging::Level::Debug;  // LOGLEVEL: the levelled logger's threshold
  std::shared_ptr<const netaddr::Networks>
      trusted_proxies;            // TRUSTEDPROXIES: forwarding peers believed
  bool read_api = false;          // READAPI: the routes that read and delete items
  bool preflight = false;         // PREFLIGHT: OPTIONS answers 204 on every routed path
  std::int64_t metrics_port = 0;  // METRICSPORT: the metrics listener's port, 0 for none
  // STOREURL: the Redis server that keeps the catalogue; none (the variable
  // empty) keeps it in memory.
  std::optional<redis::URL> store_url;
  bool strict = false;  // STRICT: the strict answers (exact prices, 400 naming fields, 409, 415)
  // WRITETOKENS: the bearer tokens that POST, PUT, PATCH and DELETE need, as
  // digests; null (the variable empty) leaves writes open.
  std::shared_ptr<const auth::TokenSet> write_tokens;
  // DATAFILE: the journal that keeps the in-memory catalogue across restarts;
  // empty keeps nothing on disk. Refused together with STOREURL.
  std::string data_file;
  // FSYNC: when a change is acknowledged (with DATAFILE): after its fdatasync
  // (always), once written with a sync each second (everysec), or once written (off).
  journal::SyncMode fsync = journal::SyncMode::kAlways;
  // BODYMEMORY: the request body bytes held in memory at once; beyond it a
  // new body is answered 503 with Retry-After. 0: no bound.
  std::int64_t body_memory = 0;
  // STOREREPLICAS: with STOREURL, the replicas of the Redis primary that
  // must have each write (WAIT) before it is acknowledged; 0 asks for none.
  std::int64_t store_replicas = 0;
  // WEBUI: GET / serves the catalogue page. Needs READAPI, whose routes the
  // page uses.
  bool web_ui = false;
  // READFROM: with STOREURL, local answers reads from a copy of the
  // catalogue kept in memory and followed through the stream of changes;
  // store reads every item from Redis.
  enum class ReadSource { kStore, kLocal };
  ReadSource read_from = ReadSource::kStore;
};

// A variable's value, or nothing when it is not set. A set but empty
// variable gives the empty text.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment as a Lookup.
std::optional<std::string> ProcessEnv(const std::string& name);

// Fills a Config from the variables, in field order, each absent variable
// taking its default text; stops at the first setting that does not convert.
// The error reads "load settings: VAR (Field): " and the reason, except for
// the level, whose parser's message stands alone.
errors::Result<Config> Fill(const Lookup& lookup);

// Seeds the environment from the dotenv file (whatever happens to it), then
// fills a Config from the environment.
errors::Result<Config> Load();

// Every setting with its default text, one "VAR (default "text")" line each,
// for a usage message. A secret setting (WRITETOKENS) adds whether lookup
// finds it set and never shows its value: "VAR (default ""; set)".
std::string Describe(const Lookup& lookup = ProcessEnv);

}  // namespace catalogue::config
