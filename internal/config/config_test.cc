/*
 * Checks how setting texts become typed values and how refusals read, from the number and boolean
 * parsers up to the filled record and the usage text. The parser tests call ParseInt and ParseBool
 * directly; the others build a map of variables, wrap it with From and hand that to Fill or
 * Describe, so their results don't depend on the process environment. Fill walks its table in
 * order and stops at the first failure, so the cases also fix which settings must be read before
 * others. Many cases compare whole messages, so rewording an error in the code means changing its
 * text here too.
 */
#include "internal/config/config.h"
#include "internal/config/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace catalogue::config {
namespace {

// The base comes from the prefix: 0x, 0o and 0b in either case, and a bare leading zero means
// octal, so "010" is 8 and not 10. A single underscore may stand between digits or right after a
// prefix, as in "0x_1F" = 31. The last five cases sit exactly on the 64-bit limits, where
// accumulating a negative number as a positive one would overflow.
TEST(ParseIntTest, Accepted) {
  const struct {
    std::string text;
    std::int64_t want;
  } cases[] = {
      {"3000", 3000},
      {"+3000", 3000},
      {"-3000", -3000},
      {"0", 0},
      {"-0", 0},
      {"0x0BB8", 3000},
      {"0X0bb8", 3000},
      {"-0xbb8", -3000},
      {"3_000", 3000},
      {"1_2_3", 123},
      {"010", 8},
      {"0_10", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B1_01", 5},
      {"0x_1F", 31},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
      {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
      {"0777777777777777777777", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.text);
    // Stops the test before the dereference below, which needs a value. The streamed error is
    // evaluated only when the assertion fails, so it isn't touched on success.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Two kinds of refusal are kept apart: a text that is no number, and a well-formed number that
// doesn't fit in 64 signed bits. Blanks are not trimmed, a sign needs digits after it, and a digit
// must belong to its base, so "08" fails as octal.
TEST(ParseIntTest, Rejected) {
  const std::string syntax[] = {
      "",      " 3000", "3000 ", "3 000", "\t1", "+",      "-",     "+-1",      "--1",
      "0x",    "0b",    "0o",    "08",    "0b2", "0o8",    "0xg",   "3__000",   "_3000",
      "3000_", "0x_",   "0_",    "0x__1", "1e3", "3000.0", "0x1p4", "\xd9\xa3", "3000\n",
  };
  for (const auto& text : syntax) {
    auto got = ParseInt(text);
    ASSERT_FALSE(got.has_value()) << text << " gave " << *got;
    // Only the end of the message is checked here; the quoted head has its own test below.
    EXPECT_TRUE(got.error().Message().ends_with(": invalid syntax")) << got.error();
  }
  // Each entry has valid syntax but lies outside the range. The first two are one step past the
  // limits, and the binary one is a 1 followed by 64 zeros, which needs 65 bits.
  const std::string range[] = {
      "9223372036854775808", "-9223372036854775809", "99999999999999999999",
      "0x8000000000000000",  "18446744073709551616", "0b1" + std::string(64, '0'),
      "-0x8000000000000001",
  };
  for (const auto& text : range) {
    auto got = ParseInt(text);
    ASSERT_FALSE(got.has_value()) << text << " gave " << *got;
    EXPECT_TRUE(got.error().Message().ends_with(": value out of range")) << got.error();
  }
}

// The offending text is quoted with escapes, so a tab shows as the two characters \t and a quote
// as \". The expected values are raw strings, so their backslashes are literal characters of the
// message.
TEST(ParseIntTest, MessageQuotesTheText) {
  EXPECT_EQ(ParseInt(" 3000").error().Message(), R"(parsing " 3000": invalid syntax)");
  EXPECT_EQ(ParseInt("").error().Message(), R"(parsing "": invalid syntax)");
  EXPECT_EQ(ParseInt("\t1\"").error().Message(), R"(parsing "\t1\"": invalid syntax)");
  EXPECT_EQ(ParseInt("99999999999999999999").error().Message(),
            R"(parsing "99999999999999999999": value out of range)");
}

using Vars = std::map<std::string, std::string>;

// Builds a Lookup over a copy of the map, so the function stays valid after the caller's map is
// gone. It keeps absent and empty apart: a missing name gives nothing and Fill takes the default
// text, while a name mapped to "" hands the empty text to the parser.
Lookup From(const Vars& vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An empty text replaces the default instead of falling back to it: TRUSTEDPROXIES="" trusts no
// address, not even loopback. Texts are not trimmed either, and the port passes through integer
// conversion alone, with no range check, so -1 is accepted. APIPORT "0x1F90" is 8080. Cases with
// empty address lists make no claim about the proxies.
TEST(FillConfigTest, ValuesAndDefaults) {
  using logging::Level;
  const struct {
    const char* name;
    Vars vars;
    std::string env;
    std::int64_t port;
    Level level;
    // Addresses the trusted proxies hold, and ones they do not.
    std::vector<std::string> trusted, untrusted;
  } cases[] = {
      {"nothing set",
       {},
       "dev",
       3000,
       Level::Debug,
       {"127.0.0.1", "::1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "fd00::1"},
       {"8.8.8.8", "2001:db8::1"}},
      {"everything set",
       {{"ENV", "prod"},
        {"APIPORT", "0x1F90"},
        {"LOGLEVEL", "WARNING"},
        {"TRUSTEDPROXIES", "10.1.2.3"}},
       "prod",
       8080,
       Level::Warning,
       {"10.1.2.3"},
       {"127.0.0.1", "10.1.2.4"}},
      {"empty texts are values",
       {{"ENV", ""}, {"TRUSTEDPROXIES", ""}},
       "",
       3000,
       Level::Debug,
       {},
       {"127.0.0.1"}},
      {"texts taken unchanged", {{"ENV", " a b "}}, " a b ", 3000, Level::Debug, {}, {}},
      {"port out of the TCP range still converts",
       {{"APIPORT", "-1"}},
       "dev",
       -1,
       Level::Debug,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Fill(From(c.vars));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->env, c.env);
    EXPECT_EQ(got->api_port, c.port);
    EXPECT_EQ(got->log_level, c.level);
    // The pointer is set even for an empty list, unlike write_tokens, which stays null for an
    // empty text. The Contains calls below rely on it.
    ASSERT_NE(got->trusted_proxies, nullptr);
    for (const auto& ip : c.trusted) EXPECT_TRUE(got->trusted_proxies->Contains(ip)) << ip;
    for (const auto& ip : c.untrusted) EXPECT_FALSE(got->trusted_proxies->Contains(ip)) << ip;
  }
}

// The winner is decided by table order, not by the order of the map. With both APIPORT and
// LOGLEVEL bad, the port is reported because its row comes first; with LOGLEVEL and TRUSTEDPROXIES
// bad, the level is. The level's message carries no "load settings" prefix because its row is
// marked bare.
TEST(FillConfigTest, FirstSettingThatDoesNotConvertWins) {
  const struct {
    Vars vars;
    std::string message;
  } cases[] = {
      {{{"LOGLEVEL", ""}}, R"(not a valid level: "")"},
      {{{"LOGLEVEL", "verbose"}, {"TRUSTEDPROXIES", "x"}}, R"(not a valid level: "verbose")"},
      {{{"APIPORT", "x"}, {"LOGLEVEL", "verbose"}},
       R"(load settings: APIPORT (APIPort): cannot convert 'x' to int: parsing "x": invalid syntax)"},
      {{{"TRUSTEDPROXIES", "10.0.0.0/33"}},
       R"(load settings: TRUSTEDPROXIES (TrustedProxies): invalid trusted proxy "10.0.0.0/33": not an IP address or CIDR range)"},
  };
  for (const auto& c : cases) {
    auto got = Fill(From(c.vars));
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// With nothing set, these features stay off. The second half turns them on through different
// spellings of true, and the third checks the refusals.
TEST(FillConfigTest, OptInSettings) {
  auto defaults = Fill(From({}));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->read_api);
  EXPECT_FALSE(defaults->preflight);
  EXPECT_EQ(defaults->metrics_port, 0);
  EXPECT_FALSE(defaults->strict);
  EXPECT_FALSE(defaults->web_ui);

  // WEBUI is accepted because READAPI has its row earlier in the table, so read_api is already
  // true when the page's parser looks at it. METRICSPORT "0x2382" is 9090.
  auto set = Fill(From({{"READAPI", "true"},
                        {"PREFLIGHT", "1"},
                        {"METRICSPORT", "0x2382"},
                        {"STRICT", "T"},
                        {"WEBUI", "true"}}));
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_TRUE(set->web_ui);
  EXPECT_TRUE(set->read_api);
  EXPECT_TRUE(set->preflight);
  EXPECT_EQ(set->metrics_port, 9090);
  EXPECT_TRUE(set->strict);

  // Ports are compared as numbers: 9090 and 0x2382 clash although their texts differ, and the
  // message quotes the text as given. An empty PREFLIGHT is refused, not taken as the default. For
  // WEBUI, conversion comes before the check on READAPI, so "web" is reported as a bad boolean.
  const struct {
    Vars vars;
    std::string message;
  } bad[] = {
      {{{"READAPI", "yes"}},
       R"(load settings: READAPI (ReadAPI): cannot convert 'yes' to bool: parsing "yes": invalid syntax)"},
      {{{"PREFLIGHT", ""}},
       R"(load settings: PREFLIGHT (Preflight): cannot convert '' to bool: parsing "": invalid syntax)"},
      {{{"STRICT", "on"}},
       R"(load settings: STRICT (Strict): cannot convert 'on' to bool: parsing "on": invalid syntax)"},
      {{{"METRICSPORT", "9090 "}},
       R"(load settings: METRICSPORT (MetricsPort): cannot convert '9090 ' to int: parsing "9090 ": invalid syntax)"},
      {{{"APIPORT", "9090"}, {"METRICSPORT", "0x2382"}},
       R"(load settings: METRICSPORT (MetricsPort): port 0x2382 is already APIPORT)"},
      {{{"WEBUI", "true"}},
       R"(load settings: WEBUI (WebUI): the page needs READAPI=true, which is not set)"},
      {{{"WEBUI", "true"}, {"READAPI", "false"}},
       R"(load settings: WEBUI (WebUI): the page needs READAPI=true, which is not set)"},
      {{{"WEBUI", "web"}, {"READAPI", "true"}},
       R"(load settings: WEBUI (WebUI): cannot convert 'web' to bool: parsing "web": invalid syntax)"},
  };
  for (const auto& c : bad) {
    auto got = Fill(From(c.vars));
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// The shifts write MiB: 256 << 20 is 268435456, the default text in the table, and 0x4000000 is 64
// << 20. Zero is a valid value and must not be refused with the negatives.
TEST(FillConfigTest, BodyMemoryIsBytesAndDefaultsTo256MiB) {
  const struct {
    Vars vars;
    std::int64_t want;
  } good[] = {
      {{}, 256 << 20},
      {{{"BODYMEMORY", "1048576"}}, 1 << 20},
      {{{"BODYMEMORY", "0x4000000"}}, 64 << 20},
      {{{"BODYMEMORY", "0"}}, 0},
  };
  for (const auto& c : good) {
    auto got = Fill(From(c.vars));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->body_memory, c.want);
  }
  // The two entries fail at different steps: -1 converts and is then refused by the sign check,
  // while 256M never converts, since unit suffixes are not understood.
  const struct {
    std::string text;
    std::string message;
  } bad[] = {
      {"-1", "load settings: BODYMEMORY (BodyMemory): must be 0 or more bytes, not -1"},
      {"256M",
       R"(load settings: BODYMEMORY (BodyMemory): cannot convert '256M' to int: parsing "256M": invalid syntax)"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto got = Fill(From({{"BODYMEMORY", c.text}}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// No URL means the in-memory store, so unset and empty must both leave store_url without a value.
// The URL forms accepted here are TCP, Unix socket and Sentinel.
TEST(FillConfigTest, StoreURLChoosesRedisAndABadOneSaysWhyWithoutThePassword) {
  auto memory = Fill(From({}));
  ASSERT_TRUE(memory.has_value());
  EXPECT_FALSE(memory->store_url);
  auto empty = Fill(From({{"STOREURL", ""}}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->store_url);

  auto tcp = Fill(From({{"STOREURL", "redis://:s3cret@cache.internal:6380/2"}}));
  ASSERT_TRUE(tcp.has_value()) << tcp.error();
  ASSERT_TRUE(tcp->store_url);
  EXPECT_EQ(tcp->store_url->host, "cache.internal");
  EXPECT_EQ(tcp->store_url->port, 6380);
  EXPECT_EQ(tcp->store_url->db, 2);
  EXPECT_EQ(tcp->store_url->password, "s3cret");
  auto unix = Fill(From({{"STOREURL", "unix:///run/redis.sock?db=1"}}));
  ASSERT_TRUE(unix.has_value()) << unix.error();
  ASSERT_TRUE(unix->store_url);
  EXPECT_EQ(unix->store_url->path, "/run/redis.sock");

  // The Sentinel form takes a comma-separated list of endpoints, then the master's name, then the
  // database number. The brackets around an IPv6 address are dropped from the stored host, while
  // the order of the endpoints is kept.
  auto sentinel =
      Fill(From({{"STOREURL", "redis+sentinel://:s3cret@s1:26379,[::1]:26380/catalogue/3"}}));
  ASSERT_TRUE(sentinel.has_value()) << sentinel.error();
  ASSERT_TRUE(sentinel->store_url);
  EXPECT_EQ(sentinel->store_url->transport, redis::URL::Transport::kSentinel);
  EXPECT_EQ(sentinel->store_url->sentinels,
            (std::vector<redis::Endpoint>{{"s1", 26379}, {"::1", 26380}}));
  EXPECT_EQ(sentinel->store_url->master, "catalogue");
  EXPECT_EQ(sentinel->store_url->db, 3);
  EXPECT_EQ(sentinel->store_url->password, "s3cret");

  // Several entries carry the password s3cret alongside a fault elsewhere, such as a port above
  // 65535 or a missing master name, to show that the reason doesn't echo it.
  const std::string bad[] = {
      "localhost:6379",
      "http://cache",
      "redis://:s3cret@cache:99999",
      "redis://:s3cret@/0",
      "redis://:s3cret@cache/x",
      "unix://relative.sock",
      "redis+sentinel://:s3cret@s1/catalogue",
      "redis+sentinel://:s3cret@s1:26379",
      "redis+sentinel://:s3cret@s1:26379,/catalogue",
      "redis+sentinel://:s3cret@s1:26379/cata logue",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    auto got = Fill(From({{"STOREURL", text}}));
    ASSERT_FALSE(got.has_value());
    const std::string& message = got.error().Message();
    // The prefix is fixed but the detail after it is not, so the URL parser may reword its reasons
    // as long as the password stays out.
    EXPECT_TRUE(message.starts_with("load settings: STOREURL (StoreURL): invalid redis URL: "))
        << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  }
}

// Both ends of the range, 0 and 100, are accepted. Zero needs no STOREURL because it asks for no
// waiting; a positive count does. The count is converted, then checked against the range, then
// against STOREURL, so the out-of-range cases set a URL to isolate the range check.
TEST(FillConfigTest, StoreReplicasNeedsStoreURLAndARangeOfCounts) {
  const struct {
    std::map<std::string, std::string> vars;
    std::int64_t want;  // -1: refused with message
    std::string message;
  } cases[] = {
      {{}, 0, ""},
      {{{"STOREREPLICAS", "0"}}, 0, ""},
      {{{"STOREURL", "redis://cache"}, {"STOREREPLICAS", "2"}}, 2, ""},
      {{{"STOREURL", "redis+sentinel://s:1/m"}, {"STOREREPLICAS", "0x10"}}, 16, ""},
      {{{"STOREURL", "redis://cache"}, {"STOREREPLICAS", "100"}}, 100, ""},
      {{{"STOREREPLICAS", "1"}},
       -1,
       "load settings: STOREREPLICAS (StoreReplicas): '1' waits for Redis replicas, and STOREURL "
       "is empty"},
      {{{"STOREURL", "redis://cache"}, {"STOREREPLICAS", "-1"}},
       -1,
       "load settings: STOREREPLICAS (StoreReplicas): must be 0 to 100, not -1"},
      {{{"STOREURL", "redis://cache"}, {"STOREREPLICAS", "101"}},
       -1,
       "load settings: STOREREPLICAS (StoreReplicas): must be 0 to 100, not 101"},
      {{{"STOREURL", "redis://cache"}, {"STOREREPLICAS", "one"}},
       -1,
       "load settings: STOREREPLICAS (StoreReplicas): cannot convert 'one' to int: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.empty() ? std::to_string(c.want) : c.message);
    auto got = Fill(From(c.vars));
    // Accepted counts are never negative, so -1 is free to mark a refusal.
    if (c.want >= 0) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->store_replicas, c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // A prefix match lets the case "one" leave out the integer parser's own reason.
    EXPECT_TRUE(got.error().Message().starts_with(c.message)) << got.error();
  }
}

// The word is matched exactly, so "Local" is refused, and an empty text is refused too, although
// an unset variable gives store. Those two cases set STOREURL, so the word alone causes the
// refusal. Asking for store without a URL is fine, as it is the default.
TEST(FillConfigTest, ReadFromTakesLocalOnlyWithAStoreURL) {
  using Source = Config::ReadSource;
  const struct {
    std::map<std::string, std::string> vars;
    std::optional<Source> want;  // none: refused with message
    std::string message;
  } cases[] = {
      {{}, Source::kStore, ""},
      {{{"READFROM", "store"}}, Source::kStore, ""},
      {{{"STOREURL", "redis://cache"}, {"READFROM", "store"}}, Source::kStore, ""},
      {{{"STOREURL", "redis://cache"}, {"READFROM", "local"}}, Source::kLocal, ""},
      {{{"STOREURL", "redis+sentinel://s:1/m"}, {"READFROM", "local"}}, Source::kLocal, ""},
      {{{"READFROM", "local"}},
       std::nullopt,
       "load settings: READFROM (ReadFrom): 'local' keeps a copy of the catalogue in Redis, and "
       "STOREURL is empty"},
      {{{"STOREURL", "redis://cache"}, {"READFROM", "Local"}},
       std::nullopt,
       "load settings: READFROM (ReadFrom): must be local or store, not 'Local'"},
      {{{"STOREURL", "redis://cache"}, {"READFROM", ""}},
       std::nullopt,
       "load settings: READFROM (ReadFrom): must be local or store, not ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.empty() ? "accepted" : c.message);
    auto got = Fill(From(c.vars));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->read_from, *c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// Null write_tokens means that writes are open, so it must come only from an unset or empty
// variable; a malformed list has to fail instead of ending up null.
TEST(FillConfigTest, WriteTokensKeepOnlyDigestsAndABadListNeverShowsAToken) {
  auto open = Fill(From({}));
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->write_tokens);
  auto empty = Fill(From({{"WRITETOKENS", ""}}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->write_tokens);

  const std::string one = "write-token-0123456789";
  const std::string two = "other-write-token-abcdef";
  auto set = Fill(From({{"WRITETOKENS", one + "," + two}}));
  ASSERT_TRUE(set.has_value()) << set.error();
  ASSERT_TRUE(set->write_tokens);
  // Contains is asked with the plain token, although the set keeps digests.
  EXPECT_EQ(set->write_tokens->Size(), 2u);
  EXPECT_TRUE(set->write_tokens->Contains(one));
  EXPECT_TRUE(set->write_tokens->Contains(two));
  EXPECT_FALSE(set->write_tokens->Contains("not-a-write-token-at-all"));

  // Each reason gives a token's place and what is wrong with it. "tiny-secret" has 11 characters,
  // under the least of 16. The second list's bad token is long enough at 18, so its spaces are
  // what fail. A trailing comma counts as an empty second token, and the valid first token must
  // stay out of that message as well.
  const struct {
    std::string text;
    std::string secret;
    std::string reason;
  } bad[] = {
      {"tiny-secret", "tiny-secret", "token 1 of 1 has 11 characters; a token has 16 to 256"},
      {one + ",has a space secret", "has a space secret",
       "token 2 of 2 holds a character that is not visible ASCII"},
      {one + ",", one, "token 2 of 2 has 0 characters; a token has 16 to 256"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.reason);
    auto got = Fill(From({{"WRITETOKENS", c.text}}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "load settings: WRITETOKENS (WriteTokens): " + c.reason);
    EXPECT_EQ(got.error().Message().find(c.secret), std::string::npos);
  }
}

// A variable that is set but empty reads as "not set", which matches Fill, where an empty
// WRITETOKENS requires no token. The default stays in the line in each case.
TEST(DescribeTest, SaysWhetherWriteTokensAreSetAndNeverShowsThem) {
  const std::string token = "described-token-0123456789";
  const struct {
    const char* name;
    std::map<std::string, std::string> vars;
    const char* want;
  } cases[] = {
      {"unset", {}, "  WRITETOKENS (default \"\"; not set)\n"},
      {"empty", {{"WRITETOKENS", ""}}, "  WRITETOKENS (default \"\"; not set)\n"},
      {"set", {{"WRITETOKENS", token}}, "  WRITETOKENS (default \"\"; set)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string usage = Describe(From(c.vars));
    EXPECT_NE(usage.find(c.want), std::string::npos) << usage;
    EXPECT_EQ(usage.find(token), std::string::npos) << usage;
    // The other settings keep their one line each.
    EXPECT_NE(usage.find("  STRICT (default \"false\")\n"), std::string::npos) << usage;
  }
}

// Case is not folded: "True" and "TRUE" pass but "tRUE" doesn't. Neither blanks nor numbers other
// than 0 and 1 are taken.
TEST(ParseBoolTest, AcceptsExactlyTheTwelveSpellings) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBool(yes), true) << yes;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(no), false) << no;
  }
  for (std::string_view bad : {"", "yes", "tRUE", " true", "2", "on"}) {
    auto got = ParseBool(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    // The refused texts hold nothing that needs escaping, so plain joining gives the expected
    // message.
    EXPECT_EQ(got.error().Message(), "parsing \"" + std::string(bad) + "\": invalid syntax");
  }
}

// The text appears twice: in single quotes from the conversion step, then in double quotes from
// ParseInt. A set but empty APIPORT is an error and doesn't fall back to 3000.
TEST(FillConfigTest, PortThatDoesNotConvert) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {" 3000",
       R"(load settings: APIPORT (APIPort): cannot convert ' 3000' to int: parsing " 3000": invalid syntax)"},
      {"",
       R"(load settings: APIPORT (APIPort): cannot convert '' to int: parsing "": invalid syntax)"},
      {"99999999999999999999",
       R"(load settings: APIPORT (APIPort): cannot convert '99999999999999999999' to int: parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    // ENV is valid and read before APIPORT, so this also shows that a failure after a good setting
    // returns the error and no partly filled record.
    auto got = Fill(From({{"APIPORT", c.text}, {"ENV", "x"}}));
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace catalogue::config
