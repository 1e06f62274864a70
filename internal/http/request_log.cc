#include "internal/http/request_log.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <utility>

#include "internal/http/duration.h"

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

void AppendColoured(std::string& out, std::string_view params, std::string_view text, bool colour) {
  if (!colour) {
    out += text;
    return;
  }
  out += "\x1b[";
  out += params;
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

std::string LogLineStart(const Request& r, bool colour) {
  std::string line;
  line.reserve(128 + r.target.size());
  if (!r.requestID.empty()) {
    AppendColoured(line, "33", fmt::format("[{}] ", r.requestID), colour);
  }
  AppendColoured(line, "36", "\"", colour);
  AppendColoured(line, "35;1", fmt::format("{} ", r.method), colour);
  AppendColoured(line, "36",
                 fmt::format("{}://{}{} HTTP/{}.{}\" ", r.tls ? "https" : "http", r.host, r.target,
                             r.version / 10, r.version % 10),
                 colour);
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
  AppendColoured(line, statusColour(status), fmt::format("{:03d}", status), colour);
  AppendColoured(line, "34;1", fmt::format(" {}B", bytes), colour);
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
