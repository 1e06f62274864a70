// The service's loggers.
//
// Logger is the levelled logger: lines at or below its threshold go to one
// file descriptor (standard error in the service) in the key=value layout, or
// in a coloured short layout when that descriptor is a terminal. PlainLogger
// writes "YYYY/MM/DD HH:MM:SS message" lines. Both write each line with a
// single write(2) under a lock of their own, so lines never interleave.
//
// Output that a flood could repeat without end (a failure per request) goes
// through Logger::Admit, which bounds it per cause with the logger's
// Throttle (throttle.h): an ordinary burst is written in full, beyond it a
// summary line stands for what was left out.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/logging/level.h"
#include "pkg/logging/throttle.h"

namespace catalogue::logging {

// Fixes the origin of the terminal layout's elapsed seconds. Called once, as
// early as possible in the process; later calls change nothing. Without a
// call the origin is the first use.
void InitClock();

// Whole seconds since the origin fixed by InitClock.
std::int64_t ElapsedSeconds();

class Logger {
 public:
  // bounds: the throttle of Admit; the default passes 20 events of a cause
  // at once, then 5 a second, with a summary at most once a second.
  Logger(Level threshold, int fd, Throttle::Options bounds = {})
      : threshold_(threshold), fd_(fd), throttle_(bounds) {}

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  Level Threshold() const { return threshold_; }
  bool Enabled(Level level) const { return level <= threshold_; }

  // Formats and writes one line when the level is enabled; a disabled level
  // costs no formatting.
  template <class... Args>
  void Log(Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled(level)) return;
    Write(level, fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes message at level fatal when enabled, then ends the process with
  // status 1 at once.
  [[noreturn]] void Fatal(std::string_view message);

  // Writes one line with an already formatted message (the level is not
  // checked). A failed write is reported on standard error and otherwise
  // ignored.
  void Write(Level level, std::string_view message);

  // Whether one event of cause (CauseKey) should be written at level: false
  // when the level is disabled (nothing is counted then) or the cause's
  // bucket refuses it. When refusals of the cause are due for a summary, the
  // line "<N> more <noun> like the last one suppressed" is written first, at
  // level. REQUIRES: noun has static storage (a literal). Thread-safe; the
  // check itself takes no lock.
  bool Admit(Level level, std::uint64_t cause, const char* noun);

  // Writes text as it is (e.g. a multi-line report), in one write under the
  // lock that orders lines. A failed write is ignored.
  void WriteText(std::string_view text);

  // Writes the summary line of every cause with refusals not yet summarised,
  // at level error, e.g. at shutdown, so that no count is lost.
  void FlushSuppressed();

  // Whether the descriptor is a terminal; asked of the system once, on the
  // first call, even when several threads make it at once.
  bool Terminal();

 private:
  Level threshold_;
  int fd_;
  std::once_flag terminal_once_;
  bool terminal_ = false;
  std::mutex mu_;  // held around each write
  Throttle throttle_;
};

class PlainLogger {
 public:
  explicit PlainLogger(int fd) : fd_(fd) {}

  PlainLogger(const PlainLogger&) = delete;
  PlainLogger& operator=(const PlainLogger&) = delete;

  // Writes one line: local date and time, a space, the message, and a line
  // feed unless the message already ends with one.
  void Println(std::string_view message);

  // Appends the line Println would write to out, for a caller that gathers
  // several lines into one write.
  static void AppendLine(std::string& out, std::string_view message);

  // Writes whole lines made by AppendLine in one write under the logger's
  // lock, so they never interleave with other writers' lines.
  void WriteLines(std::string_view lines);

  // Println, then ends the process with status 1 at once.
  [[noreturn]] void Fatal(std::string_view message);

  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    Fatal(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  int fd_;
  std::mutex mu_;  // held around each write
};

// The plain logger on standard error, ready from process start.
PlainLogger& Plain();

// Whether fd is a terminal: the query for its terminal attributes succeeds.
bool IsTerminal(int fd);

// Writes all of data to fd, retrying short and interrupted writes. Returns 0
// or the errno of the failure.
int WriteAll(int fd, std::string_view data);

}  // namespace catalogue::logging
