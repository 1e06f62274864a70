/*
 * Stores what Beast's parser reports about one request: the request line, then the header fields,
 * then the body. Two flags record how far the parse has got, one to refuse reuse and one to tell
 * trailers from headers. Body memory circulates through a per-thread pool that on_body_init_impl
 * takes from and KeepSpareBody refills.
 */
#include "internal/http/request_parser.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace catalogue::http {

namespace bhttp = boost::beast::http;

namespace {

// Needs no lock; a string joins the pool of the thread that gives it back.
thread_local std::vector<std::string> spareBodies;

}  // namespace

void KeepSpareBody(std::string& body) {
  // A capacity no larger than an empty string's means there is no heap memory worth keeping.
  if (body.capacity() > std::string().capacity() && body.capacity() <= kSpareBodyCapacity &&
      spareBodies.size() < kSpareBodies) {
    body.clear();
    spareBodies.push_back(std::move(body));
  }
  // The swap releases whatever was not kept; clear() alone would hold on to the memory.
  std::string().swap(body);
}

RequestParser::RequestParser(std::string& method, std::string& target, HeaderFields& header)
    : method_(method), target_(target), header_(header) {
  method_.clear();
  target_.clear();
  header_.clear();
}

void RequestParser::on_request_impl(bhttp::verb method, string_view method_str, string_view target,
                                    int version, error_code& ec) {
  if (used_) {
    ec = bhttp::error::stale_parser;
    return;
  }
  used_ = true;
  verb_ = method;
  method_.assign(method_str.data(), method_str.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code&) {}

void RequestParser::on_field_impl(bhttp::field name, string_view name_string, string_view value,
                                  error_code&) {
  if (header_done_) return;  // a trailer
  header_.insert(name, std::string_view(name_string.data(), name_string.size()),
                 std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& ec) {
  header_done_ = true;
  ec = {};
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      error_code& ec) {
  // Without a declared length the body may have content, so it takes a spare as well; only a
  // declared 0 leaves the pool alone.
  if ((!content_length || *content_length != 0) && !spareBodies.empty()) {
    body_ = std::move(spareBodies.back());
    spareBodies.pop_back();
  }
  if (content_length) {
    // Tested first because reserve() would throw beyond max_size(), while the parser reports
    // errors through ec.
    if (*content_length > body_.max_size()) {
      ec = bhttp::error::buffer_overflow;
      return;
    }
    body_.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(*content_length, std::numeric_limits<std::size_t>::max())));
  }
  ec = {};
}

std::size_t RequestParser::Append(string_view piece, error_code& ec) {
  // Written as a subtraction because size() never exceeds max_size(), whereas adding the two sizes
  // could wrap.
  if (piece.size() > body_.max_size() - body_.size()) {
    ec = bhttp::error::buffer_overflow;
    return 0;
  }
  body_.append(piece.data(), piece.size());
  ec = {};
  return piece.size();
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  return Append(body, ec);
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return Append(body, ec);
}

void RequestParser::on_finish_impl(error_code& ec) { ec = {}; }

}  // namespace catalogue::http
