/*
 * Checks ParseURL and URL::Redacted with tables of literal texts. Accepted texts are compared as
 * whole URL values with ones built by three small helpers, so a field the parser should have left
 * alone fails a row just as a wrong one does. Refused texts are matched by a fragment of the error
 * message. Separate tests cover the length of a socket path and passwords in errors, and the last
 * one parses, redacts and, where no password was masked, parses again.
 */
#include "pkg/redis/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace catalogue::redis {
namespace {

// Starts from a default URL, so the transport stays kTcp and path, sentinels and master stay
// empty; equality then demands the same of the parsed URL. The port and db come before the login,
// so a row with a password has to spell them out.
URL Tcp(std::string host, int port = kDefaultPort, std::int64_t db = 0, std::string user = "",
        std::string password = "") {
  URL url;
  url.host = std::move(host);
  url.port = port;
  url.db = db;
  url.user = std::move(user);
  url.password = std::move(password);
  return url;
}

URL Sentinel(std::vector<Endpoint> sentinels, std::string master, std::int64_t db = 0,
             std::string user = "", std::string password = "") {
  URL url;
  url.transport = URL::Transport::kSentinel;
  // Equality compares the port in every form, and a default URL holds 6379. A parsed sentinel URL
  // must therefore have 0 here, its ports being in the endpoints.
  url.port = 0;
  url.sentinels = std::move(sentinels);
  url.master = std::move(master);
  url.db = db;
  url.user = std::move(user);
  url.password = std::move(password);
  return url;
}

URL Unix(std::string path, std::int64_t db = 0) {
  URL url;
  url.transport = URL::Transport::kUnix;
  // As for sentinels, the default 6379 must be cleared for the comparison to hold; host stays
  // empty too.
  url.port = 0;
  url.path = std::move(path);
  url.db = db;
  return url;
}

// Some rows settle where the login is split. In ":p@ss/w@h/4" the last '@' ends it, giving
// password "p@ss/w", host "h" and db 4; in "alice:se:cr:et@h" the first ':' ends the user. The
// scheme is matched in either case, while the host keeps its own. The largest db accepted is
// 2147483647.
TEST(ParseURLTest, ReadsEachFormWithItsDefaults) {
  const struct {
    const char* text;
    URL want;
  } cases[] = {
      {"redis://localhost", Tcp("localhost")},
      {"redis://localhost/", Tcp("localhost")},
      {"redis://127.0.0.1:6380", Tcp("127.0.0.1", 6380)},
      {"redis://cache.internal:1/15", Tcp("cache.internal", 1, 15)},
      {"redis://h:65535/0", Tcp("h", 65535)},
      {"REDIS://Host_1", Tcp("Host_1")},
      {"redis://[::1]", Tcp("::1")},
      {"redis://[::1]:7000/2", Tcp("::1", 7000, 2)},
      {"redis://[fe80::1:2]/3", Tcp("fe80::1:2", kDefaultPort, 3)},
      {"redis://:secret@h", Tcp("h", kDefaultPort, 0, "", "secret")},
      {"redis://alice:secret@h:7/1", Tcp("h", 7, 1, "alice", "secret")},
      {"redis://alice:se:cr:et@h", Tcp("h", kDefaultPort, 0, "alice", "se:cr:et")},
      {"redis://:p@ss/w@h/4", Tcp("h", kDefaultPort, 4, "", "p@ss/w")},
      {"redis://al%69ce:%40%2f%3A@h", Tcp("h", kDefaultPort, 0, "alice", "@/:")},
      {"redis://h/2147483647", Tcp("h", kDefaultPort, 2147483647)},
      {"unix:///run/redis.sock", Unix("/run/redis.sock")},
      {"unix:///tmp/r.sock?db=9", Unix("/tmp/r.sock", 9)},
      {"Unix:///r?db=0", Unix("/r")},
      {"redis+sentinel://s1:26379/cat", Sentinel({{"s1", 26379}}, "cat")},
      {"redis+sentinel://s1:1,10.0.0.2:2,[::1]:3/my-primary.1/",
       Sentinel({{"s1", 1}, {"10.0.0.2", 2}, {"::1", 3}}, "my-primary.1")},
      {"REDIS+SENTINEL://s:5/m/7", Sentinel({{"s", 5}}, "m", 7)},
      {"redis+sentinel://:secret@s:5/m", Sentinel({{"s", 5}}, "m", 0, "", "secret")},
      {"redis+sentinel://bob:p@ss@s:5,t:6/m/2",
       Sentinel({{"s", 5}, {"t", 6}}, "m", 2, "bob", "p@ss")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseURL(c.text);
    // Stops the whole test at the first refused row, since the next line dereferences the result.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << got->Redacted();
  }
}

// The number rows hold the parser to plain digits: "+80" and " 80" are refused though strtol would
// take both, and twenty nines must be reported as out of range, not wrapped. For the db,
// 2147483648 is one past the largest accepted.
TEST(ParseURLTest, RefusesEveryOtherTextAndSaysWhy) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"localhost:6379", "scheme"},
      {"http://localhost", "scheme"},
      {"rediss://localhost", "scheme"},
      {"redis://", "host is empty"},
      {"redis:///0", "host is empty"},
      {"redis://:6379", "host is empty"},
      {"redis://h:", "port is empty"},
      {"redis://h:0", "1..65535"},
      {"redis://h:65536", "1..65535"},
      {"redis://h:-1", "1..65535"},
      {"redis://h:+80", "1..65535"},
      {"redis://h:80x", "1..65535"},
      {"redis://h: 80", "1..65535"},
      {"redis://h:99999999999999999999", "1..65535"},
      {"redis://h/-1", "non-negative integer"},
      {"redis://h/x", "non-negative integer"},
      {"redis://h/1/2", "non-negative integer"},
      {"redis://h/2147483648", "non-negative integer"},
      {"redis://h?db=1", "no query"},
      {"redis://h#top", "no query"},
      {"redis://bad host", "not a host name"},
      {"redis://[::1", "unclosed"},
      {"redis://[nothex]", "not an IPv6 address"},
      {"redis://[127.0.0.1]", "not an IPv6 address"},
      {"redis://[::1]x", "after ']'"},
      {"redis://[::1]:", "port is empty"},
      {"redis://user@h", "needs a password"},
      {"redis://user:@h", "password is empty"},
      {"redis://:%zz@h", "percent-encoding in the password"},
      {"redis://%4:x@h", "percent-encoding in the user"},
      {"unix://", "absolute path"},
      {"unix://host/run/redis.sock", "absolute path"},
      {"unix:///", "path is empty"},
      {"unix:///r.sock?db=", "non-negative integer"},
      {"unix:///r.sock?db=-2", "non-negative integer"},
      {"unix:///r.sock?timeout=1", "only query"},
      {"unix:///r#x", "no fragment"},
      {"redis+sentinel://", "at least one sentinel"},
      {"redis+sentinel:///m", "at least one sentinel"},
      {"redis+sentinel://s/m", "needs its port"},
      {"redis+sentinel://s:1,t/m", "needs its port"},
      {"redis+sentinel://s:1,/m", "host is empty"},
      {"redis+sentinel://s:1,,t:2/m", "host is empty"},
      {"redis+sentinel://s:0/m", "1..65535"},
      {"redis+sentinel://s:1", "primary's name"},
      {"redis+sentinel://s:1/", "primary's name"},
      {"redis+sentinel://s:1//2", "name is empty"},
      {"redis+sentinel://s:1/bad name", "not a primary's name"},
      {"redis+sentinel://s:1/m/x", "non-negative integer"},
      {"redis+sentinel://s:1/m/1/2", "non-negative integer"},
      {"redis+sentinel://s:1/m?db=1", "no query"},
      {"redis+sentinel://bad host:1/m", "not a host name"},
      {"redis+sentinel://user@s:1/m", "needs a password"},
      {"redis+sentinel+tls://s:1/m", "scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseURL(c.text);
    ASSERT_FALSE(got) << got->Redacted();
    // Looks for the fragment anywhere in the message, so the wording around it may change freely.
    EXPECT_NE(got.error().Message().find(c.why), std::string::npos) << got.error();
  }
}

// The leading slash counts, so the paths are 101 and 121 bytes long. They lie on either side of
// the 108 bytes that Linux gives sun_path; the exact limit is not tested.
TEST(ParseURLTest, RefusesASocketPathTooLongForTheSystem) {
  EXPECT_TRUE(ParseURL("unix:///" + std::string(100, 's')));
  auto got = ParseURL("unix:///" + std::string(120, 's'));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("too long"), std::string::npos) << got.error();
}

TEST(ParseURLTest, NeverPutsThePasswordInAnError) {
  // The rows fail at different points after the login: port, db, host, bracket, query, primary's
  // name. "hunter2%zz" fails inside the password itself, where quoting the bad text would reveal
  // it.
  const char* cases[] = {
      "redis://:hunter2@h:0",
      "redis://:hunter2@h/x",
      "redis://:hunter2@bad host",
      "redis://:hunter2%zz@h",
      "redis://u:hunter2@[::1",
      "redis://u:hunter2@h?x",
      "redis://:hunter2@",
      "redis://:hunter2@h:+1/0",
      "redis+sentinel://:hunter2@s/m",
      "redis+sentinel://u:hunter2@s:1",
      "redis+sentinel://:hunter2@s:1/m/x",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto got = ParseURL(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().find("hunter2"), std::string::npos) << got.error();
  }
}

// For ":hunter2@[::1]" the empty user keeps its colon, the brackets return, and port 6379 and db 0
// are written out. A unix URL differs: its db appears only when it is not 0.
TEST(URLTest, RedactedMasksThePasswordAndSpellsOutTheDefaults) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"redis://h", "redis://h:6379/0"},
      {"redis://alice:hunter2@h:7/3", "redis://alice:***@h:7/3"},
      {"redis://:hunter2@[::1]", "redis://:***@[::1]:6379/0"},
      {"unix:///r.sock", "unix:///r.sock"},
      {"unix:///r.sock?db=2", "unix:///r.sock?db=2"},
      {"redis+sentinel://s:1,[::1]:2/m", "redis+sentinel://s:1,[::1]:2/m/0"},
      {"redis+sentinel://u:hunter2@s:1/m/4", "redis+sentinel://u:***@s:1/m/4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseURL(c.text);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->Redacted(), c.want);
    // The redacted form of a URL without a password reads back as the same URL.
    if (url->password.empty()) {
      // Compares whole results, so a redacted form that fails to parse also fails here. Masked
      // rows are left out because "***" cannot give back the real password.
      EXPECT_EQ(ParseURL(url->Redacted()), url);
    }
  }
}

}  // namespace
}  // namespace catalogue::redis
