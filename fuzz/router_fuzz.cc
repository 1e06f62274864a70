// Fuzzes the router's path handling through the service's own route table.
//
// The input is a method, a space and a request target (a method of GET when
// there is no space). The target is split as the server splits it and its
// routing path is checked against a reference: the percent-decoded path,
// unless the client's escapes differ from the standard encoding of it, in
// which case the raw path. The request then goes through the route table
// built by the server record, with its whole pipeline and a real in-memory
// catalogue, and the answer must be the one the route table gives for that
// method and path: the probes, the produce endpoint (which then stores the
// one item the request carries), 405 or 404, each with the fixed response
// headers as they go out on the wire.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/http/http.h"
#include "internal/http/middleware.h"
#include "internal/http/url.h"
#include "internal/produce/produce.h"

using namespace catalogue;

namespace {

struct Service {
  std::shared_ptr<produce::Service> produce = ::catalogue::produce::NewCatalogue();
  std::unique_ptr<http::Server> record;
  std::unique_ptr<http::Router> routes;
  http::Handler chain;
  boost::asio::io_context ioc;
  std::uint64_t requests = 0;
};

Service& TheService() {
  static Service* s = [] {
    auto* svc = new Service;
    // Error lines of the produce handler and the request log are not wanted.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    auto logger = std::make_shared<logging::Logger>(logging::Level::Panic, null);
    svc->record =
        http::NewServer(0, logger, svc->produce, std::make_shared<const netaddr::Networks>());
    svc->routes = svc->record->BuildRoutes();
    svc->chain = svc->routes->Chain();
    return svc;
  }();
  return *s;
}

// What the awaitable gives, run to completion on the service's context.
template <class T>
T Run(Service& svc, boost::asio::awaitable<T> awaitable) {
  T out{};
  boost::asio::co_spawn(svc.ioc, std::move(awaitable), [&](std::exception_ptr e, T got) {
    FUZZ_CHECK(!e, "an exception got out");
    out = std::move(got);
  });
  svc.ioc.restart();
  svc.ioc.run();
  return out;
}

// The chain's answer to r.
http::Response Serve(Service& svc, http::Request& r) { return Run(svc, svc.chain(r)); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Decode(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string Encode(std::string_view path) {
  static constexpr std::string_view kKept = "-._~$&+,/:;=@";
  std::string out;
  for (unsigned char c : path) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
  return out;
}

// The routing path the reference gives, or nothing when the path does not
// decode.
std::optional<std::string> ExpectedPath(std::string_view raw) {
  if (raw.empty()) return "/";
  std::optional<std::string> decoded = Decode(raw);
  if (!decoded) return std::nullopt;
  return Encode(*decoded) == raw ? *decoded : std::string(raw);
}

struct Answer {
  int status;
  std::string_view body;
  bool produce = false;  // reaches the produce handler
};

// What the route table answers.
Answer Expected(std::string_view method, std::string_view path) {
  if (http::MethodIndex(method) < 0) return {405, ""};
  if (path == "/health" || path == "/ready")
    return method == "GET" ? Answer{200, ""} : Answer{405, ""};
  if (path == "/v1/produce" || path == "/v1/produce/") {
    return method == "POST" ? Answer{201, "", true} : Answer{405, ""};
  }
  return {404, "404 page not found\n"};
}

// The value of the field that goes out on the wire: the answer's own field,
// else the preset one, else "<none>".
std::string Header(const http::Response& res, std::string_view name) {
  if (auto it = res.header.find(name); it != res.header.end()) return std::string(it->value());
  if (res.preset != nullptr) {
    for (const auto& f : res.preset->Fields()) {
      if (f.name == name) return f.value;
    }
  }
  return "<none>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t space = input.find(' ');
  const std::string method(space == std::string_view::npos ? "GET" : input.substr(0, space));
  const std::string target(space == std::string_view::npos ? input : input.substr(space + 1));

  auto parts = http::SplitTarget(target, method == "CONNECT");
  if (!parts) return 0;  // the server answers 400 before routing
  std::string path;
  const errors::Status routed = http::RoutingPath(parts->raw_path, path);
  const std::optional<std::string> want = ExpectedPath(parts->raw_path);
  FUZZ_CHECK(routed.has_value() == want.has_value(), std::string(parts->raw_path));
  if (!routed) return 0;  // 400 as well
  FUZZ_CHECK(path == *want,
             std::string(parts->raw_path) + " routes as " + path + ", want " + *want);

  Service& svc = TheService();
  http::Request r;
  r.method = method;
  FUZZ_CHECK(http::SetTarget(r, target, method == "CONNECT", "example.test").has_value(), target);
  FUZZ_CHECK(r.path == path, target + " sets the path " + r.path);
  r.header.set(http::bhttp::field::host, "example.test");
  // A code of its own per request, so the table tells whether the produce
  // handler stored it.
  const std::string code = "fuzz-" + std::to_string(++svc.requests);
  r.body = R"([{"code":")" + code + R"(","name":"n","price":null}])";
  r.received = http::Request::Clock::now();
  r.remote_addr = "192.0.2.1:4000";
  r.peer_ip = "192.0.2.1";
  const http::Response res = Serve(svc, r);

  const Answer expected = Expected(method, path);
  const std::string what = method + " " + target + " (path " + path + ")";
  FUZZ_CHECK(res.SentStatus() == expected.status,
             what + " answered " + std::to_string(res.SentStatus()));
  FUZZ_CHECK(res.body == expected.body, what + " body: " + res.body);
  const errors::Result<produce::StoredItem> stored = Run(svc, svc.produce->Find(code));
  FUZZ_CHECK(stored.has_value() == expected.produce, what);
  // Keeps the table small over a long run.
  if (stored) FUZZ_CHECK(Run(svc, svc.produce->Remove(code)).has_value(), what);
  FUZZ_CHECK(res.preset != nullptr, what);
  // The router's 404 is plain text; everything else keeps the fixed type.
  for (const auto& [name, value] : http::kFixedResponseHeaders) {
    const std::string_view sent =
        name == "Content-Type" && expected.status == 404 ? "text/plain; charset=utf-8" : value;
    FUZZ_CHECK(Header(res, name) == sent, what + " " + std::string(name));
  }
  if (expected.status == 404) {
    FUZZ_CHECK(Header(res, "X-Content-Type-Options") == "nosniff", what);
  } else {
    FUZZ_CHECK(res.header.count("Allow") == 0, what);
  }
  return 0;
}
