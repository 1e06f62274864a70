// The service's loggers.
//
// Logger is the levelled logger: lines at or below its threshold go to one
// file descriptor (standard error in the service) in the key=value layout, or
// in a coloured short layout when that descriptor is a terminal. PlainLogger
// writes "YYYY/MM/DD HH:MM:SS message" lines. Both write each line with a
// single write(2) under a lock of their own, so lines never interleave.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace logging {

enum class Level : std::uint8_t { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// Parses a level name in any letter case ("warn" and "warning" both give
// Warning). Fails with a message quoting the text for anything else.
errors::Result<Level> ParseLevel(std::string_view text);

// Fixes the origin of the terminal layout's elapsed seconds. Called once, as
// early as possible in the process; later calls change nothing.
void InitClock();

class Logger {
 public:
  Logger(Level threshold, int fd);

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
  // checked).
  void Write(Level level, std::string_view message);

 private:
  Level threshold_;
  int fd_;
  std::mutex mu_;
};

class PlainLogger {
 public:
  explicit PlainLogger(int fd) : fd_(fd) {}

  // Writes one line: local date and time, a space, the message, and a line
  // feed unless the message already ends with one.
  void Println(std::string_view message);

  // Println, then ends the process with status 1 at once.
  [[noreturn]] void Fatal(std::string_view message);

  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    Fatal(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  int fd_;
  std::mutex mu_;
};

// The plain logger on standard error, ready from process start.
PlainLogger& Plain();

}  // namespace logging
