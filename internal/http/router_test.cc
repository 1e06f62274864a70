/*
 * Checks which handler a request reaches, what the router answers when none takes it, and how a
 * request target is split, decoded and stored. Most router tests build a Router, take its chain
 * and send requests through Serve, which waits for the response and copies it, together with the
 * routing fields left in the request, into an Answer. Handlers made by Named mark their response,
 * so a test can tell which one ran. Stages are watched through a request header that they append
 * to. The tests from RoutingPathTest on call the target functions directly, without a router.
 */
#include "internal/http/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/http/http.h"
#include "internal/http/pipeline_testing.h"
#include "internal/http/url.h"

namespace catalogue::http {
namespace {

using testing::CapturedFd;
using testing::MakeRequest;
using testing::Named;

// Holds copies of everything a test compares, because the request and response it is filled from
// are gone once Serve returns.
struct Answer {
  int status = 0;
  std::string body;
  HeaderFields header;
  std::string handled;  // the handler that ran, "" for the router's own answers
  std::string route;    // the pattern that matched, "" for none
  std::vector<std::pair<std::string, std::string>> params;
};

// Takes the handler's name from the response before erasing the marker header. With the marker
// gone, header holds just what the answer itself carries, which is why MethodNotAllowedAnswer can
// demand that it be empty.
Answer Serve(const Handler& chain, std::string_view method, std::string_view target,
             std::string body = "") {
  Request r = MakeRequest(std::string(method), std::string(target));
  r.body = std::move(body);
  Response res = testing::AwaitAnswer(chain, r);
  Answer a;
  a.status = res.status;
  a.body = res.body;
  a.handled = testing::HandledBy(res);
  res.header.erase(testing::kHandledHeader);
  a.header = std::move(res.header);
  a.route = std::string(r.route);
  // Building std::string pairs here keeps the parameters usable after r is destroyed.
  for (auto [name, value] : r.path_params) a.params.emplace_back(name, value);
  return a;
}

// The service's route table: the probes, and the produce routes as
// ProduceGroup registers them, over a real in-memory catalogue.
class ServiceTable : private testing::TableParts {
 public:
  // The chain is taken last, after the routes are in place. Router and chain sit in the same
  // object because the router must outlive its chain.
  ServiceTable() {
    router_.Get("/health", Named("health"));
    router_.Get("/ready", Named("ready"));
    ProduceGroup(router_, catalogue_.svc, logger_);
    chain_ = router_.Chain();
  }

  // Returns a reference into the table, so the ServiceTable must stay alive while requests run.
  const Handler& Chain() const { return chain_; }
};

using Params = std::vector<std::pair<std::string, std::string>>;

// A request and what routing it must give: the status, the handler that ran
// ("" for the router's own answers and the produce handler), the pattern that
// matched and its parameters.
struct RouteCase {
  std::string method, target;
  int status;
  std::string handled, route;
  // Defaults to empty, so a table of literal routes can leave it out; the comparison then requires
  // that routing set no parameter.
  Params params = {};
};

// Serves each case through chain, each request with an empty JSON array as
// its body, so the produce handler answers 201.
void ExpectRoutes(const Handler& chain, const std::vector<RouteCase>& cases) {
  // The checks are EXPECT, not ASSERT, so one wrong route does not hide the results of the cases
  // after it. SCOPED_TRACE names the failing request.
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = Serve(chain, c.method, c.target, "[]");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.handled, c.handled);
    EXPECT_EQ(a.route, c.route);
    EXPECT_EQ(a.params, c.params);
  }
}

// "/v1/produce" and "/v1/produce/" both answer because they are two separate routes, as the
// differing patterns show. "/h%65alth" fails because "e" needs no escape: the path stays raw and
// differs from "/health". "/health%3F" is decoded, but to "/health?", which is no route either.
TEST(RouterTest, ServiceTable) {
  ServiceTable table;
  ExpectRoutes(table.Chain(),
               {
                   {"GET", "/health", 200, "health", "/health"},
                   {"GET", "/ready", 200, "ready", "/ready"},
                   // 201: the produce handler stored the empty list.
                   {"POST", "/v1/produce", 201, "", "/v1/produce"},
                   {"POST", "/v1/produce/", 201, "", "/v1/produce/"},
                   {"POST", "/v1/produce/?a=b", 201, "", "/v1/produce/"},
                   // A GET route answers GET only: HEAD and the others get 405.
                   {"HEAD", "/health", 405, "", "/health"},
                   {"POST", "/health", 405, "", "/health"},
                   {"OPTIONS", "/ready", 405, "", "/ready"},
                   {"DELETE", "/ready", 405, "", "/ready"},
                   {"GET", "/v1/produce/", 405, "", "/v1/produce/"},
                   {"PUT", "/v1/produce/", 405, "", "/v1/produce/"},
                   {"DELETE", "/v1/produce", 405, "", "/v1/produce"},
                   {"HEAD", "/v1/produce/", 405, "", "/v1/produce/"},
                   {"OPTIONS", "/v1/produce/", 405, "", "/v1/produce/"},
                   {"TRACE", "/v1/produce", 405, "", "/v1/produce"},
                   // Methods outside the nine answer 405 on any path, routed or not.
                   {"PURGE", "/health", 405, "", ""},
                   {"PURGE", "/nowhere", 405, "", ""},
                   {"get", "/health", 405, "", ""},
                   // No trailing-slash magic, no case folding, nothing above or below the routes.
                   {"GET", "/health/", 404, "", ""},
                   {"GET", "/ready/", 404, "", ""},
                   {"GET", "/Health", 404, "", ""},
                   {"GET", "/", 404, "", ""},
                   {"POST", "/v1", 404, "", ""},
                   {"POST", "/v1/", 404, "", ""},
                   {"POST", "/V1/produce", 404, "", ""},
                   {"POST", "/v1/Produce", 404, "", ""},
                   {"POST", "/v1/produce/x", 404, "", ""},
                   {"POST", "/v1/produce//", 404, "", ""},
                   {"POST", "/v1/other", 404, "", ""},
                   {"POST", "/v1/producex", 404, "", ""},
                   {"GET", "/healthz", 404, "", ""},
                   // Escapes that differ from the standard encoding route on the raw path.
                   {"GET", "/h%65alth", 404, "", ""},
                   {"POST", "/v1/produce%2F", 404, "", ""},
                   {"POST", "/v1%2Fproduce", 404, "", ""},
                   // ...and escapes that match it route on the decoded path.
                   {"GET", "/health%3F", 404, "", ""},
                   // The absolute form routes on its path.
                   {"GET", "http://example.test/health?x=1", 200, "health", "/health"},
               });
}

// "/items/" ends in an empty segment and "/items/1/2" has one segment too many, so neither fits
// "/items/{id}" although both begin like it.
TEST(RouterTest, NotFoundAnswer) {
  Router root;
  root.Get("/health", Named("health"));
  root.Get("/items/{id}", Named("item"));
  const Handler chain = root.Chain();
  for (std::string path : {"/nowhere", "/v1/nowhere", "/items/", "/items/1/2"}) {
    SCOPED_TRACE(path);
    Answer a = Serve(chain, "GET", path);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
    // Its own Content-Type: it replaces the preset JSON one on the wire.
    EXPECT_EQ(a.header.count("Content-Type"), 1u);
    EXPECT_EQ(a.header["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(a.header["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(a.route, "");
  }
}

// Covers the two ways to a 405: a routed path without the method (PUT on a GET route, GET on a
// POST route), and a method outside the nine, which gets 405 even on a path with no route.
TEST(RouterTest, MethodNotAllowedAnswer) {
  Router root;
  root.Get("/health", Named("health"));
  root.Post("/v1/produce", Named("produce"));
  const Handler chain = root.Chain();
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/health"}, {"PURGE", "/nowhere"}, {"GET", "/v1/produce"}}) {
    SCOPED_TRACE(method + " " + path);
    Answer a = Serve(chain, method, path);
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.header.begin(), a.header.end()) << "no Allow, no field at all";
  }
}

// Runs the same requests against a default and a strict router and compares each with its own
// column. The columns differ for HEAD on a path with only a GET route, for the Allow field of a
// 405, and for an unknown method on an unrouted path.
TEST(RouterTest, StrictRouterServesHeadFromGetAndNamesTheMethodsIn405) {
  struct Want {
    int status;
    std::string handled;
    std::optional<std::string> allow;  // none: no Allow field
  };
  struct Case {
    std::string method, path;
    Want compatible, strict;
  };
  // "/health" has only a GET route, yet strict Allow says "GET, HEAD" because the GET route also
  // serves HEAD. "/v1/produce" has no GET route, so HEAD stays a 405 there and is not listed. On
  // "/own-head" the HEAD route's own handler wins over the GET one in both modes.
  const Case cases[] = {
      {"GET", "/health", {200, "health", {}}, {200, "health", {}}},
      {"HEAD", "/health", {405, "", {}}, {200, "health", {}}},
      {"PUT", "/health", {405, "", {}}, {405, "", "GET, HEAD"}},
      {"HEAD", "/own-head", {200, "own-head", {}}, {200, "own-head", {}}},
      {"POST", "/own-head", {405, "", {}}, {405, "", "GET, HEAD"}},
      {"GET", "/v1/produce", {405, "", {}}, {405, "", "DELETE, OPTIONS, POST"}},
      {"HEAD", "/v1/produce", {405, "", {}}, {405, "", "DELETE, OPTIONS, POST"}},
      {"HEAD", "/items/7", {405, "", {}}, {200, "item", {}}},
      {"PATCH", "/items/7", {405, "", {}}, {405, "", "GET, HEAD"}},
      {"PURGE", "/health", {405, "", {}}, {405, "", "GET, HEAD"}},
      {"PURGE", "/nowhere", {405, "", {}}, {404, "", {}}},
      {"HEAD", "/nowhere", {404, "", {}}, {404, "", {}}},
  };
  // The router is rebuilt in each pass because strictness is given to its constructor.
  for (bool strict : {false, true}) {
    Router root(RouterOptions{.strict = strict});
    root.Get("/health", Named("health"));
    root.Get("/own-head", Named("own-get"));
    root.Handle("HEAD", "/own-head", Named("own-head"));
    // The methods are added as POST, DELETE, OPTIONS, while the expected Allow is "DELETE,
    // OPTIONS, POST". The field therefore follows the order of kMethods, not the order of
    // registration.
    root.Post("/v1/produce", Named("produce"));
    root.Delete("/v1/produce", Named("delete"));
    root.Handle("OPTIONS", "/v1/produce", Named("options"));
    root.Get("/items/{id}", Named("item"));
    const Handler chain = root.Chain();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(strict ? "strict " : "compatible ") + c.method + " " + c.path);
      const Want& want = strict ? c.strict : c.compatible;
      Answer a = Serve(chain, c.method, c.path);
      EXPECT_EQ(a.status, want.status);
      EXPECT_EQ(a.handled, want.handled);
      auto allow = a.header.find(bhttp::field::allow);
      if (want.allow) {
        // ASSERT leaves the test here when the field is missing, since the next line would
        // otherwise dereference the end iterator.
        ASSERT_NE(allow, a.header.end());
        EXPECT_EQ(allow->value(), *want.allow);
      } else {
        EXPECT_EQ(allow, a.header.end());
      }
    }
  }
}

// All nine handlers belong to one pattern, and each is named after its method, so a handler stored
// under the wrong method shows up as a wrong name.
TEST(RouterTest, EveryKnownMethodRoutes) {
  Router root;
  for (std::string_view m : kMethods) root.Handle(m, "/x", Named(std::string(m)));
  const Handler chain = root.Chain();
  for (std::string_view m : kMethods) {
    SCOPED_TRACE(m);
    EXPECT_EQ(Serve(chain, m, "/x").handled, m);
  }
  // GET is third in kMethods, after CONNECT and DELETE, hence index 2. Method names are
  // case-sensitive, so "get" is as unknown as the empty string.
  EXPECT_EQ(MethodIndex("GET"), 2);
  EXPECT_EQ(MethodIndex("get"), -1);
  EXPECT_EQ(MethodIndex(""), -1);
}

// Covers which pattern wins when several fit, what a parameter captures, and how many segments a
// pattern may have.
TEST(RouterTest, ParameterSegments) {
  Router root;
  root.Get("/items/{id}", Named("item"));
  root.Get("/items/new", Named("new"));  // added later, still wins: literal
  root.Delete("/items/{id}/parts/{part}", Named("part"));
  root.Get("/a/{x}", Named("a-first"));
  root.Get("/{y}/b", Named("b-second"));
  // The longest pattern the router takes, and paths around its length.
  std::string longest;
  std::string path16;
  // Builds the pattern "/s0/s1/.../s14/{last}" and the path "/s0/.../s15", 16 segments each, so
  // last must capture "s15". The paths with "/more" and "/more/and/more" behind them have 17 and
  // 19 segments and must answer 404, although their first 16 fit.
  for (int i = 0; i < 16; ++i) {
    longest += i == 15 ? "/{last}" : "/s" + std::to_string(i);
    path16 += "/s" + std::to_string(i);
  }
  root.Get(longest, Named("longest"));
  ExpectRoutes(root.Chain(), {
                                 {"GET", path16, 200, "longest", longest, Params{{"last", "s15"}}},
                                 {"GET", path16 + "/more", 404, "", "", Params{}},
                                 {"GET", path16 + "/more/and/more", 404, "", "", Params{}},
                             });
  // "/items/caf%C3%A9" is standard encoding, so its routing path is decoded, yet id must still
  // come out encoded: parameters are cut from the raw path. In "/items/a%2Fb" the escaped slash
  // does not split the segment. "/a/b" fits both "/a/{x}" and "/{y}/b", and the one added first
  // takes it.
  ExpectRoutes(
      root.Chain(),
      {
          {"GET", "/items/42", 200, "item", "/items/{id}", Params{{"id", "42"}}},
          {"GET", "/items/new", 200, "new", "/items/new", Params{}},
          // Parameters are the raw, still encoded, text of the segment.
          {"GET", "/items/caf%C3%A9", 200, "item", "/items/{id}", Params{{"id", "caf%C3%A9"}}},
          {"GET", "/items/a%2Fb", 200, "item", "/items/{id}", Params{{"id", "a%2Fb"}}},
          {"GET", "/items/42?x=1", 200, "item", "/items/{id}", Params{{"id", "42"}}},
          {"DELETE", "/items/7/parts/9", 200, "part", "/items/{id}/parts/{part}",
           Params{{"id", "7"}, {"part", "9"}}},
          {"POST", "/items/42", 405, "", "/items/{id}", Params{{"id", "42"}}},
          // A parameter takes one non-empty segment.
          {"GET", "/items/", 404, "", "", Params{}},
          {"GET", "/items/1/2", 404, "", "", Params{}},
          {"GET", "/items", 404, "", "", Params{}},
          // Patterns with parameters are tried in the order they were added.
          {"GET", "/a/b", 200, "a-first", "/a/{x}", Params{{"x", "b"}}},
          {"GET", "/c/b", 200, "b-second", "/{y}/b", Params{{"y", "c"}}},
      });
}

// The DELETE route for "/b" joins the pattern already there, so "/b" is listed once and keeps its
// first place. Literal patterns and those with parameters share one order.
TEST(RouterTest, PatternsInTheOrderFirstAdded) {
  Router root;
  root.Get("/b", Named("b"));
  root.Post("/a/{x}", Named("a"));
  root.Delete("/b", Named("b2"));
  root.Get("/a", Named("c"));
  EXPECT_EQ(root.Patterns(), (std::vector<std::string_view>{"/b", "/a/{x}", "/a"}));
}

// Appends name to the trace header in front of the next handler, and the
// status of next's answer behind it.
Stage Tracing(std::string name) {
  return [name](Handler next) -> Handler {
    // A coroutine lambda reaches its captures through the closure object, not through its own
    // frame. The Handler holding this lambda must therefore stay alive until the answer has been
    // awaited.
    return [name, next](Request& r) -> boost::asio::awaitable<Response> {
      // The old value is copied into a std::string before set replaces the field it was read from.
      // On the first call the field is absent and reads as empty.
      r.header.set("X-Trace", std::string(r.header["X-Trace"]) + name + ",");
      Response res = co_await next(r);
      r.header.set("X-Trace", std::string(r.header["X-Trace"]) + name + "=" +
                                  std::to_string(res.status) + ",");
      co_return res;
    };
  };
}

// Reads the trace from the request, where the stages write it, and drops the answer. The request
// must therefore still exist after the chain has finished.
std::string TraceOf(const Handler& chain, std::string_view method, std::string_view path) {
  Request r = MakeRequest(std::string(method), std::string(path));
  testing::AwaitAnswer(chain, r);
  return std::string(r.header["X-Trace"]);
}

// The stage added first is the outermost: it writes first on the way in and last on the way out,
// giving "a,b,handler,b=200,a=200,". The stages surround the whole table, so they also run for the
// router's own 404 and 405 answers, where only "handler," is missing.
TEST(RouterTest, StagesRunInOrderAndSeeEveryAnswer) {
  Router root;
  root.Use(Tracing("a"));
  root.Use(Tracing("b"));
  root.Get("/x", [](Request& r) -> boost::asio::awaitable<Response> {
    r.header.set("X-Trace", std::string(r.header["X-Trace"]) + "handler,");
    co_return Response{.status = 200, .header = {}, .body = {}};
  });
  const Handler chain = root.Chain();
  EXPECT_EQ(TraceOf(chain, "GET", "/x"), "a,b,handler,b=200,a=200,");
  EXPECT_EQ(TraceOf(chain, "GET", "/missing"), "a,b,b=404,a=404,");
  EXPECT_EQ(TraceOf(chain, "POST", "/x"), "a,b,b=405,a=405,");
  EXPECT_EQ(TraceOf(chain, "PURGE", "/x"), "a,b,b=405,a=405,");
}

TEST(RouterTest, LaterRouteReplacesEarlier) {
  Router root;
  root.Get("/x", Named("first"));
  root.Get("/x", Named("second"));
  // With parameters, the second call has to replace the handler of the existing pattern. Added as
  // a pattern of its own it would never be reached, because patterns are tried in order and the
  // first would win.
  root.Get("/y/{id}", Named("first"));
  root.Get("/y/{id}", Named("second"));
  const Handler chain = root.Chain();
  EXPECT_EQ(Serve(chain, "GET", "/x").handled, "second");
  EXPECT_EQ(Serve(chain, "GET", "/y/1").handled, "second");
}

using RouterDeathTest = ::testing::Test;

// EXPECT_DEATH runs each misuse in a child process, so the failing CHECK does not end the test
// program. The expected text is used as a regular expression, so a message with special characters
// would need escaping.
TEST(RouterDeathTest, ProgrammingErrorsFailACheck) {
  struct Case {
    std::string name;
    std::function<void()> misuse;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"stage after route",
       [] {
         Router r;
         r.Get("/x", Named("x"));
         r.Use(Tracing("late"));
       },
       "all stages must be added before the first route"},
      {"stage after the chain was taken",
       [] {
         Router r;
         (void)r.Chain();
         // Taking the chain closes the list of stages even though this router has no route yet.
         r.Use(Tracing("late"));
       },
       "all stages must be added before the first route"},
      {"empty stage", [] { Router().Use(Stage()); }, "stage is empty"},
      {"pattern of 17 segments with a parameter",
       [] {
         std::string pattern;
         // Gives "/{p0}" to "/{p16}", 17 segments, one more than the longest pattern that
         // ParameterSegments registers.
         for (int i = 0; i < 17; ++i) pattern += "/{p" + std::to_string(i) + "}";
         Router().Get(pattern, Named("x"));
       },
       "a pattern has too many segments"},
      {"pattern without slash", [] { Router().Get("health", Named("x")); },
       "routing pattern must begin with '/'"},
      {"empty pattern", [] { Router().Get("", Named("x")); },
       "routing pattern must begin with '/'"},
      {"unknown method", [] { Router().Handle("PURGE", "/x", Named("x")); },
       "http method is not supported"},
      {"lower-case method", [] { Router().Handle("get", "/x", Named("x")); },
       "http method is not supported"},
      {"no handler", [] { Router().Get("/x", Handler()); }, "route given no handler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.misuse(), "check failed: .*: " + c.message);
  }
}

// The cases follow one rule: the decoded path is used when escaping it again gives the raw text
// back. "/a%20b" decodes to "/a b" and escapes to "/a%20b", so it is decoded. "/caf%c3%a9" would
// come back with upper-case digits and "/a%2Fb" as "/a/b", so both stay raw. An empty path becomes
// "/".
TEST(RoutingPathTest, DecodedUnlessEscapesDiffer) {
  struct Case {
    std::string raw, want;
  };
  const std::vector<Case> cases = {
      {"/health", "/health"},
      {"", "/"},
      {"/a%20b", "/a b"},               // standard escape: decoded
      {"/caf%C3%A9", "/caf\xC3\xA9"},   // standard escapes of UTF-8: decoded
      {"/caf%c3%a9", "/caf%c3%a9"},     // lower-case hex differs: raw
      {"/h%65alth", "/h%65alth"},       // needless escape: raw
      {"/%7Euser", "/%7Euser"},         // "~" needs no escape: raw
      {"/a%2Fb", "/a%2Fb"},             // an escaped slash stays raw
      {"/a%3Fb", "/a?b"},               // "?" must be escaped: decoded
      {"/a+b", "/a+b"},                 // "+" is not a space in a path
      {"/a%2Bb", "/a%2Bb"},             // "+" needs no escape: raw
      {"/%00", std::string("/\0", 2)},  // any byte can be escaped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // Starts with text in it to show that RoutingPath replaces the output and does not append to
    // it.
    std::string out = "leftover";
    ASSERT_TRUE(RoutingPath(c.raw, out));
    EXPECT_EQ(out, c.want);
  }
}

TEST(RoutingPathTest, MalformedEscapesFail) {
  // The escapes lack both digits, lack one, or have a digit that is not hexadecimal. In "/%%41"
  // the first "%" is followed by "%4", which is no hex pair, so the valid "%41" behind it does not
  // help.
  for (std::string raw : {"/a%", "/a%2", "/a%zz", "/a%g0", "/%%41"}) {
    SCOPED_TRACE(raw);
    std::string out;
    auto st = RoutingPath(raw, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrMalformedTarget);
  }
}

// The first check lists punctuation that passes unchanged. The second shows that "!", "*", "'",
// "(" and ")" are escaped too, and that bytes from 0x7F up become upper-case hex.
TEST(RoutingPathTest, EscapePathKeepsOnlyPathSafeBytes) {
  EXPECT_EQ(EscapePath("/aZ09-._~$&+,/:;=@"), "/aZ09-._~$&+,/:;=@");
  EXPECT_EQ(EscapePath("/a b?c#d%e!f*g'h(i)\"\x7f\xff"),
            "/a%20b%3Fc%23d%25e%21f%2Ag%27h%28i%29%22%7F%FF");
}

// The host keeps its case and port. An absolute target without a path gives an empty raw_path, not
// "/", and "/?" gives the same empty query as no "?" at all. The connect flag admits
// "example.com:443" as a bare authority, but a target starting with "/" is still read as a path.
TEST(SplitTargetTest, Forms) {
  struct Case {
    std::string target;
    bool connect;
    std::string host, raw_path, query;
  };
  const std::vector<Case> cases = {
      {"/health", false, "", "/health", ""},
      {"/v1/produce/?a=b&c", false, "", "/v1/produce/", "a=b&c"},
      {"/?", false, "", "/", ""},
      {"http://example.com/health?x=1", false, "example.com", "/health", "x=1"},
      {"HTTP://Example.com:8080/a/b", false, "Example.com:8080", "/a/b", ""},
      {"http://example.com", false, "example.com", "", ""},
      {"http://example.com?q", false, "example.com", "", "q"},
      {"*", false, "", "*", ""},
      {"example.com:443", true, "example.com:443", "", ""},
      {"/health", true, "", "/health", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto parts = SplitTarget(c.target, c.connect);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->raw_path, c.raw_path);
    EXPECT_EQ(parts->query, c.query);
  }
}

TEST(SplitTargetTest, MalformedTargets) {
  // "example.com:443" is refused here only because connect is false; the Forms test accepts it for
  // CONNECT. A scheme must not be empty or start with a digit, and needs "//" behind it.
  for (std::string t : {"health", "example.com:443", "http:/x", "1http://x/", "://x/", ""}) {
    SCOPED_TRACE(t);
    auto parts = SplitTarget(t, false);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error(), ErrMalformedTarget);
  }
  // Even for CONNECT, an authority must not be followed by a path.
  EXPECT_FALSE(SplitTarget("example.com/x", true));
}

// One request value reused for each case in turn, as a keep-alive connection
// reuses its request: every field comes from the latest target alone.
TEST(SetTargetTest, FillsTheTargetFieldsAsTheServerRoutesThem) {
  struct Case {
    std::string target;
    bool connect;
    std::string host_header;
    std::string raw_path, path, path_and_query, host;
  };
  // The host of an absolute target wins over the Host header, which is used otherwise. For
  // "/a%20b?q", path is decoded to "/a b" while path_and_query keeps the raw "/a%20b?q". The third
  // case expects an empty host right after one that set it, so a leftover value would show.
  const std::vector<Case> cases = {
      {"/health?x=1", false, "h.test", "/health", "/health", "/health?x=1", "h.test"},
      {"http://example.com:8080/a%20b?q", false, "h.test", "/a%20b", "/a b", "/a%20b?q",
       "example.com:8080"},
      {"/v1/produce/a%2fb", false, "", "/v1/produce/a%2fb", "/v1/produce/a%2fb",
       "/v1/produce/a%2fb", ""},
      {"http://example.com", false, "", "", "/", "", "example.com"},
      {"*", false, "h.test", "*", "*", "*", "h.test"},
      {"example.com:443", true, "h.test", "", "/", "", "example.com:443"},
  };
  Request r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(SetTarget(r, c.target, c.connect, c.host_header));
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.raw_path, c.raw_path);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.path_and_query, c.path_and_query);
    EXPECT_EQ(r.host, c.host);
  }
}

// The first two targets already fail to split. The last two split well, but their paths hold
// broken escapes; both kinds give the same error.
TEST(SetTargetTest, RefusesWhatSplitTargetOrRoutingPathRefuses) {
  for (std::string t : {"health", "http:/x", "/a%zz", "http://example.com/%4"}) {
    SCOPED_TRACE(t);
    Request r;
    auto st = SetTarget(r, t, false, "h.test");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrMalformedTarget);
  }
}

}  // namespace
}  // namespace catalogue::http
