#include "internal/http/connection.h"

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <span>
#include <utility>
#include <vector>

#include "internal/http/status.h"
#include "internal/http/url.h"
#include "pkg/check/check.h"
#include "pkg/logging/format.h"
#include "pkg/logging/logging.h"

namespace catalogue::http {

using namespace std::string_view_literals;

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadSize = 8192;
constexpr std::size_t kBodyReadSize = 65536;

auto Token(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The HTTP date of the current second, formatted once per second per thread,
// alone and as the answer's "Date: ...\r\n" line.
struct DateText {
  std::string date;
  std::string line;
};

const DateText& CurrentDateText() {
  thread_local std::time_t cached = -1;
  thread_local DateText text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    text.date = HTTPDate(now);
    text.line = "Date: " + text.date + "\r\n";
  }
  return text;
}

std::string_view CurrentDate() { return CurrentDateText().date; }

// "HTTP/1.1 <status> <reason>\r\n" of every status an answer may have
// (200 to 999), made once.
std::string_view StatusLine(int status) {
  static const std::vector<std::string> kLines = [] {
    std::vector<std::string> lines(1000);
    for (int s = 200; s <= 999; ++s) {
      lines[static_cast<std::size_t>(s)] =
          fmt::format("HTTP/1.1 {} {}\r\n", s, StatusText(s).value_or(""));
    }
    return lines;
  }();
  return kLines[static_cast<std::size_t>(status)];
}

bool HasToken(std::string_view value, std::string_view token) {
  for (auto t : bhttp::token_list(value)) {
    if (beast::iequals(t, token)) return true;
  }
  return false;
}

bool IsParseError(const error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer &&
         ec != bhttp::error::buffer_overflow;
}

// Whether the request line ends within the first limit bytes of buf. The
// parser refuses a header section by what its first limit bytes hold, and
// the buffer may hold more than that: how much depends on how the request
// arrived in pieces, not on what it says.
bool StartLineEndsWithin(const beast::flat_buffer& buf, std::size_t limit) {
  const auto data = buf.data();
  const std::string_view text(static_cast<const char*>(data.data()), std::min(data.size(), limit));
  return text.find('\n') != std::string_view::npos;
}

// Whether the one Transfer-Encoding field lists exactly "chunked".
bool OnlyChunked(const HeaderFields& header) {
  if (header.count(bhttp::field::transfer_encoding) != 1) return false;
  int codings = 0;
  for (auto t : bhttp::token_list(header[bhttp::field::transfer_encoding])) {
    if (++codings > 1 || !beast::iequals(t, "chunked")) return false;
  }
  return codings == 1;
}

// The remote address as shown to handlers: "1.2.3.4:5678" or "[::1]:5678".
// IPv4 peers of a dual-stack socket appear as plain IPv4.
std::pair<std::string, std::string> PeerAddress(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string ip = a.to_string();
  if (a.is_v6()) return {fmt::format("[{}]:{}", ip, ep.port()), ip};
  return {fmt::format("{}:{}", ip, ep.port()), ip};
}

// The failure of a body read that ended with ec; expired when the read
// timeout cancelled it.
errors::Error BodyReadFailure(const error_code& ec, bool expired) {
  if (expired) return ErrBodyReadTimeout;
  if (ec == bhttp::error::body_limit) return ErrBodyTooLarge;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == asio::error::eof || ec == asio::error::connection_reset) {
    return ErrBodyIncomplete;
  }
  return errors::Error("http: reading request body: " + ec.message(),
                       errors::ErrorCode::kInvalidArgument);
}

}  // namespace

std::string HTTPDate(std::time_t t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The body of a streamed request, parsed out of the connection's buffer a
// piece at a time: each piece is what one read brought (at most
// kBodyReadSize), read within the read timeout.
class Connection::BodyStream final : public BodyReader {
 public:
  BodyStream(Connection& c, Parser& parser) : c_(c), parser_(parser) {}

  asio::awaitable<errors::Result<std::string_view>> Read() override {
    if (failure_) co_return errors::Fail(*failure_);
    if (!started_) {
      started_ = true;
      const std::uint64_t limit = c_.shared_.options.streamed_body_limit;
      if (auto length = parser_.content_length(); length && *length > limit) {
        co_return Failed(ErrBodyTooLarge);
      }
      if (auto st = co_await c_.SendContinue(parser_); !st) co_return Failed(st.error());
    }
    for (;;) {
      std::string& body = parser_.body();
      if (!body.empty()) {
        piece_.clear();
        piece_.swap(body);  // the parser goes on in the buffer of the last piece
        bytes_ += piece_.size();
        co_return std::string_view(piece_);
      }
      if (parser_.is_done()) {
        ended_ = true;
        co_return std::string_view();
      }
      error_code ec;
      if (c_.buf_.size() != 0) {
        const std::size_t used = parser_.put(c_.buf_.data(), ec);
        c_.buf_.consume(used);
        if (ec && ec != bhttp::error::need_more) co_return Failed(BodyReadFailure(ec, false));
        if (used != 0) continue;
      }
      c_.SetDeadline(Clock::now() + c_.shared_.options.read_timeout);
      const std::size_t n =
          co_await c_.socket_.async_read_some(c_.buf_.prepare(kBodyReadSize), Token(ec));
      if (ec == asio::error::eof) ec = bhttp::error::partial_message;
      if (ec) co_return Failed(BodyReadFailure(ec, c_.expired_));
      c_.buf_.commit(n);
      last_read_ = Clock::now();
    }
  }

  // Whether the body was read to its end.
  bool Ended() const { return ended_; }
  std::uint64_t Bytes() const { return bytes_; }
  // When the last bytes of the body arrived, if any did.
  std::optional<Clock::time_point> LastRead() const { return last_read_; }

 private:
  errors::Result<std::string_view> Failed(errors::Error err) {
    failure_ = err;
    return errors::Fail(std::move(err));
  }

  Connection& c_;
  Parser& parser_;
  std::string piece_;
  std::optional<errors::Error> failure_;
  std::optional<Clock::time_point> last_read_;
  std::uint64_t bytes_ = 0;
  bool started_ = false;
  bool ended_ = false;
};

void Connection::Start(tcp::socket socket, ServerShared& shared, ConnectionList& list) {
  auto c = std::make_shared<Connection>(std::move(socket), shared, list);
  auto ex = c->socket_.get_executor();
  asio::co_spawn(ex, c->Run(c), asio::detached);
}

Connection::Connection(tcp::socket socket, ServerShared& shared, ConnectionList& list)
    : socket_(std::move(socket)),
      shared_(shared),
      list_(list),
      timer_(socket_.get_executor()),
      accepted_(Clock::now()),
      stream_end_(socket_.get_executor()),
      lease_(&shared.body_memory) {
  self_ = list_.insert(list_.end(), this);
  if (shared_.observer != nullptr) shared_.observer->ConnectionOpened();
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) std::tie(remote_addr_, peer_ip_) = PeerAddress(ep);
  head_.reserve(512);
}

Connection::~Connection() {
  if (shared_.observer != nullptr) shared_.observer->ConnectionClosed();
  list_.erase(self_);
  shared_.ConnectionClosed();
}

void Connection::CloseForShutdown() {
  if (done_) return;
  if (phase_ == Phase::Streaming) {
    stream_ended_ = true;
    stream_end_.cancel();
    return;
  }
  if (phase_ != Phase::Idle) return;
  closing_ = true;
  error_code ec;
  socket_.cancel(ec);
}

void Connection::SetDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  expired_ = false;
  if (deadline < armed_) timer_.cancel();
}

asio::awaitable<void> Connection::Watchdog([[maybe_unused]] std::shared_ptr<Connection> self) {
  error_code ec;
  while (!done_) {
    armed_ = deadline_;
    timer_.expires_at(armed_);
    co_await timer_.async_wait(Token(ec));
    if (done_) break;
    if (deadline_ <= Clock::now()) {
      expired_ = true;
      deadline_ = Clock::time_point::max();
      socket_.cancel(ec);
    }
  }
}

asio::awaitable<void> Connection::Run(std::shared_ptr<Connection> self) {
  asio::co_spawn(socket_.get_executor(), Watchdog(self), asio::detached);
  bool first = true;
  while (co_await ServeOne(first)) first = false;
  done_ = true;
  error_code ec;
  socket_.close(ec);
  timer_.cancel();
}

namespace {

// Reports a request in flight from the end of its header section until its
// answer is written or abandoned.
class InFlight {
 public:
  explicit InFlight(ServerObserver* observer) : observer_(observer) {
    if (observer_ != nullptr) observer_->RequestStarted();
  }
  ~InFlight() {
    if (observer_ != nullptr) observer_->RequestEnded();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  ServerObserver* observer_;
};

}  // namespace

asio::awaitable<bool> Connection::ServeOne(bool first) {
  if (!co_await AwaitRequest(first)) co_return false;
  phase_ = Phase::Busy;
  if (!first) SetDeadline(Clock::now() + shared_.options.read_timeout);
  body_stream_.reset();  // it refers to the parser of the last request
  Parser& parser = parser_.emplace(req_.method, target_, req_.header);
  // A header section that is in the buffer whole is parsed without the
  // coroutines that read more.
  error_code ec = ParseBufferedHeader(parser);
  if (ec == bhttp::error::need_more) ec = co_await Parse(parser);
  if (ec) {
    co_await RefuseHeader(parser, ec);
    co_return false;
  }
  req_.received = Clock::now();
  if (!CheckHeader(parser)) {
    co_await WriteRefusal(400);
    co_return false;
  }
  AfterAnswer after;
  {
    // In flight from the end of the header section until the answer (or the
    // head of a streamed one) is written or abandoned, not while the
    // connection lingers.
    InFlight counted(shared_.observer);
    bool keep_alive = BeginRest(parser);
    if (body_stream_ == nullptr) {
      // A body that arrived with the header section is already parsed.
      if (!parser.is_done()) {
        // What of the body is buffered is parsed without a coroutine; the
        // rest is read.
        errors::Status st = BeginBody(parser);
        if (st && WaitsForContinue(parser)) st = co_await SendContinue(parser);
        if (st) {
          ec = ParseBufferedBody(parser);
          if (ec == bhttp::error::need_more) ec = co_await Parse(parser);
          st = BodyStatus(ec);
        }
        if (!st) {
          req_.body_error = st.error();
          keep_alive = false;
        }
      }
      TakeBody(parser);
    }
    if (shared_.observer != nullptr && body_stream_ == nullptr) {
      shared_.observer->BodyRead(req_.body.size());
    }
    after = co_await Respond(keep_alive);
  }
  if (after == AfterAnswer::kStream) after = co_await Stream();
  if (after == AfterAnswer::kLinger) co_await LingerClose();
  co_return after == AfterAnswer::kKeepAlive;
}

asio::awaitable<bool> Connection::AwaitRequest(bool first) {
  if (buf_.size() != 0) co_return true;  // pipelined: the next request is here
  phase_ = Phase::Idle;
  // Closed by shutdown: the peer gets an end of stream rather than a reset,
  // also when its next request is already on the way.
  if (shared_.shutting_down.load()) {
    co_await LingerClose();
    co_return false;
  }
  const ServerOptions& opt = shared_.options;
  SetDeadline(first ? accepted_ + opt.read_timeout : Clock::now() + opt.idle_timeout);
  error_code ec;
  std::size_t n = co_await socket_.async_read_some(buf_.prepare(kReadSize), Token(ec));
  if (ec) {
    if (closing_) co_await LingerClose();
    co_return false;
  }
  buf_.commit(n);
  co_return true;
}

error_code Connection::ParseBufferedHeader(Parser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(shared_.options.header_limit));
  parser.body_limit(boost::none);
  error_code ec;
  while (buf_.size() != 0) {
    const std::size_t used = parser.put(buf_.data(), ec);
    buf_.consume(used);
    if (ec && ec != bhttp::error::need_more) return ec;
    if (parser.is_header_done()) return {};
    if (used == 0) break;
  }
  return bhttp::error::need_more;
}

asio::awaitable<void> Connection::RefuseHeader(const Parser& parser, error_code ec) {
  if (ec == bhttp::error::header_limit) {
    // Until the parser has taken the request line, the buffer starts with it.
    const bool line_ended =
        parser.request_line_done() || StartLineEndsWithin(buf_, shared_.options.header_limit);
    co_await WriteRefusal(line_ended ? 431 : 414);
    co_return;
  }
  // Timeouts, resets and early closes end the connection without an answer.
  if (IsParseError(ec)) co_await WriteRefusal(400);
}

bool Connection::CheckHeader(Parser& parser) {
  // The parser has put the method in req_.method and the fields in
  // req_.header.
  const HeaderFields& header = parser.header();
  const unsigned version = parser.version();  // the parser accepts HTTP/1.x only
  const std::size_t hosts = header.count(bhttp::field::host);
  if (hosts > 1 || (version >= 11 && hosts == 0)) return false;
  // Only chunked alone is understood: with any other coding, alone or ahead
  // of chunked, the body would be taken for something it is not.
  if (header.count(bhttp::field::transfer_encoding) != 0 && !OnlyChunked(header)) return false;

  req_.version = version;
  return SetTarget(req_, parser.target(), parser.method() == bhttp::verb::connect,
                   header[bhttp::field::host])
      .has_value();
}

void Connection::StreamBody(Parser& parser) {
  req_.body.clear();
  parser.body_limit(shared_.options.streamed_body_limit);
  parser.eager(true);
  body_stream_ = std::make_unique<BodyStream>(*this, parser);
  req_.body_stream = body_stream_.get();
}

bool Connection::BeginRest(Parser& parser) {
  const bool keep_alive = parser.keep_alive();
  req_.body_error.reset();
  req_.body_stream = nullptr;
  body_stream_.reset();
  req_.remote_addr = remote_addr_;
  req_.peer_ip = peer_ip_;
  req_.request_id.clear();
  req_.route = {};
  req_.path_params.clear();
  // The parser drops trailer fields, so the header section stays as it was
  // checked: a trailer cannot add a second Host or forged forwarding
  // headers.
  if (shared_.streams_body && shared_.streams_body(req_.method, req_.path, req_.header)) {
    StreamBody(parser);
  }
  return keep_alive;
}

void Connection::TakeBody(Parser& parser) {
  req_.body = std::move(parser.body());
  if (req_.body_error) std::string().swap(req_.body);  // what arrived of a failed body is of no use
}

void Connection::ReleaseBody() {
  KeepSpareBody(req_.body);
  lease_.Release();
}

asio::awaitable<Connection::AfterAnswer> Connection::Respond(bool keep_alive) {
  // The handler and the write are awaited here, not in coroutines of their
  // own: a frame each fewer per request.
  bool answered = false;
  try {
    res_ = co_await shared_.handler(req_);
    answered = true;
  } catch (const std::exception& e) {
    logging::Plain().Println(fmt::format("http: panic serving {}: {}", remote_addr_, e.what()));
  } catch (...) {
    logging::Plain().Println(
        fmt::format("http: panic serving {}: unknown exception", remote_addr_));
  }
  ReleaseBody();  // the handler is done with it: its memory goes back at once
  // A handler that threw: the connection closes unanswered.
  if (!answered) co_return AfterAnswer::kClose;
  Clock::time_point received = req_.received;
  if (body_stream_ != nullptr) {
    if (shared_.observer != nullptr) shared_.observer->BodyRead(body_stream_->Bytes());
    // The rest of a body left unread is not waited for.
    if (!body_stream_->Ended()) keep_alive = false;
    // The answer's time counts from the end of a body read over time.
    received = std::max(received, body_stream_->LastRead().value_or(received));
  }
  if (auto it = res_.header.find(bhttp::field::connection);
      it != res_.header.end() && HasToken(it->value(), "close")) {
    keep_alive = false;
  }
  if (shared_.shutting_down.load()) keep_alive = false;
  const int status = res_.SentStatus();
  const bool streamed = res_.stream != nullptr && status != 204 && status != 304;
  CHECK(!streamed || res_.body.empty(), "a streamed answer has a body of its own");
  if (streamed) keep_alive = false;  // the stream is the connection's last answer

  // A handler that used up the write time gets no answer out.
  const Clock::time_point writeDeadline = received + shared_.options.write_timeout;
  if (Clock::now() >= writeDeadline) co_return AfterAnswer::kClose;
  SetDeadline(writeDeadline);
  SerializeHead(keep_alive, streamed);
  const bool head = req_.method == "HEAD";
  const bool withBody = !head && status != 204 && status != 304;
  const std::array<asio::const_buffer, 2> buffers = {
      asio::buffer(head_), withBody ? asio::buffer(res_.body) : asio::const_buffer()};
  error_code ec;
  co_await asio::async_write(socket_, buffers, Token(ec));
  if (ec) co_return AfterAnswer::kClose;
  if (streamed && !head) co_return AfterAnswer::kStream;
  co_return keep_alive ? AfterAnswer::kKeepAlive : AfterAnswer::kLinger;
}

// Writes the pieces of a streamed body: as chunks to HTTP/1.1 clients, as
// they are to HTTP/1.0 clients, whose body ends at the close.
class Connection::ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(Connection& c, bool chunked) : c_(c), chunked_(chunked) {}

  asio::awaitable<bool> Write(std::string_view data) override {
    if (c_.stream_broken_ || c_.stream_ended_) co_return false;
    if (data.empty()) co_return true;  // an empty chunk would end the body
    char size[20];
    const auto [end, ec] = std::to_chars(size, size + sizeof size - 2, data.size(), 16);
    CHECK(ec == std::errc(), "a chunk size always fits");
    std::size_t sizeLength = static_cast<std::size_t>(end - size);
    size[sizeLength++] = '\r';
    size[sizeLength++] = '\n';
    static constexpr std::string_view kCRLF = "\r\n";
    std::array<asio::const_buffer, 3> buffers = {
        chunked_ ? asio::buffer(size, sizeLength) : asio::const_buffer(), asio::buffer(data),
        chunked_ ? asio::buffer(kCRLF.data(), kCRLF.size()) : asio::const_buffer()};
    co_return co_await c_.WritePiece(buffers);
  }

  asio::awaitable<bool> Write(std::span<const std::string_view> pieces) override {
    if (c_.stream_broken_ || c_.stream_ended_) co_return false;
    std::size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    if (total == 0) co_return true;  // an empty chunk would end the body
    const auto [end, ec] = std::to_chars(size_, size_ + sizeof size_ - 2, total, 16);
    CHECK(ec == std::errc(), "a chunk size always fits");
    std::size_t sizeLength = static_cast<std::size_t>(end - size_);
    size_[sizeLength++] = '\r';
    size_[sizeLength++] = '\n';
    static constexpr std::string_view kCRLF = "\r\n";
    buffers_.clear();
    if (chunked_) buffers_.push_back(asio::buffer(size_, sizeLength));
    for (std::string_view p : pieces) {
      if (!p.empty()) buffers_.push_back(asio::buffer(p.data(), p.size()));
    }
    if (chunked_) buffers_.push_back(asio::buffer(kCRLF.data(), kCRLF.size()));
    co_return co_await c_.WritePiece(buffers_);
  }

 private:
  Connection& c_;
  const bool chunked_;
  char size_[20];
  std::vector<asio::const_buffer> buffers_;  // of the gathering Write, kept for reuse
};

asio::awaitable<bool> Connection::WritePiece(std::span<const asio::const_buffer> buffers) {
  // Each piece has the write timeout; the wait between pieces has none. The
  // write itself is not cancelled when the stream ends, so a piece never
  // goes out in part and the body can still end cleanly.
  SetDeadline(Clock::now() + shared_.options.write_timeout);
  error_code ec;
  co_await asio::async_write(socket_, buffers,
                             asio::bind_cancellation_slot(asio::cancellation_slot(), Token(ec)));
  SetDeadline(Clock::time_point::max());
  if (ec) stream_broken_ = true;
  co_return !ec;
}

asio::awaitable<Connection::AfterAnswer> Connection::Stream() {
  phase_ = Phase::Streaming;
  SetDeadline(Clock::time_point::max());
  const StreamProducer producer = std::move(res_.stream);
  ChunkWriter writer(*this, req_.version >= 11);
  // Shutdown may have begun while the handler ran, before this connection
  // streamed: the stream then ends at once.
  stream_ended_ = stream_ended_ || shared_.shutting_down.load();
  bool failed = false;
  if (!stream_ended_) {
    stream_end_.expires_at(Clock::time_point::max());
    auto ex = socket_.get_executor();
    // The first of the three to finish cancels the others and the group waits
    // for them: the producer returns, the peer goes away, or shutdown begins.
    auto [order, thrown, watched, ended] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, producer(writer), asio::deferred),
            asio::co_spawn(ex, WatchPeer(), asio::deferred), stream_end_.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)watched;
    (void)ended;
    // What the producer threw when nothing cancelled it is its own failure.
    if (order[0] == 0 && thrown) {
      failed = true;
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        logging::Plain().Println(
            fmt::format("http: panic streaming to {}: {}", remote_addr_, e.what()));
      } catch (...) {
        logging::Plain().Println(
            fmt::format("http: panic streaming to {}: unknown exception", remote_addr_));
      }
    }
  }
  if (failed || stream_broken_ || req_.version < 11) co_return AfterAnswer::kLinger;
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  SetDeadline(Clock::now() + shared_.options.write_timeout);
  error_code ec;
  co_await asio::async_write(socket_, asio::buffer(kLastChunk.data(), kLastChunk.size()),
                             Token(ec));
  co_return ec ? AfterAnswer::kClose : AfterAnswer::kLinger;
}

asio::awaitable<void> Connection::WatchPeer() {
  error_code ec;
  while (!ec) {
    buf_.clear();
    co_await socket_.async_read_some(buf_.prepare(kReadSize), Token(ec));
  }
}

asio::awaitable<error_code> Connection::Parse(Parser& parser) {
  // Parses what is buffered and reads only when the parser needs more, so a
  // request that arrived whole costs no extra trip through the io_context.
  const bool header = !parser.is_header_done();
  auto finished = [&] { return header ? parser.is_header_done() : parser.is_done(); };
  error_code ec;
  for (;;) {
    if (buf_.size() != 0) {
      const std::size_t used = parser.put(buf_.data(), ec);
      buf_.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      // A chunked body holds memory as it grows.
      if (!header && !lease_.Reserve(parser.body().size())) {
        memory_refused_ = true;
        co_return asio::error::no_buffer_space;
      }
      ec = {};
      if (finished()) co_return ec;
      if (used != 0 && buf_.size() != 0) continue;
    }
    const std::size_t n = co_await socket_.async_read_some(
        buf_.prepare(header ? kReadSize : kBodyReadSize), Token(ec));
    if (ec == asio::error::eof) co_return bhttp::error::partial_message;
    if (ec) co_return ec;
    buf_.commit(n);
  }
}

bool Connection::WaitsForContinue(const Parser& parser) const {
  const HeaderFields& header = parser.header();
  // The client waits for the go-ahead unless it has started sending anyway.
  const auto it = header.find(bhttp::field::expect);
  return it != header.end() && parser.version() >= 11 &&
         beast::iequals(it->value(), "100-continue") && buf_.size() == 0;
}

asio::awaitable<errors::Status> Connection::SendContinue(Parser& parser) {
  error_code ec;
  if (WaitsForContinue(parser)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                               Token(ec));
    if (ec) co_return errors::Fail(ErrBodyIncomplete);
  }
  co_return errors::Status{};
}

errors::Status Connection::BeginBody(Parser& parser) {
  const ServerOptions& opt = shared_.options;
  if (auto length = parser.content_length(); length && *length > opt.body_limit) {
    return errors::Fail(ErrBodyTooLarge);
  }
  // The whole declared length is taken before any of it is read (and before
  // the go-ahead is sent to a client that waits for it).
  memory_refused_ = false;
  if (auto length = parser.content_length(); length && !lease_.Reserve(*length)) {
    return errors::Fail(ErrBodyMemory);
  }
  parser.body_limit(opt.body_limit);
  parser.eager(true);
  return {};
}

error_code Connection::ParseBufferedBody(Parser& parser) {
  error_code ec;
  while (buf_.size() != 0) {
    const std::size_t used = parser.put(buf_.data(), ec);
    buf_.consume(used);
    if (ec && ec != bhttp::error::need_more) return ec;
    // A chunked body holds memory as it grows.
    if (!lease_.Reserve(parser.body().size())) {
      memory_refused_ = true;
      return asio::error::no_buffer_space;
    }
    if (parser.is_done()) return {};
    if (used == 0) break;
  }
  return bhttp::error::need_more;
}

errors::Status Connection::BodyStatus(const error_code& ec) const {
  if (!ec) return {};
  if (memory_refused_) return errors::Fail(ErrBodyMemory);
  return errors::Fail(BodyReadFailure(ec, expired_));
}

namespace {

// Whether the answer sets a field of the preset's name itself.
bool Overridden(const HeaderFields& own, const HeaderSet::Field& preset) {
  return preset.code != bhttp::field::unknown ? own.find(preset.code) != own.end()
                                              : own.find(preset.name) != own.end();
}

}  // namespace

void Connection::SerializeHead(bool keep_alive, bool streamed) {
  const int status = res_.SentStatus();
  CHECK(status >= 200 && status <= 999, "a handler answered with an invalid status code");
  head_.assign(StatusLine(status));
  const HeaderFields& own = res_.header;
  if (const HeaderSet* preset = res_.preset; preset != nullptr) {
    if (own.empty()) {
      head_.append(preset->Serialized());
    } else {
      for (const HeaderSet::Field& f : preset->Fields()) {
        if (Overridden(own, f)) continue;
        logging::AppendPieces(head_, f.name, ": "sv, f.value, "\r\n"sv);
      }
    }
  }
  bool hasDate = false;
  for (const auto& f : own) {
    switch (f.name()) {
      case bhttp::field::content_length:
      case bhttp::field::transfer_encoding:
      case bhttp::field::connection:
        continue;  // the server decides these
      case bhttp::field::date:
        hasDate = true;
        break;
      default:
        break;
    }
    logging::AppendPieces(head_, f.name_string(), ": "sv, f.value(), "\r\n"sv);
  }
  // What the server adds: Date unless the answer has one, the body's length
  // or its chunking, and the connection's fate where it is not the default.
  std::string_view length = "";
  const logging::DecimalText size(static_cast<std::int64_t>(res_.body.size()));
  std::string_view lengthEnd = "";
  if (streamed) {
    // HTTP/1.0 has no chunks: the body ends at the close.
    if (req_.version >= 11) length = "Transfer-Encoding: chunked\r\n"sv;
  } else if (status != 204 && status != 304) {
    length = "Content-Length: "sv;
    lengthEnd = "\r\n"sv;
  }
  std::string_view connection = "";
  if (!keep_alive) {
    connection = "Connection: close\r\n"sv;
  } else if (req_.version == 10) {
    connection = "Connection: keep-alive\r\n"sv;
  }
  logging::AppendPieces(head_, hasDate ? ""sv : std::string_view(CurrentDateText().line), length,
                        lengthEnd.empty() ? ""sv : size.View(), lengthEnd, connection, "\r\n"sv);
}

asio::awaitable<void> Connection::WriteRefusal(int status) {
  Refusal refusal =
      shared_.options.refusal
          ? shared_.options.refusal(status)
          : Refusal{status, fmt::format("{} {}", status, StatusText(status).value_or(""))};
  head_ = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nDate: {}\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      refusal.status, StatusText(refusal.status).value_or(""), CurrentDate(), refusal.body.size(),
      refusal.body);
  SetDeadline(Clock::now() + shared_.options.write_timeout);
  error_code ec;
  co_await asio::async_write(socket_, asio::buffer(head_), Token(ec));
  if (!ec) co_await LingerClose();
}

asio::awaitable<void> Connection::LingerClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  SetDeadline(Clock::now() + shared_.options.linger_timeout);
  for (;;) {
    buf_.clear();
    co_await socket_.async_read_some(buf_.prepare(kReadSize), Token(ec));
    if (ec) break;
  }
}

}  // namespace catalogue::http
