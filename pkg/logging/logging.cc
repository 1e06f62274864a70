#include "pkg/logging/logging.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "pkg/logging/format.h"

namespace catalogue::logging {

namespace {

std::chrono::steady_clock::time_point Origin() {
  static const auto origin = std::chrono::steady_clock::now();
  return origin;
}

// LocalTime of now, converted at most once a second per thread: the C
// library's conversion takes a process-wide lock, which request-log lines
// from many threads would otherwise contend on.
CivilTime Now() {
  struct Cache {
    std::time_t secs = -1;
    CivilTime civil{};
  };
  thread_local Cache cache;
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  if (secs != cache.secs) {
    cache.civil = LocalTime(now);
    cache.secs = secs;
  }
  return cache.civil;
}

// The plain lines' date-and-time prefix for now, formatted at most once a
// second per thread: the request log writes a line per request.
std::string_view PlainPrefixNow() {
  struct Cache {
    std::time_t secs = -1;
    std::string text;
  };
  thread_local Cache cache;
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  if (secs != cache.secs) {
    cache.text.clear();
    AppendPlainPrefix(cache.text, LocalTime(now));
    cache.secs = secs;
  }
  return cache.text;
}

}  // namespace

void InitClock() { (void)Origin(); }

std::int64_t ElapsedSeconds() {
  const auto origin = Origin();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - origin)
      .count();
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool IsTerminal(int fd) {
  termios attrs{};
  return ::tcgetattr(fd, &attrs) == 0;
}

bool Logger::Terminal() {
  std::call_once(terminal_once_, [this] { terminal_ = IsTerminal(fd_); });
  return terminal_;
}

void Logger::Write(Level level, std::string_view message) {
  const bool terminal = Terminal();
  const Entry entry{Now(), ElapsedSeconds(), level, message};
  const std::string line = FormatLine(entry, terminal);
  int err;
  {
    std::lock_guard lock(mu_);
    err = WriteAll(fd_, line);
  }
  if (err != 0) {
    const std::string report = fmt::format("Failed to write to log, write fd {}: {}\n", fd_,
                                           std::system_category().message(err));
    (void)WriteAll(STDERR_FILENO, report);
  }
}

bool Logger::Admit(Level level, std::uint64_t cause, const char* noun) {
  if (!Enabled(level)) return false;
  const Throttle::Verdict v = throttle_.Admit(cause, noun, Throttle::Clock::now());
  if (v.suppressed > 0) Write(level, SuppressedSummary(v.suppressed, noun));
  return v.write;
}

void Logger::WriteText(std::string_view text) {
  std::lock_guard lock(mu_);
  (void)WriteAll(fd_, text);
}

void Logger::FlushSuppressed() {
  throttle_.Drain([this](const char* noun, std::uint64_t count) {
    if (Enabled(Level::Error)) Write(Level::Error, SuppressedSummary(count, noun));
  });
}

void Logger::Fatal(std::string_view message) {
  if (Enabled(Level::Fatal)) Write(Level::Fatal, message);
  std::_Exit(1);
}

void PlainLogger::Println(std::string_view message) {
  // A line buffer per thread, so a line costs no allocation once the buffer
  // has grown to the usual line length.
  constexpr std::size_t kKeptCapacity = 16384;
  thread_local std::string line;
  line.clear();
  if (line.capacity() > kKeptCapacity) line.shrink_to_fit();
  line += PlainPrefixNow();
  AppendPlainMessage(line, message);
  std::lock_guard lock(mu_);
  (void)WriteAll(fd_, line);
}

void PlainLogger::AppendLine(std::string& out, std::string_view message) {
  out += PlainPrefixNow();
  AppendPlainMessage(out, message);
}

void PlainLogger::WriteLines(std::string_view lines) {
  std::lock_guard lock(mu_);
  (void)WriteAll(fd_, lines);
}

void PlainLogger::Fatal(std::string_view message) {
  Println(message);
  std::_Exit(1);
}

PlainLogger& Plain() {
  // Never destroyed: threads may still log while the process exits.
  static auto* plain = new PlainLogger(STDERR_FILENO);
  return *plain;
}

}  // namespace catalogue::logging
