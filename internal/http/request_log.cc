#include "internal/http/request_log.h"

#include <boost/asio/post.hpp>

#include <cstdint>
#include <utility>

#include "internal/http/duration.h"
#include "pkg/logging/format.h"

namespace catalogue::http {

using namespace std::string_view_literals;

logging::PlainLogger& RequestLogOutput() {
  // Never destroyed: connections may still log while the process exits.
  static auto* out = new logging::PlainLogger(1);
  return *out;
}

namespace {

// The opening and closing halves of AppendColoured, for pieces that are
// written straight into the line.
void BeginColour(std::string& out, std::string_view params, bool colour) {
  if (!colour) return;
  out += "\x1b["sv;
  out += params;
  out += 'm';
}

void EndColour(std::string& out, bool colour) {
  if (colour) out += "\x1b[0m"sv;
}

}  // namespace

void AppendColoured(std::string& out, std::string_view params, std::string_view text, bool colour) {
  BeginColour(out, params, colour);
  out += text;
  EndColour(out, colour);
}

void LogLineStart(std::string& line, const Request& r, bool colour) {
  line.clear();
  if (!colour) {
    // The usual line, put together in one go, of as few pieces as may be.
    const bool id = !r.request_id.empty();
    const std::string_view open = id ? "["sv : ""sv;
    const std::string_view quote = id ? "] \""sv : "\""sv;
    const std::string_view afterMethod = r.tls ? " https://"sv : " http://"sv;
    std::string_view protocol;
    if (r.version == 11) {
      protocol = " HTTP/1.1\" from "sv;
    } else if (r.version == 10) {
      protocol = " HTTP/1.0\" from "sv;
    }
    if (!protocol.empty()) {
      logging::AppendPieces(line, open, r.request_id, quote, r.method, afterMethod, r.host,
                            r.path_and_query, protocol, r.remote_addr, " - "sv);
      return;
    }
    const logging::DecimalText major(r.version / 10), minor(r.version % 10);
    logging::AppendPieces(line, open, r.request_id, quote, r.method, afterMethod, r.host,
                          r.path_and_query, " HTTP/"sv, major.View(), "."sv, minor.View(),
                          "\" from "sv, r.remote_addr, " - "sv);
    return;
  }
  if (!r.request_id.empty()) {
    BeginColour(line, "33", colour);
    line += '[';
    line += r.request_id;
    line += "] "sv;
    EndColour(line, colour);
  }
  AppendColoured(line, "36", "\"", colour);
  BeginColour(line, "35;1", colour);
  line += r.method;
  line += ' ';
  EndColour(line, colour);
  BeginColour(line, "36", colour);
  line += r.tls ? "https://"sv : "http://"sv;
  line += r.host;
  line += r.path_and_query;
  line += " HTTP/"sv;
  logging::AppendDecimal(line, r.version / 10);
  line += '.';
  logging::AppendDecimal(line, r.version % 10);
  line += "\" "sv;
  EndColour(line, colour);
  line += "from "sv;
  line += r.remote_addr;
  line += " - "sv;
}

namespace {

std::string_view StatusColour(int status) {
  if (status < 200) return "34;1";
  if (status < 300) return "32;1";
  if (status < 400) return "36;1";
  if (status < 500) return "33;1";
  return "31;1";
}

std::string_view ElapsedColour(std::chrono::nanoseconds elapsed) {
  using namespace std::chrono_literals;
  if (elapsed < 500ms) return "32";
  if (elapsed < 5s) return "33";
  return "31";
}

}  // namespace

void AppendLogLineEnd(std::string& line, int status, std::size_t bytes,
                      std::chrono::nanoseconds elapsed, bool colour) {
  if (!colour) {
    const logging::DecimalText code(status, 3), size(static_cast<std::int64_t>(bytes));
    logging::AppendPieces(line, code.View(), " "sv, size.View(), "B in "sv);
    AppendDuration(line, elapsed);
    return;
  }
  BeginColour(line, StatusColour(status), colour);
  logging::AppendDecimal(line, status, 3);
  EndColour(line, colour);
  BeginColour(line, "34;1", colour);
  line += ' ';
  logging::AppendDecimal(line, static_cast<std::int64_t>(bytes));
  line += 'B';
  EndColour(line, colour);
  line += " in "sv;
  BeginColour(line, ElapsedColour(elapsed), colour);
  AppendDuration(line, elapsed);
  EndColour(line, colour);
}

namespace {

// The lines a thread has logged and not yet written. A thread's lines go out
// together, several whole lines per write: once the thread's event loop has
// run what was ready when the first of them came (a posted flush), when the
// batch grows large, and when the thread ends.
class LineBatch {
 public:
  ~LineBatch() { Flush(); }

  void Add(logging::PlainLogger& out, std::string_view line,
           const boost::asio::any_io_executor& ex) {
    out_ = &out;
    logging::PlainLogger::AppendLine(pending_, line);
    if (pending_.size() >= kFlushSize) {
      Flush();
    } else if (!scheduled_) {
      scheduled_ = true;
      boost::asio::post(ex, [this] { Flush(); });
    }
  }

  void Flush() {
    scheduled_ = false;
    if (pending_.empty() || out_ == nullptr) return;
    out_->WriteLines(pending_);
    pending_.clear();
    if (pending_.capacity() > 4 * kFlushSize) pending_.shrink_to_fit();
  }

 private:
  static constexpr std::size_t kFlushSize = 32 * 1024;

  logging::PlainLogger* out_ = nullptr;  // every batch of a process goes to the one request log
  std::string pending_;
  bool scheduled_ = false;
};

thread_local LineBatch batch;

}  // namespace

void FlushRequestLog() { batch.Flush(); }

Stage RequestLogStage(logging::PlainLogger& out, bool colour) {
  // The line lives in the request: while one request waits, other requests
  // run through the stage on the same thread.
  return Filter{
      .before = [colour](Request& r) { LogLineStart(r.log_line, r, colour); },
      .after =
          [&out, colour](Request& r, Response& res, const boost::asio::any_io_executor& ex) {
            // The body was read before the pipeline ran: the time counts
            // from the end of the header section, not from here.
            const auto elapsed = std::chrono::steady_clock::now() - r.received;
            AppendLogLineEnd(r.log_line, res.RecordedStatus(), res.body.size(), elapsed, colour);
            batch.Add(out, r.log_line, ex);
          },
      .recover = nullptr};
}

}  // namespace catalogue::http
