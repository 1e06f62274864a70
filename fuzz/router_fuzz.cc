// Fuzzes the router's path handling through the service's own route table.
//
// The input is a method, a space and a request target (a method of GET when
// there is no space). The target is split as the server splits it and its
// routing path is checked against a reference: the percent-decoded path,
// unless the client's escapes differ from the standard encoding of it, in
// which case the raw path. The request then goes through the route table
// built by the server record, and the answer must be the one the route table
// gives for that method and path: the probes, the produce endpoint, 405 or
// 404, each with the fixed response headers.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/http/connection.h"
#include "internal/http/http.h"
#include "internal/http/url.h"

namespace {

// Accepts every batch and counts the calls.
class CountingService final : public http::ProduceService {
 public:
  errors::Status Add(std::vector<produce::Item>) override {
    ++adds;
    return {};
  }
  errors::Result<std::vector<produce::Item>> All() override { return std::vector<produce::Item>{}; }
  errors::Result<produce::Item> Get(std::string_view) override { return produce::Item{}; }
  errors::Status Remove(const produce::Item&) override { return {}; }

  std::atomic<int> adds{0};
};

struct Service {
  std::shared_ptr<CountingService> produce = std::make_shared<CountingService>();
  std::unique_ptr<http::server> record;
  std::shared_ptr<http::Router> routes;
};

Service& TheService() {
  static Service* s = [] {
    auto* svc = new Service;
    // Error lines of the produce handler and the request log are not wanted.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    auto logger = std::make_shared<logging::Logger>(logging::Level::Panic, null);
    svc->record = http::NewServer(0, logger, "fuzz", svc->produce);
    svc->routes = svc->record->buildRoutes();
    return svc;
  }();
  return *s;
}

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

std::string Header(const http::bhttp::fields& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() ? std::string("<none>") : std::string(it->value());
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
  const errors::Status routed = http::RoutingPath(parts->rawPath, path);
  const std::optional<std::string> want = ExpectedPath(parts->rawPath);
  FUZZ_CHECK(routed.has_value() == want.has_value(), std::string(parts->rawPath));
  if (!routed) return 0;  // 400 as well
  FUZZ_CHECK(path == *want, std::string(parts->rawPath) + " routes as " + path + ", want " + *want);

  Service& svc = TheService();
  http::Request r;
  r.method = method;
  r.target = target;
  r.path = path;
  r.host = "example.test";
  r.header.set(http::bhttp::field::host, "example.test");
  r.body = "[]";
  r.remoteAddr = "192.0.2.1:4000";
  r.peerIP = "192.0.2.1";
  http::BufferedResponse w;
  const int addsBefore = svc.produce->adds.load();
  svc.routes->ServeHTTP(w, r);

  const Answer expected = Expected(method, path);
  const std::string what = method + " " + target + " (path " + path + ")";
  FUZZ_CHECK(w.Status() == expected.status, what + " answered " + std::to_string(w.Status()));
  FUZZ_CHECK(w.Body() == expected.body, what + " body: " + w.Body());
  FUZZ_CHECK((svc.produce->adds.load() - addsBefore == 1) == expected.produce, what);
  const auto& h = w.Headers();
  FUZZ_CHECK(Header(h, "Access-Control-Allow-Origin") == "*", what);
  FUZZ_CHECK(Header(h, "Access-Control-Allow-Methods") == "OPTIONS, GET, POST, DELETE", what);
  FUZZ_CHECK(Header(h, "Access-Control-Allow-Headers") == "Origin, Content-Type, Accept", what);
  FUZZ_CHECK(Header(h, "Access-Control-Max-Age") == "600", what);
  if (expected.status == 404) {
    FUZZ_CHECK(Header(h, "Content-Type") == "text/plain; charset=utf-8", what);
    FUZZ_CHECK(Header(h, "X-Content-Type-Options") == "nosniff", what);
  } else {
    FUZZ_CHECK(Header(h, "Content-Type") == "application/json", what);
    FUZZ_CHECK(h.count("Allow") == 0, what);
  }
  return 0;
}
