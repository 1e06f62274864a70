/*
 * Pins the exact text of prefixes and ids, and which id a request ends up with. Scripted random
 * draws make the prefix cases repeatable: BytesFor inverts base64, so a case can name the sixteen
 * characters the code will filter. The stage cases share one generator and run in order, so each
 * expected counter depends on the cases before it.
 */
#include "internal/http/request_id.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "internal/http/pipeline_testing.h"

namespace catalogue::http {
namespace {

using testing::Answering;
using testing::MakeRequest;
using testing::Serve;

// Twelve bytes whose base64 text is the sixteen given characters.
std::array<unsigned char, 12> BytesFor(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<unsigned char, 12> out{};
  for (std::size_t g = 0; g < 4; ++g) {
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // Each character adds six bits, so four fill three bytes: "ABCD" is 0, 1, 2, 3, which makes
      // the group 0x001083 and the bytes 00 10 83. The text must be sixteen characters of the
      // alphabet without padding, as find() has no index for others.
      group = (group << 6) | static_cast<std::uint32_t>(kAlphabet.find(text[g * 4 + j]));
    }
    out[g * 3] = static_cast<unsigned char>(group >> 16);
    out[g * 3 + 1] = static_cast<unsigned char>(group >> 8);
    out[g * 3 + 2] = static_cast<unsigned char>(group);
  }
  return out;
}

// A random source that hands out the given draws in order.
RandomBytes draws(std::vector<std::string_view> texts, int* calls) {
  // The counter is both the index of the next draw and the number of draws made. It sits behind a
  // pointer so that the test can read it even though std::function holds its own copy of the
  // lambda. at() throws if more draws are taken than were listed.
  return [texts = std::move(texts), calls] {
    return BytesFor(texts.at(static_cast<std::size_t>((*calls)++)));
  };
}

TEST(Base64Test, StandardAlphabetAndPadding) {
  // The bytes fb ff bf split into the sextets 62, 63, 62, 63, which covers both symbols and bytes
  // with the high bit set.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Base64(in), want) << in;
}

TEST(RequestIDPrefixTest, HostSlashTenCharacters) {
  struct Case {
    std::string_view host;
    std::vector<std::string_view> draws;
    std::string want;
    // Catches needless draws that the text alone would not show. In the last case the draws leave
    // 9, 0 and 14 characters, so the third is the first that suffices.
    int want_calls;
  };
  const Case cases[] = {
      {"web-1", {"ABCDEFGHIJKLMNOP"}, "web-1/ABCDEFGHIJ", 1},
      {"", {"ABCDEFGHIJKLMNOP"}, "localhost/ABCDEFGHIJ", 1},
      // "+" and "/" are dropped before the ten are taken.
      {"h", {"+a/b+c/dEFGHIJKL"}, "h/abcdEFGHIJ", 1},
      // Exactly ten remain: enough.
      {"h", {"++++++abcdefghij"}, "h/abcdefghij", 1},
      // Nine remain: drawn again; nothing of the first draw is kept.
      {"h", {"+++++++abcdefghi", "////////////////", "0123456789+/ABCD"}, "h/0123456789", 3},
  };
  for (const Case& c : cases) {
    int calls = 0;
    EXPECT_EQ(MakeRequestIDPrefix(c.host, draws(c.draws, &calls)), c.want);
    EXPECT_EQ(calls, c.want_calls) << c.want;
  }
}

TEST(RequestIDPrefixTest, SystemSources) {
  // Two draws of 96 random bits practically never coincide, so equal results would mean a constant
  // source.
  EXPECT_NE(SystemRandomBytes(), SystemRandomBytes());
  EXPECT_FALSE(HostName().empty());
  std::string prefix = ProcessRequestIDs().Prefix();
  EXPECT_TRUE(std::regex_match(prefix, std::regex(".+/[A-Za-z0-9]{10}"))) << prefix;
  // The last eleven characters are the slash and the ten drawn ones; what stands before them is
  // the host.
  EXPECT_EQ(prefix.substr(0, prefix.size() - 11), HostName());
  // Built once: the same object and prefix on every call.
  EXPECT_EQ(&ProcessRequestIDs(), &ProcessRequestIDs());
}

TEST(RequestIDStageTest, GivenIdVerbatimOtherwiseGenerated) {
  RequestIDs ids("host/abcdefghij");
  const std::string LongID(10'000, 'x');
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // The order matters: the cases with a missing or empty header take the counters 1, 2 and 3, and
  // those with a client's id take none. The lower-case name must be found as well, and of two
  // headers the first wins.
  const Case cases[] = {
      {{}, "host/abcdefghij-000001"},
      {{{"X-Request-Id", "abc"}}, "abc"},
      {{{"x-request-id", "spaced <id> \\\"q\\\""}}, "spaced <id> \\\"q\\\""},
      {{{"X-Request-Id", LongID}}, LongID},
      {{{"X-Request-Id", ""}}, "host/abcdefghij-000002"},
      {{{"X-Request-Id", "first"}, {"X-Request-Id", "second"}}, "first"},
      {{}, "host/abcdefghij-000003"},
  };
  for (const Case& c : cases) {
    Request r = MakeRequest("GET", "/health", c.headers);
    std::string seen;
    Response res = Serve(RequestIDStage(ids), Answering([&](Request& req) {
                           seen = req.request_id;
                           return Response{.status = 200, .header = {}, .body = "b"};
                         }),
                         r);
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(res.header.begin(), res.header.end()) << "the id is not echoed";
    EXPECT_EQ(res.body, "b") << "next's answer comes back";
  }
}

// The connection hands every request in one Request, so an id is written
// over the room of the last one: it must come out whole, never a mix.
TEST(RequestIDStageTest, ARequestReusedForTheNextGetsItsOwnIdWhole) {
  RequestIDs ids("host/abcdefghij");
  const std::vector<std::pair<std::string, std::string>> given = {
      {"X-Request-Id", std::string(300, 'g')}};
  // The 300-character id comes second, so the generated id after it has to replace a longer text;
  // any remainder would show.
  const std::string wants[] = {"host/abcdefghij-000001", std::string(300, 'g'),
                               "host/abcdefghij-000002", "host/abcdefghij-000003"};
  Request r = testing::MakeRequest("GET", "/health");
  const Handler h = RequestIDStage(ids)(testing::Answering(
      [](Request& req) { return Response{.status = 200, .header = {}, .body = req.request_id}; }));
  for (const std::string& want : wants) {
    SCOPED_TRACE(want);
    r.header.clear();
    // The header is cleared on each turn, so only the turn that wants the 300 characters carries
    // an id and the others fall back to the generator.
    if (want == given[0].second) r.header.insert(given[0].first, given[0].second);
    EXPECT_EQ(testing::AwaitAnswer(h, r).body, want);
  }
  std::string out = "a longer text than any id of this generator";
  ids.AssignNext(out);
  EXPECT_EQ(out, "host/abcdefghij-000004");
}

TEST(RequestIDsConcurrencyTest, EveryIdOnce) {
  RequestIDs ids("p");
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  // Sized before the threads start, so each thread appends to its own element and the outer vector
  // never moves.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[static_cast<std::size_t>(t)].push_back(ids.Next());
    });
  }
  for (auto& t : threads) t.join();
  // A set drops repeats, so a duplicate id would leave fewer than 16000 entries. Comparing with
  // the full range p-000001 to p-016000 also catches a skipped number.
  std::set<std::string> all;
  for (auto& list : got) all.insert(list.begin(), list.end());
  std::set<std::string> want;
  for (int i = 1; i <= kThreads * kEach; ++i) want.insert(fmt::format("p-{:06d}", i));
  EXPECT_EQ(all, want);
}

}  // namespace
}  // namespace catalogue::http
