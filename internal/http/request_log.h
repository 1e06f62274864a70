// The request-log stage: one line per request on standard output,
//   [id] "GET http://host/path?q HTTP/1.1" from 1.2.3.4:5678 - 200 17B in 1.503ms
// behind the plain logger's date and time, with ANSI colours when standard
// output is a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/http/handler.h"
#include "pkg/logging/logging.h"

namespace http {

// Whether standard output is a character device; asked of the system once,
// on the first call, and the same for the rest of the process.
bool StdoutIsTerminal();

// The plain logger on standard output that carries the request log.
logging::PlainLogger& RequestLogOutput();

// Appends text, wrapped in the select-graphic-rendition sequence with the
// given parameters and a reset when colour is on, bare otherwise.
void AppendColoured(std::string& out, std::string_view params, std::string_view text, bool colour);

// The part of the line known before the handler runs: request id, method,
// URL, protocol and client address, up to and including " - ".
std::string LogLineStart(const Request& r, bool colour);

// Appends the status ("%03d"), " <bytes>B", " in " and the elapsed time.
void AppendLogLineEnd(std::string& line, int status, std::size_t bytes,
                      std::chrono::nanoseconds elapsed, bool colour);

// Passes everything through to the real response and records the first
// status written (200 when body bytes come first, 0 when nothing is written)
// and the number of body bytes.
class RecordedResponse : public ResponseWriter {
 public:
  explicit RecordedResponse(ResponseWriter& real) : real_(real) {}

  bhttp::fields& Header() override { return real_.Header(); }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  int Status() const { return status_; }
  std::size_t Bytes() const { return bytes_; }

 private:
  ResponseWriter& real_;
  bool wroteHeader_ = false;
  int status_ = 0;
  std::size_t bytes_ = 0;
};

// The stage: builds the first half of the line, runs next with a recorded
// response and writes the finished line through out in one call.
Stage requestLogStage(logging::PlainLogger& out, bool colour);

}  // namespace http
