/*
 * Exercises list parsing, membership and single-address checks through the public functions, each
 * with a table of cases run in a loop. The rejection table looks at which entry the error names,
 * the membership table parses its list afresh for each address, and the last table settles which
 * spellings count as one bare address. Many cases sit on either side of a range's edge, where a
 * wrong mask would show.
 */
#include "pkg/netaddr/networks.h"

#include <gtest/gtest.h>

namespace catalogue::netaddr {
namespace {

// Loopback and the private networks.
constexpr std::string_view kPrivate =
    "127.0.0.0/8,::1/128,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7";

TEST(NetworksTest, ParseRejectsMalformedEntriesByName) {
  // The quotes are part of the expected text, so an empty entry, from a doubled or trailing comma,
  // must appear as "". Valid entries ahead of a bad one do not save the list.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"abc", "\"abc\""},
      {"10.0.0.0/33", "\"10.0.0.0/33\""},
      {"::1/129", "\"::1/129\""},
      {"10.0.0.1/", "\"10.0.0.1/\""},
      {"10.0.0.1/8x", "\"10.0.0.1/8x\""},
      {"10.0.0.1/-1", "\"10.0.0.1/-1\""},
      {"10.0.0.1/+8", "\"10.0.0.1/+8\""},
      {"2001:db8::/-0", "\"2001:db8::/-0\""},
      {"10.0.0.256", "\"10.0.0.256\""},
      {"127.0.0.1:80", "\"127.0.0.1:80\""},
      {"[::1]", "\"[::1]\""},
      {"127.0.0.1, 10.0.0.0/8, bogus/3", "\"bogus/3\""},
      {"127.0.0.1,,10.0.0.1", "\"\""},
      {"127.0.0.1,", "\"\""},
  };
  for (auto [text, named] : bad) {
    errors::Result<Networks> got = ParseNetworks(text, "trusted proxy");
    // Stops the test before error() is called on a result that holds a value.
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_NE(got.error().Message().find(named), std::string::npos) << got.error();
  }
}

TEST(NetworksTest, Contains) {
  struct Case {
    std::string_view list;
    std::string_view ip;
    bool want;
  };
  const Case cases[] = {
      {kPrivate, "127.0.0.1", true},
      {kPrivate, "127.255.255.254", true},
      {kPrivate, "128.0.0.1", false},
      {kPrivate, "10.255.255.255", true},
      {kPrivate, "11.0.0.0", false},
      {kPrivate, "172.16.0.1", true},
      {kPrivate, "172.31.255.255", true},
      {kPrivate, "172.32.0.1", false},
      {kPrivate, "192.168.1.1", true},
      {kPrivate, "192.169.0.1", false},
      {kPrivate, "8.8.8.8", false},
      {kPrivate, "::1", true},
      {kPrivate, "::2", false},
      {kPrivate, "fd12:3456::1", true},
      {kPrivate, "fe80::1", false},
      {kPrivate, "2001:db8::1", false},
      {kPrivate, "::ffff:10.1.2.3", true},
      {kPrivate, "::ffff:8.8.8.8", false},
      {kPrivate, "", false},
      {kPrivate, "localhost", false},
      {kPrivate, "127.0.0.1:80", false},
      // A NUL ends the text for inet_pton, never for us.
      {kPrivate, std::string_view("127.0.0.1\0", 10), false},
      {kPrivate, std::string_view("10.0.0.1\0 forged", 17), false},
      {"", "127.0.0.1", false},
      {"  ", "127.0.0.1", false},
      {"203.0.113.9", "203.0.113.9", true},
      {"203.0.113.9", "203.0.113.10", false},
      {" 203.0.113.9 , 2001:db8::/32 ", "2001:db8:ffff::1", true},
      // Host bits in a range are ignored.
      {"10.1.2.3/8", "10.9.9.9", true},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "198.51.100.1", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.128/25", "192.0.2.128", true},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
  };
  for (const Case& c : cases) {
    errors::Result<Networks> trusted = ParseNetworks(c.list, "trusted proxy");
    // Contains below needs a parsed set, so a list that fails to parse ends the test here.
    ASSERT_TRUE(trusted.has_value()) << c.list << ": " << trusted.error();
    EXPECT_EQ(trusted->Contains(c.ip), c.want) << c.list << " / " << c.ip;
  }
}

TEST(NetworksTest, IsAddressTakesOneAddressAndNothingElse) {
  const std::pair<std::string_view, bool> cases[] = {
      {"192.0.2.1", true},
      {"0.0.0.0", true},
      {"2001:db8::1", true},
      {"2001:DB8::1", true},
      {"::ffff:192.0.2.1", true},
      {"::", true},
      {"", false},
      {"192.0.2.1 ", false},
      {"192.0.2.1:80", false},
      {"[2001:db8::1]", false},
      {"fe80::1%eth0", false},
      {"192.0.2.01", false},
      {"192.0.2", false},
      {"192.0.2.1/32", false},
      {std::string_view("192.0.2.1\0", 10), false},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", true},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.2555", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(IsAddress(text), want) << text;
}

}  // namespace
}  // namespace catalogue::netaddr
