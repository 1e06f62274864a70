/*
 * Feeds the same request bytes to Beast's own request parser and to RequestParser and expects
 * equal results, so Beast is the reference for errors, fields, body and flags. One Feed template
 * drives both parsers and takes the header fields at the moment the header section completes,
 * before any trailer is read. Finish then reads the flags both parsers offer, and WithBeast and
 * WithOurs add the parts each hands out in its own way. The result is a Parsed value that is
 * compared as a whole. Trailer fields get a test of their own with the expected fields written
 * out.
 */
#include "internal/http/request_parser.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace catalogue::http {
namespace {

namespace bhttp = boost::beast::http;
using Fields = std::vector<std::tuple<bhttp::field, std::string, std::string>>;

// What a parse of a request gave, in terms both parsers can be asked.
struct Parsed {
  boost::system::error_code error;  // the first one; need_more when the input ran out
  // If this stays false, the header, method, target, version and body keep their defaults on both
  // sides, so a request that fails inside its header section is compared by its error and done
  // alone.
  bool header_done = false;
  std::string method;
  std::string target;
  unsigned version = 0;
  Fields header;  // the header section as it was when it was complete
  std::string body;
  bool done = false;
  bool keep_alive = false;
  bool chunked = false;
  // Empty when the parser reports no length. Finish copies the number out, because Beast hands
  // back a boost::optional.
  std::optional<std::uint64_t> content_length;

  // The defaulted comparison covers every member, so a member added here must be filled in for
  // both parsers.
  friend bool operator==(const Parsed&, const Parsed&) = default;
};

// gtest prints both sides of a failed EXPECT_EQ through this operator.
std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  os << "error=" << p.error.message() << " header_done=" << p.header_done << " method=" << p.method
     << " target=" << p.target << " version=" << p.version << " body=" << p.body
     << " done=" << p.done << " fields:";
  for (const auto& [code, name, value] : p.header) os << " [" << name << ": " << value << "]";
  return os;
}

// Limits in bytes. A case names just the one it needs, and the other keeps its default.
struct Limits {
  std::uint32_t header = 8192;
  std::uint64_t body = 1 << 20;
};

// Copies names and values into strings of its own, so the snapshot does not change when the parser
// goes on to alter its fields. The code and the spelling are both kept: a name Beast has no code
// for is told apart by its spelling alone.
Fields Contents(const auto& fields) {
  Fields out;
  for (const auto& f : fields) {
    out.emplace_back(f.name(), std::string(f.name_string()), std::string(f.value()));
  }
  return out;
}

// These overloads let Feed reach the fields of either parser. They must stand before Feed, because
// lookup by argument type at instantiation does not search this unnamed namespace.
const auto& HeaderOf(const bhttp::request_parser<bhttp::string_body>& p) { return p.get(); }
const HeaderFields& HeaderOf(const RequestParser& p) { return p.header(); }

// Feeds input to parser in pieces of step bytes (0: all at once), the way the
// connection does: the header first (a put that completes it returns), then
// the body eagerly. The fields are taken as the header section completes.
template <class Parser>
void Feed(Parser& parser, std::string_view input, std::size_t step, const Limits& limits,
          Parsed& out) {
  parser.header_limit(limits.header);
  parser.body_limit(limits.body);
  std::string buffered;
  std::size_t at = 0;
  for (;;) {
    // Eager must wait until the header is complete. Set from the start, a single put of the whole
    // input could run through body and trailer before the snapshot below is taken, and Beast's
    // snapshot would then hold the trailer fields too.
    if (parser.is_header_done()) parser.eager(true);
    // The plain GET case has 33 bytes, so a step of 7 gives four pieces of 7 and one of 5. After
    // the last piece take is 0 and the loop offers again whatever is still buffered.
    const std::size_t take = step == 0 ? input.size() - at : std::min(step, input.size() - at);
    buffered.append(input.substr(at, take));
    at += take;
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(buffered), ec);
    // Bytes the parser did not use stay at the front and are offered again together with the next
    // piece, since a parser may need a longer run before it can use any of it.
    buffered.erase(0, used);
    if (parser.is_header_done() && !out.header_done) {
      out.header_done = true;
      out.header = Contents(HeaderOf(parser));
    }
    // Wanting more is a failure only once the input has run out.
    if (ec == bhttp::error::need_more && at < input.size()) continue;
    if (ec) {
      out.error = ec;
      return;
    }
    if (parser.is_done()) return;
    // Ends the loop when all the input is in and the parser neither took anything nor reported
    // anything. It is recorded as need_more, the same as when a parser says so itself.
    if (used == 0 && at == input.size()) {
      out.error = bhttp::error::need_more;
      return;
    }
  }
}

void Finish(const auto& parser, Parsed& p) {
  p.header_done = parser.is_header_done();
  p.done = parser.is_done();
  // Beast leaves the three answers below undefined until the header is complete.
  if (!p.header_done) return;
  p.keep_alive = parser.keep_alive();
  p.chunked = parser.chunked();
  if (auto n = parser.content_length()) p.content_length = *n;
}

// Beast's own request parser (which merges trailer fields into the header
// fields afterwards).
Parsed WithBeast(std::string_view input, std::size_t step, const Limits& limits) {
  Parsed p;
  bhttp::request_parser<bhttp::string_body> parser;
  Feed(parser, input, step, limits, p);
  Finish(parser, p);
  if (!p.header_done) return p;
  const auto& msg = parser.get();
  p.method = std::string(msg.method_string());
  p.target = std::string(msg.target());
  p.version = msg.version();
  p.body = msg.body();
  return p;
}

Parsed WithOurs(std::string_view input, std::size_t step, const Limits& limits) {
  Parsed p;
  // Leftovers of an earlier request. If the parser failed to clear any of them, the old text or
  // the X-Stale field would show up as a difference from Beast.
  std::string method = "stale", target = "stale";
  HeaderFields header;
  header.insert("X-Stale", "from the last request");
  RequestParser parser(method, target, header);
  Feed(parser, input, step, limits, p);
  Finish(parser, p);
  if (!p.header_done) return p;
  p.method = method;
  p.target = target;
  p.version = parser.version();
  // Compares the fields after the whole parse with the snapshot taken when the header completed.
  EXPECT_EQ(Contents(header), p.header) << "no field after the header section";
  p.body = parser.body();
  return p;
}

// The names cycle through seven, so fields 0 and 7 are both X-Field-0, with values v0 and v7. With
// n = 300 the text is 5017 bytes, which fits a limit of 65536 and breaks one of 2048.
std::string ManyFields(int n) {
  std::string out = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < n; ++i)
    out += "X-Field-" + std::to_string(i % 7) + ": v" + std::to_string(i) + "\r\n";
  return out + "\r\n";
}

TEST(RequestParserTest, GivesWhatBeastsParserGivesForEveryRequestShape) {
  struct Case {
    const char* what;
    std::string input;
    Limits limits;
  };
  const std::string longValue(3000, 'v');
  // No outcome is written down, as Beast supplies it. In the chunked case over the limit, the
  // sizes are hexadecimal: the first chunk of 10 bytes fits into 16 and the second brings the
  // total to 20.
  const Case cases[] = {
      {"plain GET", "GET /health HTTP/1.1\r\nHost: h\r\n\r\n", {}},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", {}},
      {"unknown method kept as sent", "BREW /pot?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", {}},
      {"absolute-form target", "GET http://a.example/p?q HTTP/1.1\r\nHost: b\r\n\r\n", {}},
      {"names in every case, duplicates kept in order",
       "GET / HTTP/1.1\r\nhost: h\r\nX-Request-Id: a\r\nx-request-id: b\r\nX-REQUEST-ID: c\r\n"
       "HOST: h2\r\n\r\n",
       {}},
      {"values trimmed, empty values kept",
       "GET / HTTP/1.1\r\nHost:h\r\nX-A:   spaced  \t\r\nX-Empty:\r\nX-Blank:    \r\n\r\n",
       {}},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: h\r\nX-Fold: a\r\n  b\r\n\tc\r\nX-Next: n\r\n\r\n", {}},
      {"many fields", ManyFields(300), {.header = 65536}},
      {"a field over the header limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + longValue + "\r\n\r\n",
       {.header = 1024}},
      {"many fields over the header limit", ManyFields(300), {.header = 2048}},
      {"body by length",
       "POST /v1/produce HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
       "Content-Length: 11\r\n\r\n[{\"a\":1}]\r\n",
       {}},
      {"body over the body limit",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'b'),
       {.body = 16}},
      {"chunked body with trailer fields",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nHost: forged\r\nX-Trailer: t\r\n\r\n",
       {}},
      {"chunked body over the body limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
       {.body = 16}},
      {"connection close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", {}},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {}},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", {}},
      {"no colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", {}},
      {"control character in a value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x01z\r\n\r\n", {}},
      {"empty name", "GET / HTTP/1.1\r\n: v\r\n\r\n", {}},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: h\n\n", {}},
      {"two lengths that differ",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {}},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       {}},
      {"bad version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", {}},
      {"cut short in the header", "GET / HTTP/1.1\r\nHost: h\r\n", {}},
      {"cut short in the body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", {}},
  };
  for (const Case& c : cases) {
    // A step of 1 splits the input at every byte, and 7 lets the splits fall at shifting places in
    // the lines. Beast is run again for each step, so both parsers are offered the input in the
    // same step size.
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.what) + ", fed " + std::to_string(step) + " bytes at a time");
      const Parsed want = WithBeast(c.input, step, c.limits);
      const Parsed got = WithOurs(c.input, step, c.limits);
      EXPECT_EQ(got, want);
    }
  }
}

// A trailer may repeat a header name, as Host does here, or bring a new one. Neither may be added,
// or code that reads the fields after the body would find values that were not in the header
// section.
TEST(RequestParserTest, TrailerFieldsDoNotJoinTheHeaderSection) {
  const std::string input =
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\nHost: forged\r\nX-Real-IP: 6.6.6.6\r\n\r\n";
  const Parsed p = WithOurs(input, 0, {});
  EXPECT_FALSE(p.error) << p.error.message();
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.body, "abc");
  const Fields want = {{bhttp::field::host, "Host", "h"},
                       {bhttp::field::transfer_encoding, "Transfer-Encoding", "chunked"}};
  EXPECT_EQ(p.header, want);
}

}  // namespace
}  // namespace catalogue::http
