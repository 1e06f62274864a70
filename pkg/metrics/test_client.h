// A blocking HTTP client over a real socket, for the exporter's tests.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace metrics::testing {

struct Reply {
  int status = 0;
  std::string content_type;
  std::string allow;
  std::string body;
};

class Connection {
 public:
  explicit Connection(std::uint16_t port, std::string_view host = "127.0.0.1") : socket_(ioc_) {
    socket_.connect({boost::asio::ip::make_address(host), port});
  }

  void Send(std::string_view raw) { boost::asio::write(socket_, boost::asio::buffer(raw)); }

  // Reads one answer; status 0 when the connection closed first.
  Reply Receive() {
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    boost::system::error_code ec;
    bhttp::read(socket_, buffer_, parser, ec);
    if (ec) return {};
    const auto& res = parser.get();
    return {static_cast<int>(res.result_int()), std::string(res[bhttp::field::content_type]),
            std::string(res[bhttp::field::allow]), res.body()};
  }

  // Whether the peer closed the connection (rather than sending more).
  bool Closed() {
    char byte;
    boost::system::error_code ec;
    const std::size_t n = boost::asio::read(socket_, boost::asio::buffer(&byte, 1), ec);
    return n == 0 && ec == boost::asio::error::eof;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// One request on a connection of its own.
inline Reply Exchange(std::uint16_t port, std::string_view raw) {
  Connection c(port);
  c.Send(raw);
  return c.Receive();
}

inline std::string Get(std::string_view target) {
  std::string raw = "GET ";
  raw += target;
  raw += " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  return raw;
}

}  // namespace metrics::testing
