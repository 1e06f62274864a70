#include "internal/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/http/url.h"

namespace http {
namespace {

// Records what a handler or the router wrote.
class RecordingWriter : public ResponseWriter {
 public:
  bhttp::fields& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
  }

  bhttp::fields header;
  int status = 0;
  std::string body;
};

struct Answer {
  int status = 0;
  std::string body;
  std::string handled;  // the handler that ran, "" for the router's own answers
  std::string routePath;
  RecordingWriter writer;
};

Answer Serve(const Router& router, std::string_view method, std::string_view rawPath) {
  Request r;
  r.method = method;
  r.target = rawPath;
  EXPECT_TRUE(RoutingPath(rawPath.substr(0, rawPath.find('?')), r.path));
  Answer a;
  router.ServeHTTP(a.writer, r);
  a.status = a.writer.status;
  a.body = a.writer.body;
  if (auto it = r.header.find("X-Handled"); it != r.header.end()) a.handled = it->value();
  a.routePath = r.routePath;
  return a;
}

// A handler that marks the request with its name, so the test sees which ran.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    r.header.set("X-Handled", name);
    w.WriteHeader(200);
  };
}

// The service's route table with named stand-ins for its handlers.
void BuildServiceTable(Router& root) {
  root.Get("/health", Named("health"));
  root.Get("/ready", Named("ready"));
  root.Group([](Router& g) {
    g.Route("/v1", [](Router& v1) {
      v1.Group([](Router& pg) {
        pg.Route("/produce", [](Router& p) { p.Post("/", Named("addProduce")); });
      });
    });
  });
}

TEST(RouterTest, ServiceTable) {
  Router root;
  BuildServiceTable(root);
  struct Case {
    std::string method, path;
    int status;
    std::string handled;
  };
  const std::vector<Case> cases = {
      {"GET", "/health", 200, "health"},
      {"GET", "/ready", 200, "ready"},
      {"POST", "/v1/produce", 200, "addProduce"},
      {"POST", "/v1/produce/", 200, "addProduce"},
      {"POST", "/v1/produce/?a=b", 200, "addProduce"},
      // A GET route answers GET only: HEAD and the others get 405.
      {"HEAD", "/health", 405, ""},
      {"POST", "/health", 405, ""},
      {"OPTIONS", "/ready", 405, ""},
      {"DELETE", "/ready", 405, ""},
      {"GET", "/v1/produce/", 405, ""},
      {"PUT", "/v1/produce/", 405, ""},
      {"DELETE", "/v1/produce", 405, ""},
      {"HEAD", "/v1/produce/", 405, ""},
      {"OPTIONS", "/v1/produce/", 405, ""},
      {"TRACE", "/v1/produce", 405, ""},
      // Methods outside the nine answer 405 on any path, routed or not.
      {"PURGE", "/health", 405, ""},
      {"PURGE", "/nowhere", 405, ""},
      {"get", "/health", 405, ""},
      // No trailing-slash magic, no case folding, nothing above or below the routes.
      {"GET", "/health/", 404, ""},
      {"GET", "/ready/", 404, ""},
      {"GET", "/Health", 404, ""},
      {"GET", "/", 404, ""},
      {"POST", "/v1", 404, ""},
      {"POST", "/v1/", 404, ""},
      {"POST", "/V1/produce", 404, ""},
      {"POST", "/v1/Produce", 404, ""},
      {"POST", "/v1/produce/x", 404, ""},
      {"POST", "/v1/produce//", 404, ""},
      {"POST", "/v1/other", 404, ""},
      {"POST", "/v1/producex", 404, ""},
      {"GET", "/healthz", 404, ""},
      // Escapes that differ from the standard encoding route on the raw path.
      {"GET", "/h%65alth", 404, ""},
      {"POST", "/v1/produce%2F", 404, ""},
      {"POST", "/v1%2Fproduce", 404, ""},
      // ...and escapes that match it route on the decoded path.
      {"GET", "/health%3F", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = Serve(root, c.method, c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.handled, c.handled);
  }
}

TEST(RouterTest, NotFoundAnswer) {
  Router root;
  BuildServiceTable(root);
  for (std::string path : {"/nowhere", "/v1/nowhere"}) {
    SCOPED_TRACE(path);
    Answer a = Serve(root, "GET", path);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
    EXPECT_EQ(a.writer.header["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(a.writer.header["X-Content-Type-Options"], "nosniff");
  }
}

TEST(RouterTest, NotFoundReplacesContentType) {
  Router root;
  root.Use([](Handler next) {
    return [next](ResponseWriter& w, Request& r) {
      w.Header().set("Content-Type", "application/json");
      next(w, r);
    };
  });
  root.Get("/health", Named("health"));
  Answer a = Serve(root, "GET", "/nowhere");
  EXPECT_EQ(a.writer.header.count("Content-Type"), 1u);
  EXPECT_EQ(a.writer.header["Content-Type"], "text/plain; charset=utf-8");
}

TEST(RouterTest, MethodNotAllowedAnswer) {
  Router root;
  BuildServiceTable(root);
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/health"}, {"PURGE", "/nowhere"}, {"GET", "/v1/produce"}}) {
    SCOPED_TRACE(method + " " + path);
    Answer a = Serve(root, method, path);
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.writer.header.count("Allow"), 0u);
    EXPECT_EQ(a.writer.header.begin(), a.writer.header.end());
  }
}

TEST(RouterTest, EveryKnownMethodRoutes) {
  Router root;
  for (std::string_view m : kMethods) root.Handle(m, "/x", Named(std::string(m)));
  for (std::string_view m : kMethods) {
    Answer a = Serve(root, m, "/x");
    EXPECT_EQ(a.handled, m);
  }
}

TEST(RouterTest, SubRouteRemainder) {
  Router root;
  root.Route("/api", [](Router& api) {
    api.Get("/", Named("index"));
    api.Get("/items", Named("items"));
    api.Route("/deep", [](Router& deep) { deep.Get("/x", Named("deepx")); });
  });
  struct Case {
    std::string path;
    int status;
    std::string handled, routePath;
  };
  const std::vector<Case> cases = {
      {"/api", 200, "index", "/"},
      {"/api/", 200, "index", "/"},
      {"/api/items", 200, "items", "/items"},
      {"/api/items/", 404, "", "/items/"},
      {"/api//items", 404, "", "//items"},
      {"/api/deep/x", 200, "deepx", "/x"},
      {"/api/deep", 404, "", "/"},
      {"/apix", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Serve(root, "GET", c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.handled, c.handled);
    EXPECT_EQ(a.routePath, c.routePath);
  }
}

TEST(RouterTest, ExactRouteWinsOverMount) {
  Router root;
  root.Route("/a", [](Router& a) { a.Get("/b", Named("mounted")); });
  root.Get("/a/b", Named("exact"));
  EXPECT_EQ(Serve(root, "GET", "/a/b").handled, "exact");
  EXPECT_EQ(Serve(root, "GET", "/a/c").status, 404);
}

TEST(RouterTest, LongerMountWins) {
  Router root;
  root.Route("/a", [](Router& a) { a.Get("/b/c", Named("short")); });
  root.Route("/a/b", [](Router& ab) { ab.Get("/c", Named("long")); });
  EXPECT_EQ(Serve(root, "GET", "/a/b/c").handled, "long");
}

// Appends name to the trace header in front of the next handler.
Stage Tracing(std::string name) {
  return [name](Handler next) {
    return [name, next](ResponseWriter& w, Request& r) {
      std::string t(r.header["X-Trace"]);
      r.header.set("X-Trace", t + name + ",");
      next(w, r);
    };
  };
}

std::string TraceOf(Router& router, std::string_view method, std::string_view path) {
  Request r;
  r.method = method;
  r.path = path;
  RecordingWriter w;
  router.ServeHTTP(w, r);
  return std::string(r.header["X-Trace"]);
}

TEST(RouterTest, StagesRunInOrderForEveryAnswer) {
  Router root;
  root.Use(Tracing("a"));
  root.Use(Tracing("b"));
  root.Get("/x", [](ResponseWriter& w, Request& r) {
    r.header.set("X-Trace", std::string(r.header["X-Trace"]) + "handler,");
    w.WriteHeader(200);
  });
  EXPECT_EQ(TraceOf(root, "GET", "/x"), "a,b,handler,");
  EXPECT_EQ(TraceOf(root, "GET", "/missing"), "a,b,");  // 404
  EXPECT_EQ(TraceOf(root, "POST", "/x"), "a,b,");       // 405
  EXPECT_EQ(TraceOf(root, "PURGE", "/x"), "a,b,");      // unknown method
}

TEST(RouterTest, GroupStagesApplyToGroupRoutesOnly) {
  Router root;
  root.Use(Tracing("root"));
  root.Group([](Router& g) {
    g.Use(Tracing("group"));
    g.Get("/in", Named("in"));
    g.Group([](Router& inner) {
      inner.Use(Tracing("inner"));
      inner.Get("/deeper", Named("deeper"));
    });
  });
  root.Get("/out", Named("out"));
  EXPECT_EQ(TraceOf(root, "GET", "/in"), "root,group,");
  EXPECT_EQ(TraceOf(root, "GET", "/deeper"), "root,group,inner,");
  EXPECT_EQ(TraceOf(root, "GET", "/out"), "root,");
  EXPECT_EQ(TraceOf(root, "GET", "/missing"), "root,");
}

TEST(RouterTest, SubRouterStagesRunAfterTheMount) {
  Router root;
  root.Use(Tracing("root"));
  root.Route("/v1", [](Router& v1) {
    v1.Use(Tracing("v1"));
    v1.Get("/x", Named("x"));
  });
  EXPECT_EQ(TraceOf(root, "GET", "/v1/x"), "root,v1,");
  EXPECT_EQ(TraceOf(root, "GET", "/v1/missing"), "root,v1,");
  EXPECT_EQ(TraceOf(root, "GET", "/other"), "root,");
}

TEST(RouterTest, LaterRouteReplacesEarlier) {
  Router root;
  root.Get("/x", Named("first"));
  root.Get("/x", Named("second"));
  EXPECT_EQ(Serve(root, "GET", "/x").handled, "second");
}

using RouterDeathTest = ::testing::Test;

TEST(RouterDeathTest, ProgrammingErrorsAreFatal) {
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
      {"stage after group",
       [] {
         Router r;
         r.Group([](Router&) {});
         r.Use(Tracing("late"));
       },
       "all stages must be added before the first route"},
      {"stage in group after its route",
       [] {
         Router r;
         r.Group([](Router& g) {
           g.Get("/x", Named("x"));
           g.Use(Tracing("late"));
         });
       },
       "all stages must be added before the first route"},
      {"pattern without slash", [] { Router().Get("health", Named("x")); },
       "routing pattern must begin with '/' in 'health'"},
      {"empty pattern", [] { Router().Get("", Named("x")); },
       "routing pattern must begin with '/'"},
      {"unknown method", [] { Router().Handle("PURGE", "/x", Named("x")); },
       "'PURGE' http method is not supported"},
      {"no handler", [] { Router().Get("/x", Handler()); }, "no handler for GET '/x'"},
      {"sub-route without builder", [] { Router().Route("/v1", nullptr); },
       "sub-route at '/v1' given no builder"},
      {"mount twice",
       [] {
         Router r;
         r.Route("/v1", [](Router&) {});
         r.Route("/v1", [](Router&) {});
       },
       "attempting to mount on an existing path: '/v1/'"},
      {"mount over a route",
       [] {
         Router r;
         r.Get("/v1/", Named("x"));
         r.Route("/v1", [](Router&) {});
       },
       "attempting to mount on an existing path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.misuse(), ::testing::ExitedWithCode(1), c.message);
  }
}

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
    std::string out = "leftover";
    ASSERT_TRUE(RoutingPath(c.raw, out));
    EXPECT_EQ(out, c.want);
  }
}

TEST(RoutingPathTest, MalformedEscapesFail) {
  for (std::string raw : {"/a%", "/a%2", "/a%zz", "/a%g0", "/%%41"}) {
    SCOPED_TRACE(raw);
    std::string out;
    auto st = RoutingPath(raw, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrMalformedTarget);
  }
}

TEST(RoutingPathTest, EscapePathKeepsOnlyPathSafeBytes) {
  EXPECT_EQ(EscapePath("/aZ09-._~$&+,/:;=@"), "/aZ09-._~$&+,/:;=@");
  EXPECT_EQ(EscapePath("/a b?c#d%e!f*g'h(i)\"\x7f\xff"),
            "/a%20b%3Fc%23d%25e%21f%2Ag%27h%28i%29%22%7F%FF");
}

TEST(SplitTargetTest, Forms) {
  struct Case {
    std::string target;
    bool connect;
    std::string host, rawPath, query;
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
    EXPECT_EQ(parts->rawPath, c.rawPath);
    EXPECT_EQ(parts->query, c.query);
  }
}

TEST(SplitTargetTest, MalformedTargets) {
  for (std::string t : {"health", "example.com:443", "http:/x", "1http://x/", "://x/", ""}) {
    SCOPED_TRACE(t);
    auto parts = SplitTarget(t, false);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error(), ErrMalformedTarget);
  }
  EXPECT_FALSE(SplitTarget("example.com/x", true));
}

}  // namespace
}  // namespace http
