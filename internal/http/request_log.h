// The request-log stage: one line per request on standard output,
//   [id] "GET http://host/path?q HTTP/1.1" from 1.2.3.4:5678 - 200 17B in 1.503ms
// behind the plain logger's date and time, with ANSI colours when standard
// output is a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/http/message.h"
#include "pkg/logging/logging.h"

namespace catalogue::http {

// The plain logger on standard output that carries the request log.
logging::PlainLogger& RequestLogOutput();

// Appends text, wrapped in the select-graphic-rendition sequence with the
// given parameters and a reset when colour is on, bare otherwise.
void AppendColoured(std::string& out, std::string_view params, std::string_view text, bool colour);

// The part of the line known before the handler runs, written over line:
// request id, method, URL (the target's path and query behind the scheme and
// host), protocol and client address, up to and including " - ".
void LogLineStart(std::string& line, const Request& r, bool colour);

// Appends the status ("%03d"), " <bytes>B", " in " and the elapsed time.
void AppendLogLineEnd(std::string& line, int status, std::size_t bytes,
                      std::chrono::nanoseconds elapsed, bool colour);

// The stage: builds the first half of the line before next runs, then logs
// the finished line through out with the status and body size of next's
// answer and the time since the request's header section was complete. Lines
// are gathered per thread and written several whole lines per write, as soon
// as the thread's event loop has run the work that was ready, so a line waits
// for no later request. A filter: it waits for nothing itself, and the line
// is built in Request::log_line.
Stage RequestLogStage(logging::PlainLogger& out, bool colour);

// Writes the calling thread's gathered lines now.
void FlushRequestLog();

}  // namespace catalogue::http
