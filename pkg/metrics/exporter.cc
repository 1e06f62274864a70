/*
 * Serves a registry's rendering over HTTP from one background thread. Listen binds the acceptor,
 * queues AcceptLoop on the server's io_context and starts the thread that runs it; AcceptLoop then
 * spawns a Session coroutine for each accepted socket. A Session reads a request, has Answer or
 * Refusal build the response, writes it and loops while the connection is kept alive. Since one
 * thread runs the context, coroutines interleave only where they await, and a rendering holds up
 * the other connections while it runs. Stop undoes Listen in the opposite direction.
 */
#include "pkg/metrics/exporter.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cctype>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "pkg/metrics/exposition.h"

namespace metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;
// Makes an awaited operation yield its error code as the first tuple element instead of throwing,
// so timeouts and disconnects are ordinary values in the loops below.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Leaves keep-alive and the payload headers to the caller, which must call prepare_payload before
// writing.
Response Plain(bhttp::status status, unsigned version, std::string body) {
  Response res(status, version);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

// The answer to one request.
Response Answer(const Request& req, const Registry& registry) {
  // Views into the request, so they last only as long as it does. "/metrics?name[]=x" gives
  // "/metrics"; without a '?' find returns npos and substr keeps the whole target.
  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  Response res;
  // The path is tested before the method, so a POST to an unknown path gets 404, not 405.
  if (path != "/metrics") {
    res = Plain(bhttp::status::not_found, req.version(), "404 page not found\n");
  } else if (req.method() != bhttp::verb::get) {
    res = Response(bhttp::status::method_not_allowed, req.version());
    res.set(bhttp::field::allow, "GET");
  } else {
    res = Response(bhttp::status::ok, req.version());
    res.set(bhttp::field::content_type, kContentType);
    res.body() = registry.Render();
  }
  res.keep_alive(req.keep_alive());
  // Sets Content-Length from the body, also for the empty 405, so that a client keeping the
  // connection knows where the answer ends.
  res.prepare_payload();
  return res;
}

// The answer to a request that could not be read, if it gets one: a timeout
// or a connection closed early gets none.
std::optional<Response> Refusal(const error_code& ec) {
  // The limits come first because their codes share the category tested below and would otherwise
  // turn into a 400. The 11 is Beast's form of HTTP/1.1, used as the request's own version may not
  // have been read.
  if (ec == bhttp::error::header_limit) {
    return Plain(bhttp::status::request_header_fields_too_large, 11, "header too large\n");
  }
  if (ec == bhttp::error::body_limit) {
    return Plain(bhttp::status::payload_too_large, 11, "body too large\n");
  }
  // These two codes also belong to Beast's HTTP category but mean that the peer went away, so they
  // are kept out of the 400 case.
  const bool closed = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
  // bad_method serves only to reach the category object; any other HTTP error would do. A timeout
  // is in a different category and falls through to no answer.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() && !closed) {
    return Plain(bhttp::status::bad_request, 11, "bad request\n");
  }
  return std::nullopt;
}

// Stream and options are taken by value so that they live in the coroutine frame; the registry is
// a reference and must outlive every session.
asio::awaitable<void> Session(beast::tcp_stream stream, const Registry& registry,
                              ExporterOptions options) {
  // Kept across requests, because a read may take in bytes of the next request, which the next
  // round must still find. The parser, in contrast, handles one message and is made anew.
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(options.header_limit);
    parser.body_limit(options.body_limit);
    // One deadline for the whole request, so a slow sender cannot hold the
    // connection by trickling bytes.
    stream.expires_after(options.read_timeout);
    auto [read_ec, read] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
    Response res;
    if (read_ec) {
      std::optional<Response> refusal = Refusal(read_ec);
      if (!refusal) break;
      res = std::move(*refusal);
      res.keep_alive(false);
      res.prepare_payload();
    } else {
      res = Answer(parser.get(), registry);
    }
    // Replaces the read deadline, so the answer gets the full timeout however long the request
    // took.
    stream.expires_after(options.read_timeout);
    auto [write_ec, written] = co_await bhttp::async_write(stream, res, kNoThrow);
    // A refusal has keep_alive false and ends here after its answer is written.
    if (write_ec || !res.keep_alive()) break;
  }
  // Ends the sending side after the last answer. The peer may already be gone or the stream closed
  // by its timeout, so failure does not matter.
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, const Registry& registry,
                                 ExporterOptions options) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    // Checked before ec, since a closed acceptor would fail on every retry.
    if (!acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(),
                   Session(beast::tcp_stream(std::move(socket)), registry, options),
                   asio::detached);
  }
}

// "Address already in use" as "address already in use".
std::string Lowered(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Opens and binds the acceptor on every interface: IPv6 taking IPv4 peers
// too, or IPv4 alone where the system has no IPv6. Returns the failed step.
std::string_view Bind(tcp::acceptor& acceptor, unsigned short port, error_code& ec) {
  // Any failure to open an IPv6 socket moves on to IPv4. Later failures do so only when they show
  // that IPv6 is missing; a port in use must be reported, not hidden by an IPv4 bind.
  for (const tcp protocol : {tcp::v6(), tcp::v4()}) {
    ec.clear();
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(protocol, ec);
    if (ec) continue;
    if (protocol == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(protocol, port), ec);
    const bool no_ipv6 = ec == asio::error::address_family_not_supported ||
                         ec == boost::system::errc::address_not_available;
    if (protocol == tcp::v4() || !no_ipv6) break;
  }
  // A failed open leaves the acceptor closed, which tells "socket" from the later steps; a failed
  // option counts as "bind".
  if (ec) return acceptor.is_open() ? "bind" : "socket";
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec ? "listen" : "";
}

}  // namespace

// Everything that exists only while listening. The thread must be joined before this is destroyed,
// as destroying a joinable std::thread terminates the program.
struct Exporter::Server {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};  // destroyed before the context it belongs to
  std::thread thread;
};

Exporter::Exporter(const Registry& registry, ExporterOptions options)
    : registry_(registry), options_(options) {}

Exporter::~Exporter() { Stop(); }

errors::Status Exporter::Listen(std::int64_t port) {
  if (server_) return errors::Fail(ErrAlreadyListening);
  // Checked before the narrowing cast below, where 65536 would become 0 and silently pick a free
  // port.
  if (port < 0 || port > 65535) {
    return errors::Fail(errors::Error(fmt::format("listen tcp: address {}: invalid port", port)));
  }
  auto server = std::make_unique<Server>();
  error_code ec;
  // On failure the local server is dropped and server_ stays null, so Listen can be tried again.
  if (std::string_view step = Bind(server->acceptor, static_cast<unsigned short>(port), ec); ec) {
    return errors::Fail(
        errors::Error(fmt::format("listen tcp :{}: {}: {}", port, step, Lowered(ec))));
  }
  // Asks the socket rather than copying the argument, because for port 0 the system has chosen the
  // number.
  port_ = server->acceptor.local_endpoint(ec).port();
  // Queued before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(server->ioc, AcceptLoop(server->acceptor, registry_, options_), asio::detached);
  // Captures the context's address, which stays valid when the unique_ptr moves into server_.
  server->thread = std::thread([ioc = &server->ioc] { ioc->run(); });
  server_ = std::move(server);
  return {};
}

// Must not run on the server's own thread, which cannot join itself. A second call, or one before
// Listen, does nothing.
void Exporter::Stop() {
  if (!server_) return;
  // The connections' coroutines end when the context is destroyed with them.
  server_->ioc.stop();
  // Joined before the reset, so no coroutine is running while its frame and the acceptor are
  // destroyed.
  server_->thread.join();
  server_.reset();
  port_ = 0;
}

}  // namespace metrics
