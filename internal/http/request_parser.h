// The connection's request parser: Boost.Beast's basic_parser<true> (so its
// rules, limits and errors are Beast's own) writing the request line and the
// header fields into storage the connection keeps across its requests, not a
// message of heap elements made per request.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/http/header_fields.h"

namespace catalogue::http {

// The memory of small bodies, kept per thread for the next ones: a body of at
// most kSpareBodyCapacity bytes given back with KeepSpareBody is taken again
// by the next parse on the thread that needs room for a body, so small
// bodies cost no allocation. At most kSpareBodies are kept per thread.
inline constexpr std::size_t kSpareBodyCapacity = 4096;
inline constexpr std::size_t kSpareBodies = 16;
// Empties body and frees its memory, or keeps it for the thread's next body.
void KeepSpareBody(std::string& body);

// One request's parse; a new parser for each request, as Beast asks. Fields
// that follow a chunked body (trailers) are checked by Beast and dropped:
// the header section stays as it was when it was complete. The body is
// gathered in body(), as Beast's string body would.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // The method token and the target go to method and target, the header
  // fields to header; each is cleared first and must outlive the parser.
  RequestParser(std::string& method, std::string& target, HeaderFields& header);

  boost::beast::http::verb method() const { return verb_; }
  std::string_view method_string() const { return method_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }
  // Whether Beast has taken the request line: it then parses the header
  // fields from the buffer's next byte on, and no longer sees the line.
  bool request_line_done() const { return used_; }
  const HeaderFields& header() const { return header_; }
  std::string& body() { return body_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  // Appends a piece of the body; Beast's string body's rule for one that
  // would not fit.
  std::size_t Append(string_view piece, error_code& ec);

  std::string& method_;
  std::string& target_;
  HeaderFields& header_;
  std::string body_;
  boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
  unsigned version_ = 11;
  bool used_ = false;
  bool header_done_ = false;
};

}  // namespace catalogue::http
