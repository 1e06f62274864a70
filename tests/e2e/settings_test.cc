// Start-up through the real binary: settings from the environment and the
// dotenv file, their defaults, the failures that end start-up, and the two
// layouts of the levelled logger.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace catalogue::e2e::settings_test {
namespace {

// A plain-logger line: local date and time, then the message.
const std::string kDated = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// Makes text literal inside a regex: each special character gets a backslash, so "shutdown..."
// becomes "shutdown\.\.\.". Without it the parentheses in "APIPORT (APIPort)" would form a group
// and match nothing literal.
std::string Escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // In the replacement, $& stands for the matched character and the backslash before it is copied
  // as it is.
  return std::regex_replace(text, special, R"(\$&)");
}

// Waits until the process answers GET /health on port.
bool Healthy(int port, std::chrono::milliseconds timeout) {
  // The deadline is checked before each request, so a zero timeout returns false without asking.
  // No answer at all counts the same as a status other than 200: both are retried after 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = Request(port, "GET", "/health");
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Posts one item twice: the second answer is a request failure, logged at
// level error.
int PostTwice(int port) {
  // Both posts send this same body, so the store must not yet hold A1B2. The first answer is
  // discarded; callers check only the status of the second, or 0 when none came.
  const std::string body =
      R"([{"code":"A1B2","name":"Apple","price":{"amount":1,"currency":"EUR"}}])";
  Request(port, "POST", "/v1/produce", {{"Content-Type", "application/json"}}, body);
  auto r = Request(port, "POST", "/v1/produce", {{"Content-Type", "application/json"}}, body);
  return r ? r->status : 0;
}

const std::string kRequestFailed = R"(level=error msg="request failed: record already exists")";

// Holds only the message, without time, level or padding, so the same text can be sought in the
// plain and the coloured layout.
std::string StartLine(int port) { return "starting server on port: " + std::to_string(port); }

struct BadSetting {
  const char* name;
  std::map<std::string, std::string> env;
  std::string message;  // the whole message, or its beginning when !exact
  // Last and defaulted, so a case that leaves it out demands the whole message.
  bool exact = true;
};

TEST(SettingsTest, BadSettingEndsStartUpWithStatusOne) {
  // Expected messages are traced from the values: "short-secret" is the second of two tokens and
  // has 12 characters, below the minimum of 16. Where port and level are both bad, only the port's
  // message may appear, which pins the order of the checks.
  const BadSetting cases[] = {
      {"port with a leading space",
       {{"APIPORT", " 3000"}},
       R"(load settings: APIPORT (APIPort): cannot convert ' 3000' to int: parsing " 3000": invalid syntax)"},
      {"port with a trailing space",
       {{"APIPORT", "3000 "}},
       R"(load settings: APIPORT (APIPort): cannot convert '3000 ' to int: parsing "3000 ": invalid syntax)"},
      {"empty port",
       {{"APIPORT", ""}},
       R"(load settings: APIPORT (APIPort): cannot convert '' to int: parsing "": invalid syntax)"},
      {"port beyond 64 bits",
       {{"APIPORT", "99999999999999999999"}},
       R"(load settings: APIPORT (APIPort): cannot convert '99999999999999999999' to int: parsing "99999999999999999999": value out of range)"},
      {"empty level", {{"LOGLEVEL", ""}}, R"(not a valid level: "")"},
      {"unknown level", {{"LOGLEVEL", "verbose"}}, R"(not a valid level: "verbose")"},
      {"port is read before the level",
       {{"APIPORT", "x"}, {"LOGLEVEL", "x"}},
       R"(load settings: APIPORT (APIPort): cannot convert 'x' to int: parsing "x": invalid syntax)"},
      {"write token too short: named by its place, not its text",
       {{"WRITETOKENS", "0123456789abcdef0123,short-secret"}},
       R"(load settings: WRITETOKENS (WriteTokens): token 2 of 2 has 12 characters; a token has 16 to 256)"},
      {"malformed trusted proxy",
       {{"TRUSTEDPROXIES", "127.0.0.1,10.0.0.0/33"}},
       R"(load settings: TRUSTEDPROXIES (TrustedProxies): invalid trusted proxy "10.0.0.0/33")",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.env = c.env;
    o.set_port = false;
    // The process is expected to exit, not to become ready.
    o.wait_ready = false;
    auto s = Server::Start(o);
    EXPECT_EQ(s->WaitExit(10s), 1);
    // A dot does not match a line feed, so even an inexact case allows only the remainder of one
    // line. As regex_match covers all of standard error, a second line fails the case.
    const std::string rest = c.exact ? "\n" : ".*\n";
    EXPECT_TRUE(std::regex_match(s->Stderr(), std::regex(kDated + Escape(c.message) + rest)))
        << s->Stderr();
    EXPECT_EQ(s->Stdout(), "");
  }
}

TEST(SettingsTest, DefaultsWithNothingSet) {
  // The default port must be free for the server to listen on it.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(3000);
  // The wildcard address, so a listener on any local IPv6 address counts as a conflict, and on
  // Linux by default an IPv4 one as well.
  addr.sin6_addr = in6addr_any;
  // Binding without listening is enough to learn whether the port is taken. If the socket could
  // not be created, bind fails too and the test is skipped.
  const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  if (!free) GTEST_SKIP() << "port 3000 is in use here";

  ServerOptions o;
  o.set_port = false;
  auto s = Server::Start(o);
  ASSERT_TRUE(Healthy(3000, 10s)) << s->Stderr();
  // Level debug by default: the start line at info and request failures at
  // error are written.
  EXPECT_EQ(PostTwice(3000), 500);
  EXPECT_NE(s->Stderr().find("level=info msg=\"" + StartLine(3000) + "\""), std::string::npos)
      << s->Stderr();
  // Waits, since the log line may be read later than the response it belongs to.
  EXPECT_TRUE(s->WaitForStderr(kRequestFailed, 2s)) << s->Stderr();
  s->Signal(SIGTERM);
  EXPECT_EQ(s->WaitExit(10s), 0);
}

TEST(SettingsTest, PortForms) {
  // One port serves all cases, which works because each server has exited before the next starts.
  // For 40001 the texts are 0x9C41, 0116101, 0o116101, 0b_1001110001000001 and +4000_1.
  const int port = FreePort();
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"hexadecimal", fmt::format("0x{:X}", port)},
      {"octal with a leading zero", fmt::format("0{:o}", port)},
      {"octal with a prefix", fmt::format("0o{:o}", port)},
      {"binary with underscores", "0b_" + fmt::format("{:b}", port)},
      {"decimal with an underscore and a sign", fmt::format("+{}_{}", port / 10, port % 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (": " + c.text));
    ServerOptions o;
    o.env = {{"APIPORT", c.text}};
    o.wait_ready = false;
    auto s = Server::Start(o);
    EXPECT_TRUE(Healthy(port, 10s)) << s->Stderr();
    // The start line shows the port in decimal, whatever form the setting had.
    EXPECT_NE(s->Stderr().find(StartLine(port)), std::string::npos) << s->Stderr();
    s->Signal(SIGTERM);
    EXPECT_EQ(s->WaitExit(10s), 0);
  }
}

TEST(SettingsTest, DotenvSeedsWhatTheEnvironmentLacks) {
  const int filePort = FreePort();
  // The two ports must differ, or the last case could not tell which source won.
  int envPort = FreePort();
  while (envPort == filePort) envPort = FreePort();
  const std::string fp = std::to_string(filePort);
  const struct {
    const char* name;
    std::string dotenv;
    std::map<std::string, std::string> env;
    int port;  // where the server listens
  } cases[] = {
      {"port from the file", "APIPORT=" + fp + "\n", {}, filePort},
      {"export prefix, colon, quotes and a comment",
       "# sample\nexport APIPORT: \"" + fp + "\" # the port\n",
       {},
       filePort},
      {"reference to an earlier line", "BASE=" + fp + "\nAPIPORT=${BASE}\n", {}, filePort},
      {"environment wins", "APIPORT=" + fp + "\n", {{"APIPORT", std::to_string(envPort)}}, envPort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.dotenv = c.dotenv;
    o.env = c.env;
    // The port has to come from the case's own file or environment.
    o.set_port = false;
    o.wait_ready = false;
    auto s = Server::Start(o);
    EXPECT_TRUE(Healthy(c.port, 10s)) << s->Stderr();
    EXPECT_NE(s->Stderr().find(StartLine(c.port)), std::string::npos) << s->Stderr();
    s->Signal(SIGTERM);
    EXPECT_EQ(s->WaitExit(10s), 0);
  }
}

// A variable set to nothing still counts as set: the valid level in the file is not used, and
// start-up ends on the empty one.
TEST(SettingsTest, EnvironmentWinsEvenWhenEmpty) {
  ServerOptions o;
  o.dotenv = "LOGLEVEL=info\n";
  o.env = {{"LOGLEVEL", ""}};
  o.wait_ready = false;
  auto s = Server::Start(o);
  EXPECT_EQ(s->WaitExit(10s), 1);
  EXPECT_NE(s->Stderr().find(R"(not a valid level: "")"), std::string::npos) << s->Stderr();
}

TEST(SettingsTest, MalformedDotenvIsIgnoredWhole) {
  ServerOptions o;
  // The first line is well formed and its level would end start-up if it were applied. That the
  // server starts shows that the second line discards the first as well.
  o.dotenv = "LOGLEVEL=bogus\nTHIS LINE HAS NO SEPARATOR\n";
  auto s = Server::Start(o);
  ASSERT_TRUE(Healthy(s->Port(), 10s)) << s->Stderr();
  EXPECT_NE(s->Stderr().find(StartLine(s->Port())), std::string::npos) << s->Stderr();
  s->Signal(SIGTERM);
  EXPECT_EQ(s->WaitExit(10s), 0);
}

TEST(SettingsTest, WarningLevelHidesTheStartLineButNotFailures) {
  ServerOptions o;
  o.env = {{"LOGLEVEL", "WARNING"}};
  auto s = Server::Start(o);
  ASSERT_TRUE(Healthy(s->Port(), 10s)) << s->Stderr();
  EXPECT_EQ(PostTwice(s->Port()), 500);
  // Waiting before the signal puts the failure line ahead of the shutdown line, the order the
  // regex below requires.
  ASSERT_TRUE(s->WaitForStderr(kRequestFailed, 2s)) << s->Stderr();
  s->Signal(SIGTERM);
  EXPECT_EQ(s->WaitExit(10s), 0);
  // Describes all of standard error, so a start line would break the match. The shutdown line is
  // in the plain dated layout and appears despite the warning level.
  const std::regex only("time=\"[^\"]+\" " + Escape(kRequestFailed) + "\n" + kDated +
                        R"(starting server shutdown\.\.\.)" + "\n");
  EXPECT_TRUE(std::regex_match(s->Stderr(), only)) << s->Stderr();
}

TEST(SettingsTest, LevelledLayoutFollowsTheKindOfStandardError) {
  {
    ServerOptions o;
    auto s = Server::Start(o);
    ASSERT_TRUE(s->WaitForStderr(StartLine(s->Port()), 10s)) << s->Stderr();
    // The offset is either Z or hours and minutes, so the test holds in any time zone.
    const std::regex text(
        "time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\" "
        "level=info msg=\"" +
        StartLine(s->Port()) + "\"\n");
    EXPECT_TRUE(std::regex_match(s->Stderr(), text)) << s->Stderr();
  }
  {
    ServerOptions o;
    // Standard error becomes a pseudo-terminal, which selects the coloured layout.
    o.stderr_pty = true;
    auto s = Server::Start(o);
    ASSERT_TRUE(s->WaitForStderr(StartLine(s->Port()), 10s)) << s->Stderr();
    // The message is padded to 44 characters and followed by one more space: with a five-digit
    // port it has 30, so 14 spaces are added. It needs no escaping, having only letters, digits,
    // spaces and a colon.
    const std::string line = StartLine(s->Port());
    // The terminal turns the line feed into CR LF.
    const std::regex coloured("\x1b\\[36mINFO\x1b\\[0m\\[\\d{4}\\] " + line +
                              std::string(44 - line.size(), ' ') + " \r\n");
    // The message can arrive before its padding and line end, so the match waits for the line
    // feed.
    ASSERT_TRUE(s->WaitForStderr("\n", 5s));
    EXPECT_TRUE(std::regex_match(s->Stderr(), coloured)) << s->Stderr();
  }
}

}  // namespace
}  // namespace catalogue::e2e::settings_test
