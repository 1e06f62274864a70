// Fuzzes the server's connection with raw bytes: request lines, header
// fields, chunked and fixed-length bodies, pipelined requests and garbage.
//
// The bytes are fed, in process, to the server's own Connection over one end
// of a socket pair; the other end writes them, closes its sending side and
// reads the answers to the end. A handler records each request it gets and
// answers with the request's sequence number.
//
// Checked for every input:
// - every request handed to the handler is sound: its path and query the
//   end of its target, its raw path where they begin; version 1.0 or 1.1, a
//   Host for 1.1 and never two, no control characters in header values,
//   never Content-Length together with Transfer-Encoding nor two different
//   Content-Lengths (in separate fields or in one list), and a body whose
//   length matches its Content-Length unless reading the body failed;
// - the answers parse as HTTP/1.1 responses: one per handled request, in
//   order, then at most one refusal (400, 414 or 431), and nothing after an
//   answer that says "Connection: close"; a failed body read closes;
// - feeding the same bytes in small pieces gives the handler the same
//   requests as feeding them in one write.
//
// With FUZZ_TRACE set in the environment, the requests handled and the
// answers of each input are printed.
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "internal/http/connection.h"
#include "internal/http/server.h"

using namespace catalogue;

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// What the handler saw of one request.
struct Seen {
  std::string method, target, path_and_query, raw_path, path, host;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::string body_error;

  friend bool operator==(const Seen&, const Seen&) = default;

  std::string Describe() const {
    std::string s = method + " " + target + " HTTP/" + std::to_string(version / 10) + "." +
                    std::to_string(version % 10) + " pathAndQuery=" + path_and_query +
                    " rawPath=" + raw_path + " path=" + path + " host=" + host;
    for (const auto& [name, value] : fields) s += "\n  " + name + ": " + value;
    s += "\n  body " + std::to_string(body.size()) + " bytes, error: " + body_error;
    return s;
  }
};

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The elements of a comma-separated field value, spaces and tabs trimmed.
std::vector<std::string_view> Elements(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view e = value.substr(0, comma);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
    out.push_back(e);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

void CheckRequest(const http::Request& r, const Seen& seen) {
  const std::string what = seen.Describe();
  FUZZ_CHECK(r.version == 10 || r.version == 11, what);
  FUZZ_CHECK(!r.method.empty(), what);
  FUZZ_CHECK(!r.path.empty(), what);
  FUZZ_CHECK(r.target.ends_with(r.path_and_query), what);
  FUZZ_CHECK(r.path_and_query.starts_with(r.raw_path), what);
  FUZZ_CHECK(r.received != http::Request::Clock::time_point{}, what);
  const std::size_t hosts = r.header.count(bhttp::field::host);
  FUZZ_CHECK(hosts <= 1, what);
  if (r.version == 11) FUZZ_CHECK(hosts == 1, what);
  for (const auto& f : r.header) {
    for (char c : f.value()) FUZZ_CHECK(!IsControl(static_cast<unsigned char>(c)), what);
  }
  // Content-Length fields, and the comma-separated lists a field may hold,
  // may only repeat one length.
  std::optional<std::uint64_t> length;
  auto [first, last] = r.header.equal_range(bhttp::field::content_length);
  for (auto it = first; it != last; ++it) {
    for (std::string_view v : Elements(it->value())) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      FUZZ_CHECK(!v.empty() && ec == std::errc() && end == v.data() + v.size(), what);
      FUZZ_CHECK(!length || *length == n, what);
      length = n;
    }
  }
  const std::size_t codings = r.header.count(bhttp::field::transfer_encoding);
  FUZZ_CHECK(!length || codings == 0, what);
  if (r.body_error) return;
  if (length) {
    FUZZ_CHECK(r.body.size() == *length, what);
  } else if (codings == 0) {
    FUZZ_CHECK(r.body.empty(), what);
  }
}

// One socket pair's worth of server: the handler's record of requests and
// the bytes the client read back.
struct Exchange {
  std::vector<Seen> seen;
  std::string output;
};

class Harness {
 public:
  Harness() {
    // Small limits, so that inputs of a few kilobytes reach them.
    shared_.options.header_limit = 2048;
    shared_.options.body_limit = 1024;
    shared_.handler = [this](http::Request& r) -> asio::awaitable<http::Response> {
      co_return handle(r);
    };
  }

  // Serves input, written in pieces of at most piece bytes (all at once when
  // piece is 0).
  Exchange Run(std::string_view input, std::size_t piece) {
    Exchange ex;
    current_ = &ex;
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    asio::ip::tcp::socket server(ioc_);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    asio::local::stream_protocol::socket client(ioc_);
    client.assign(asio::local::stream_protocol(), fds[1]);

    shared_.active.fetch_add(1);
    http::Connection::Start(std::move(server), shared_, connections_);
    asio::co_spawn(ioc_, write(client, input, piece), asio::detached);
    asio::co_spawn(ioc_, read(client, ex.output), asio::detached);
    ioc_.run();
    ioc_.restart();
    FUZZ_CHECK(shared_.active.load() == 0, "the connection did not close");
    current_ = nullptr;
    return ex;
  }

 private:
  http::Response handle(http::Request& r) {
    Seen s{r.method,         r.target,
           r.path_and_query, r.raw_path,
           r.path,           r.host,
           r.version,        {},
           r.body,           r.body_error ? r.body_error->Message() : ""};
    for (const auto& f : r.header) s.fields.emplace_back(f.name_string(), f.value());
    CheckRequest(r, s);
    current_->seen.push_back(std::move(s));
    const std::string seq = std::to_string(current_->seen.size());
    http::Response res;
    res.header.set("X-Seq", seq);
    res.body = seq;
    return res;
  }

  asio::awaitable<void> write(asio::local::stream_protocol::socket& s, std::string_view input,
                              std::size_t piece) {
    error_code ec;
    std::size_t step = piece == 0 ? input.size() : piece;
    asio::steady_timer yield(ioc_);
    for (std::size_t at = 0; at < input.size(); at += step) {
      std::string_view part = input.substr(at, step);
      co_await asio::async_write(s, asio::buffer(part.data(), part.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // the server has closed
      if (piece != 0) {
        // Let the server read this piece before the next arrives.
        yield.expires_after(std::chrono::microseconds(0));
        co_await yield.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    s.shutdown(asio::socket_base::shutdown_send, ec);
  }

  static asio::awaitable<void> read(asio::local::stream_protocol::socket& s, std::string& out) {
    error_code ec;
    char buf[4096];
    for (;;) {
      std::size_t n = co_await s.async_read_some(asio::buffer(buf),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      out.append(buf, n);
      if (ec) break;
    }
  }

  asio::io_context ioc_{1};
  http::ServerShared shared_;
  http::ConnectionList connections_;
  Exchange* current_ = nullptr;
};

std::string FieldOf(const bhttp::response<bhttp::string_body>& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? std::string() : std::string(it->value());
}

// Reads the answers in output back and checks them against the requests.
void CheckAnswers(const Exchange& ex) {
  std::string_view rest = ex.output;
  std::size_t answered = 0;
  bool closed = false;
  while (!rest.empty()) {
    FUZZ_CHECK(!closed, "bytes after a closing answer:\n" + ex.output);
    bhttp::response_parser<bhttp::string_body> p;
    p.eager(true);
    p.body_limit(boost::none);
    if (answered < ex.seen.size() && ex.seen[answered].method == "HEAD") p.skip(true);
    error_code ec;
    while (!p.is_done() && !rest.empty()) {
      std::size_t n = p.put(asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(n);
      if (ec == bhttp::error::need_more) {
        FUZZ_CHECK(n != 0 || rest.empty(), ex.output);
        continue;
      }
      FUZZ_CHECK(!ec, ec.message() + " in the answers:\n" + ex.output);
    }
    FUZZ_CHECK(p.is_done(), "an answer was cut short:\n" + ex.output);
    const auto& m = p.get();
    FUZZ_CHECK(m.version() == 11, ex.output);
    if (m.result_int() < 200) continue;  // 100 Continue
    const bool close = FieldOf(m, "Connection") == "close";
    const std::string seq = FieldOf(m, "X-Seq");
    if (seq.empty()) {
      const int status = m.result_int();
      FUZZ_CHECK(status == 400 || status == 414 || status == 431, ex.output);
      FUZZ_CHECK(close, "a refusal keeps the connection:\n" + ex.output);
    } else {
      FUZZ_CHECK(answered < ex.seen.size(), "more answers than requests:\n" + ex.output);
      ++answered;
      FUZZ_CHECK(seq == std::to_string(answered), "answers out of order:\n" + ex.output);
      if (ex.seen[answered - 1].method != "HEAD") FUZZ_CHECK(m.body() == seq, ex.output);
      if (!ex.seen[answered - 1].body_error.empty()) {
        FUZZ_CHECK(close, "a failed body read keeps the connection:\n" + ex.output);
      }
    }
    closed = close;
  }
  FUZZ_CHECK(answered == ex.seen.size(), "a handled request got no answer:\n" + ex.output);
}

// Whether the last answer of the exchange is a refusal with this status.
bool EndsInStatus(const Exchange& ex, int status) {
  const std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  const std::size_t at = ex.output.rfind("HTTP/1.1 ");
  return at != std::string::npos && ex.output.compare(at, line.size(), line) == 0 &&
         ex.output.find("X-Seq:", at) == std::string::npos;
}

Harness& TheHarness() {
  static Harness* h = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return new Harness;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Harness& h = TheHarness();
  const Exchange whole = h.Run(input, 0);
  if (std::getenv("FUZZ_TRACE") != nullptr) {
    for (const Seen& s : whole.seen) std::fprintf(stderr, "handled: %s\n", s.Describe().c_str());
    std::fprintf(stderr, "answers:\n%s\n", whole.output.c_str());
  }
  CheckAnswers(whole);
  // Pieces of 1 to 64 bytes, the size chosen by the input, or fewer larger
  // ones for long inputs.
  const std::size_t piece = 1 + std::hash<std::string_view>{}(input) % 64;
  const Exchange pieces = h.Run(input, std::max<std::size_t>(piece, size / 64));
  CheckAnswers(pieces);
  // Beast counts the request line against the header limit only when it
  // arrives in the same read as the header fields, so a header section
  // between the limit and twice the limit may pass in one delivery and get
  // 431 (or 414) in another. Past that, the requests must agree.
  if (whole.seen.size() != pieces.seen.size()) {
    const Exchange& shorter = whole.seen.size() < pieces.seen.size() ? whole : pieces;
    FUZZ_CHECK(EndsInStatus(shorter, 431) || EndsInStatus(shorter, 414),
               std::to_string(whole.seen.size()) + " requests at once, " +
                   std::to_string(pieces.seen.size()) + " in pieces");
  }
  for (std::size_t i = 0; i < std::min(whole.seen.size(), pieces.seen.size()); ++i) {
    FUZZ_CHECK(whole.seen[i] == pieces.seen[i], "at once:\n" + whole.seen[i].Describe() +
                                                    "\nin pieces:\n" + pieces.seen[i].Describe());
  }
  return 0;
}
