#include "internal/http/request_log.h"

#include <sys/stat.h>

#include <cstdint>
#include <utility>

#include "internal/http/duration.h"
#include "pkg/logging/format.h"

namespace http {

bool StdoutIsTerminal() {
  static const bool terminal = [] {
    struct stat st;
    return fstat(1, &st) == 0 && S_ISCHR(st.st_mode);
  }();
  return terminal;
}

logging::PlainLogger& RequestLogOutput() {
  // Never destroyed: connections may still log while the process exits.
  static auto* out = new logging::PlainLogger(1);
  return *out;
}

namespace {

// The opening and closing halves of AppendColoured, for pieces that are
// written straight into the line.
void beginColour(std::string& out, std::string_view params, bool colour) {
  if (!colour) return;
  out += "\x1b[";
  out += params;
  out += 'm';
}

void endColour(std::string& out, bool colour) {
  if (colour) out += "\x1b[0m";
}

}  // namespace

void AppendColoured(std::string& out, std::string_view params, std::string_view text, bool colour) {
  beginColour(out, params, colour);
  out += text;
  endColour(out, colour);
}

std::string LogLineStart(const Request& r, bool colour) {
  std::string line;
  line.reserve(160 + r.requestID.size() + r.host.size() + r.target.size() + r.remoteAddr.size());
  if (!r.requestID.empty()) {
    beginColour(line, "33", colour);
    line += '[';
    line += r.requestID;
    line += "] ";
    endColour(line, colour);
  }
  AppendColoured(line, "36", "\"", colour);
  beginColour(line, "35;1", colour);
  line += r.method;
  line += ' ';
  endColour(line, colour);
  beginColour(line, "36", colour);
  line += r.tls ? "https://" : "http://";
  line += r.host;
  line += r.target;
  line += " HTTP/";
  logging::AppendDecimal(line, r.version / 10);
  line += '.';
  logging::AppendDecimal(line, r.version % 10);
  line += "\" ";
  endColour(line, colour);
  line += "from ";
  line += r.remoteAddr;
  line += " - ";
  return line;
}

namespace {

std::string_view statusColour(int status) {
  if (status < 200) return "34;1";
  if (status < 300) return "32;1";
  if (status < 400) return "36;1";
  if (status < 500) return "33;1";
  return "31;1";
}

std::string_view elapsedColour(std::chrono::nanoseconds elapsed) {
  using namespace std::chrono_literals;
  if (elapsed < 500ms) return "32";
  if (elapsed < 5s) return "33";
  return "31";
}

}  // namespace

void AppendLogLineEnd(std::string& line, int status, std::size_t bytes,
                      std::chrono::nanoseconds elapsed, bool colour) {
  beginColour(line, statusColour(status), colour);
  logging::AppendDecimal(line, status, 3);
  endColour(line, colour);
  beginColour(line, "34;1", colour);
  line += ' ';
  logging::AppendDecimal(line, static_cast<std::int64_t>(bytes));
  line += 'B';
  endColour(line, colour);
  line += " in ";
  AppendColoured(line, elapsedColour(elapsed), FormatDuration(elapsed), colour);
}

void RecordedResponse::WriteHeader(int status) {
  if (!wroteHeader_) {
    wroteHeader_ = true;
    status_ = status;
  }
  real_.WriteHeader(status);
}

void RecordedResponse::Write(std::string_view data) {
  if (!wroteHeader_) {
    wroteHeader_ = true;
    status_ = 200;
  }
  bytes_ += data.size();
  real_.Write(data);
}

Stage requestLogStage(logging::PlainLogger& out, bool colour) {
  return [&out, colour](Handler next) -> Handler {
    return [&out, colour, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string line = LogLineStart(r, colour);
      auto start = std::chrono::steady_clock::now();
      RecordedResponse recorded(w);
      next(recorded, r);
      AppendLogLineEnd(line, recorded.Status(), recorded.Bytes(),
                       std::chrono::steady_clock::now() - start, colour);
      out.Println(line);
    };
  };
}

}  // namespace http
