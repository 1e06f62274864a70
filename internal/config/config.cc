#include "internal/config/config.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include "internal/config/dotenv.h"
#include "internal/config/parse.h"

namespace catalogue::config {

namespace {

// Converts a text into its field of c, or says why it cannot.
using Parser = errors::Status (*)(const std::string& text, Config& c);

struct Setting {
  std::string_view variable;
  std::string_view field;
  std::string_view fallback;  // the default, as text that goes through the parser
  Parser parse;
  // Whether the parser's message stands alone, without the "load settings"
  // prefix.
  bool bare = false;
  // Whether the value is a secret: usage says only whether it is set.
  bool secret = false;
};

errors::Status FailConvert(const std::string& text, std::string_view type,
                           const errors::Error& why) {
  return errors::Fail(errors::Error("cannot convert '" + text + "' to " + std::string(type) + ": " +
                                    why.Message()));
}

errors::Status ParseEnv(const std::string& text, Config& c) {
  c.env = text;
  return {};
}

errors::Status ParseIntInto(const std::string& text, std::int64_t& into) {
  auto n = ParseInt(text);
  if (!n) return FailConvert(text, "int", n.error());
  into = *n;
  return {};
}

errors::Status ParseBoolInto(const std::string& text, bool& into) {
  auto b = ParseBool(text);
  if (!b) return FailConvert(text, "bool", b.error());
  into = *b;
  return {};
}

errors::Status ParsePort(const std::string& text, Config& c) {
  return ParseIntInto(text, c.api_port);
}

errors::Status ParseReadAPI(const std::string& text, Config& c) {
  return ParseBoolInto(text, c.read_api);
}

errors::Status ParsePreflight(const std::string& text, Config& c) {
  return ParseBoolInto(text, c.preflight);
}

errors::Status ParseStrict(const std::string& text, Config& c) {
  return ParseBoolInto(text, c.strict);
}

// Read after APIPORT, so the two can be compared.
errors::Status ParseMetricsPort(const std::string& text, Config& c) {
  if (auto st = ParseIntInto(text, c.metrics_port); !st) return st;
  if (c.metrics_port != 0 && c.metrics_port == c.api_port) {
    return errors::Fail(errors::Error("port " + text + " is already APIPORT"));
  }
  return {};
}

errors::Status ParseLogLevel(const std::string& text, Config& c) {
  auto level = logging::ParseLevel(text);
  if (!level) return errors::Fail(level.error());
  c.log_level = *level;
  return {};
}

errors::Status ParseTrustedProxies(const std::string& text, Config& c) {
  auto networks = netaddr::ParseNetworks(text, "trusted proxy");
  if (!networks) return errors::Fail(networks.error());
  c.trusted_proxies = std::make_shared<const netaddr::Networks>(std::move(*networks));
  return {};
}

// Empty keeps the in-memory store. The reason of a bad URL never holds its
// password.
errors::Status ParseStoreURL(const std::string& text, Config& c) {
  if (text.empty()) {
    c.store_url.reset();
    return {};
  }
  auto url = redis::ParseURL(text);
  if (!url) return errors::Fail(url.error());
  c.store_url = std::move(*url);
  return {};
}

// Empty leaves writes open. The reason of a bad list names the token by its
// place, never by its text.
errors::Status ParseWriteTokens(const std::string& text, Config& c) {
  if (text.empty()) {
    c.write_tokens.reset();
    return {};
  }
  auto tokens = auth::ParseTokenSet(text);
  if (!tokens) return errors::Fail(tokens.error());
  c.write_tokens = std::make_shared<const auth::TokenSet>(std::move(*tokens));
  return {};
}

// Empty keeps the catalogue in memory only. Read after STOREURL: a journal
// keeps the in-memory store, which a Redis store replaces.
errors::Status ParseDataFile(const std::string& text, Config& c) {
  if (!text.empty() && c.store_url) {
    return errors::Fail(
        errors::Error("'" + text + "' keeps the in-memory store, and STOREURL is set"));
  }
  c.data_file = text;
  return {};
}

errors::Status ParseFsync(const std::string& text, Config& c) {
  auto mode = journal::ParseSyncMode(text);
  if (!mode)
    return errors::Fail(errors::Error("must be always, everysec or off, not '" + text + "'"));
  c.fsync = *mode;
  return {};
}

errors::Status ParseBodyMemory(const std::string& text, Config& c) {
  if (auto st = ParseIntInto(text, c.body_memory); !st) return st;
  if (c.body_memory < 0) return errors::Fail(errors::Error("must be 0 or more bytes, not " + text));
  return {};
}

// The most replicas a write may wait for; far more than any deployment runs.
constexpr std::int64_t kMostReplicas = 100;

// Read after STOREURL: replicas are those of the Redis primary.
errors::Status ParseStoreReplicas(const std::string& text, Config& c) {
  if (auto st = ParseIntInto(text, c.store_replicas); !st) return st;
  if (c.store_replicas < 0 || c.store_replicas > kMostReplicas) {
    return errors::Fail(errors::Error("must be 0 to " + std::to_string(kMostReplicas) + ", not " +
                                      std::to_string(c.store_replicas)));
  }
  if (c.store_replicas != 0 && !c.store_url) {
    return errors::Fail(
        errors::Error("'" + text + "' waits for Redis replicas, and STOREURL is empty"));
  }
  return {};
}

// Read after READAPI: the page reads and changes items through its routes.
errors::Status ParseWebUI(const std::string& text, Config& c) {
  if (auto st = ParseBoolInto(text, c.web_ui); !st) return st;
  if (c.web_ui && !c.read_api) {
    return errors::Fail(errors::Error("the page needs READAPI=true, which is not set"));
  }
  return {};
}

// Read after STOREURL: the copy is of the catalogue in Redis.
errors::Status ParseReadFrom(const std::string& text, Config& c) {
  if (text == "store") {
    c.read_from = Config::ReadSource::kStore;
    return {};
  }
  if (text != "local") {
    return errors::Fail(errors::Error("must be local or store, not '" + text + "'"));
  }
  if (!c.store_url) {
    return errors::Fail(
        errors::Error("'local' keeps a copy of the catalogue in Redis, and STOREURL is empty"));
  }
  c.read_from = Config::ReadSource::kLocal;
  return {};
}

constexpr std::array kSettings = {
    Setting{"ENV", "Env", "dev", ParseEnv},
    Setting{"APIPORT", "APIPort", "3000", ParsePort},
    Setting{"LOGLEVEL", "LogLevel", "debug", ParseLogLevel, true},
    // Loopback and the private networks, so a proxy there works unchanged.
    Setting{"TRUSTEDPROXIES", "TrustedProxies",
            "127.0.0.0/8,::1/128,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7",
            ParseTrustedProxies},
    Setting{"READAPI", "ReadAPI", "false", ParseReadAPI},
    Setting{"PREFLIGHT", "Preflight", "false", ParsePreflight},
    Setting{"METRICSPORT", "MetricsPort", "0", ParseMetricsPort},
    Setting{"STOREURL", "StoreURL", "", ParseStoreURL},
    Setting{"STRICT", "Strict", "false", ParseStrict},
    Setting{"WRITETOKENS", "WriteTokens", "", ParseWriteTokens, false, true},
    Setting{"DATAFILE", "DataFile", "", ParseDataFile},
    Setting{"FSYNC", "Fsync", "always", ParseFsync},
    // 256 MiB: sixteen bodies at the 16 MiB cap.
    Setting{"BODYMEMORY", "BodyMemory", "268435456", ParseBodyMemory},
    Setting{"STOREREPLICAS", "StoreReplicas", "0", ParseStoreReplicas},
    Setting{"WEBUI", "WebUI", "false", ParseWebUI},
    Setting{"READFROM", "ReadFrom", "store", ParseReadFrom},
};

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

errors::Result<Config> Fill(const Lookup& lookup) {
  Config c;
  for (const Setting& s : kSettings) {
    const std::string text = lookup(std::string(s.variable)).value_or(std::string(s.fallback));
    errors::Status parsed = s.parse(text, c);
    if (parsed) continue;
    if (s.bare) return errors::Fail(parsed.error());
    return errors::Fail(errors::Error("load settings: " + std::string(s.variable) + " (" +
                                      std::string(s.field) + "): " + parsed.error().Message()));
  }
  return c;
}

errors::Result<Config> Load() {
  (void)LoadDotenv(kDotenvPath);
  return Fill(ProcessEnv);
}

std::string Describe(const Lookup& lookup) {
  std::string out;
  for (const Setting& s : kSettings) {
    out += "  ";
    out += s.variable;
    out += " (default \"";
    out += s.fallback;
    out += "\"";
    if (s.secret) {
      const bool set = !lookup(std::string(s.variable)).value_or("").empty();
      out += set ? "; set" : "; not set";
    }
    out += ")\n";
  }
  return out;
}

}  // namespace catalogue::config
