/*
 * Runs the loggers against real descriptors (pipes, a pseudo-terminal, a read-only file, standard
 * error) and checks the bytes that arrive. Typically a test hands a Sink's write end to a logger,
 * logs, then calls Finish, which ends the stream and returns the text for Lines to split. Finish
 * must come after the last write and once no other copy of the write end is open, or its reader
 * thread would wait forever. Calls that end the process run as death tests, in a child process.
 */
#include "pkg/logging/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logging/format.h"

namespace {

// Counts how often it is formatted, to prove a disabled level formats nothing.
struct Counted {
  // A pointer, so that copies of the argument still count into the test's one counter.
  std::atomic<int>* formats;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  // Adds to the count, then lets the inherited string formatter write the text; parsing of the
  // format spec is inherited as well.
  auto format(const Counted& c, fmt::format_context& ctx) const {
    c.formats->fetch_add(1);
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace catalogue::logging {
namespace {

// A pipe whose read end is drained by a thread, so writers never block.
class Sink {
 public:
  Sink() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
    // Reads until read returns 0, which happens only when every copy of the write end is closed.
    // Until the join, data_ belongs to this thread alone.
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(read_, buf, sizeof buf)) > 0) data_.append(buf, static_cast<size_t>(n));
    });
  }
  // For a test that never called Finish: the write end must be closed before the join, since the
  // reader stops only at end of file.
  ~Sink() {
    if (write_ >= 0) ::close(write_);
    if (reader_.joinable()) reader_.join();
    ::close(read_);
  }
  int Fd() const { return write_; }
  // Closes the write end and returns everything written.
  std::string Finish() {
    ::close(write_);
    // Keeps the destructor from closing the number again, when it may already belong to another
    // open file.
    write_ = -1;
    reader_.join();
    return data_;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::thread reader_;
  std::string data_;
};

// Group 2 is the level and group 4 the message, with its quotes if it has any. Group 3 makes the
// whole msg field optional.
const std::regex kTextLine(
    R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=(\w+)( msg=(.*))?)re");

// Line feeds are dropped. A last piece without one still counts as a line, and empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LoggerTest, WritesEnabledLevelsInTextLayout) {
  Sink sink;
  // Info is 4, so Error (2) and Warning (3) pass while Debug (5) is dropped: three lines from four
  // calls.
  Logger logger(Level::Info, sink.Fd());
  logger.Log(Level::Info, "starting server on port: {}", 3000);
  logger.Log(Level::Debug, "hidden {}", 1);
  logger.Log(Level::Error, "request failed: {}", "record already exists");
  logger.Log(Level::Warning, "plain");
  const auto lines = Lines(sink.Finish());
  ASSERT_EQ(lines.size(), 3u);
  const std::string want[][2] = {{"info", R"("starting server on port: 3000")"},
                                 {"error", R"("request failed: record already exists")"},
                                 {"warning", "plain"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kTextLine)) << lines[i];
    EXPECT_EQ(m[2], want[i][0]);
    EXPECT_EQ(m[4], want[i][1]);
  }
}

TEST(LoggerTest, DisabledLevelFormatsNothing) {
  std::atomic<int> formats = 0;
  Sink sink;
  Logger logger(Level::Warning, sink.Fd());
  // Info (4) and Trace (6) lie above the threshold Warning (3), so Log returns before it formats
  // the argument.
  logger.Log(Level::Info, "{}", Counted{&formats});
  logger.Log(Level::Trace, "{}", Counted{&formats});
  EXPECT_EQ(formats.load(), 0);
  logger.Log(Level::Warning, "{}", Counted{&formats});
  EXPECT_EQ(formats.load(), 1);
  EXPECT_EQ(Lines(sink.Finish()).size(), 1u);
}

// Admit bounds events per cause and writes the summary of the refused ones
// through the logger, before the event it accompanies.
TEST(LoggerTest, AdmitBoundsACauseAndSummarisesTheRest) {
  using namespace std::chrono_literals;
  Sink sink;
  // With a burst of 2 and a refill of 1h the tolerance is 1h. Event 1 moves the bucket's time to
  // 1h ahead and event 2 to 2h ahead; event 3 finds it almost 2h ahead and is refused. A fresh
  // bucket has no earlier summary, so that refusal is summarised at once as "1 more". Events 4 and
  // 5 fall within the summary interval and stay pending until FlushSuppressed reports "2 more".
  Logger logger(Level::Error, sink.Fd(), {.burst = 2, .refill = 1h, .summary_interval = 1h});
  int written = 0;
  for (int i = 0; i < 5; ++i) {
    if (logger.Admit(Level::Error, CauseKey("store unavailable"), "request failed lines")) {
      logger.Log(Level::Error, "request failed: store unavailable");
      ++written;
    }
  }
  // Another cause has a bucket of its own and passes. Admit only gives the verdict, so this adds
  // no line to the expected output.
  EXPECT_TRUE(logger.Admit(Level::Error, CauseKey("another cause"), "request failed lines"));
  // Disabled levels are neither written nor counted.
  EXPECT_FALSE(logger.Admit(Level::Info, CauseKey("store unavailable"), "info lines"));
  logger.FlushSuppressed();
  EXPECT_EQ(written, 2);
  const std::string out = sink.Finish();
  const auto lines = Lines(out);
  const std::string want[] = {
      R"("request failed: store unavailable")",
      R"("request failed: store unavailable")",
      R"("1 more request failed lines like the last one suppressed")",
      R"("2 more request failed lines like the last one suppressed")",
  };
  ASSERT_EQ(lines.size(), std::size(want)) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kTextLine)) << lines[i];
    EXPECT_EQ(m[2], "error");
    EXPECT_EQ(m[4], want[i]);
  }
}

TEST(LoggerTest, WriteTextWritesAsItIs) {
  Sink sink;
  Logger logger(Level::Panic, sink.Fd());
  // WriteText checks no level, so even a logger with threshold Panic writes it.
  logger.WriteText("\n panic: boom\n \n");
  EXPECT_EQ(sink.Finish(), "\n panic: boom\n \n");
}

// Reads from a pseudo-terminal's master side until a line feed has come, or
// the peer is closed, or nothing more comes within timeout. The terminal
// passes a written line on in pieces (its text, then the CR LF that the line
// feed becomes), and one read may end between them.
std::string ReadTerminalLine(int master, std::chrono::milliseconds timeout) {
  // One deadline for the whole line: pieces that trickle in do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  while (!text.ends_with('\n')) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = master, .events = POLLIN, .revents = 0};
    // The remaining time is tested before poll is called, because poll takes a negative timeout as
    // a wait without end.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

TEST(LoggerTest, TerminalLayoutOnAPseudoTerminalDecidedOnce) {
  using namespace std::chrono_literals;
  int master, slave;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Logger logger(Level::Info, slave);
  // This first call settles the layout for the logger's lifetime; the dup2 below relies on it
  // having happened.
  EXPECT_TRUE(logger.Terminal());
  logger.Log(Level::Info, "on the terminal");
  // The pattern expects the 15 characters of the message padded with 29 spaces to 44 columns, then
  // one more space.
  const std::string line = ReadTerminalLine(master, 10s);
  // The terminal turns the line feed into CR LF.
  EXPECT_TRUE(std::regex_match(
      line, std::regex("\x1b\\[36mINFO\x1b\\[0m\\[\\d{4}\\] on the terminal {29} \r\n")))
      << line;

  // The same descriptor turned into a pipe keeps the terminal layout.
  Sink sink;
  // The logger keeps the same descriptor number, which now names the pipe. Asking the system again
  // would give the key=value layout.
  ASSERT_EQ(::dup2(sink.Fd(), slave), slave);
  logger.Log(Level::Info, "still coloured");
  ::close(slave);
  // The number in slave was a second copy of the pipe's write end, so it had to be closed first
  // for the reader to see end of file.
  const std::string out = sink.Finish();
  EXPECT_TRUE(out.starts_with("\x1b[36mINFO\x1b[0m[")) << out;
  ::close(master);
}

TEST(LoggerTest, PipeIsNotATerminal) {
  Sink sink;
  Logger logger(Level::Info, sink.Fd());
  EXPECT_FALSE(logger.Terminal());
}

// Runs fn with standard error sent into a pipe and returns what it wrote.
template <class Fn>
std::string CaptureStderr(Fn fn) {
  Sink sink;
  // Keeps the real standard error open under another number so that it can be put back. The swap
  // is process-wide: whatever any thread writes there while fn runs is captured.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(sink.Fd(), STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Restoring standard error has already dropped the second copy of the write end, so closing the
  // sink's own one ends the stream.
  return sink.Finish();
}

TEST(LoggerTest, FailedWriteIsReportedAndTheCallerGoesOn) {
  // A valid descriptor on which each write fails with EBADF, the error whose text is looked for
  // below.
  const int readOnly = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  Logger logger(Level::Info, readOnly);
  const std::string err = CaptureStderr([&] { logger.Log(Level::Info, "lost"); });
  ::close(readOnly);
  EXPECT_TRUE(err.starts_with("Failed to write to log, ")) << err;
  EXPECT_NE(err.find("Bad file descriptor"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_EQ(Lines(err).size(), 1u);
}

TEST(LoggerDeathTest, FatalWritesThenExitsOne) {
  Logger logger(Level::Info, STDERR_FILENO);
  // The child's standard error is captured by the test framework, not shown on a terminal, and the
  // logger first asks about it inside the child. Hence the key=value layout in the pattern.
  EXPECT_EXIT(logger.Fatal("create table: table already exists"), testing::ExitedWithCode(1),
              R"(level=fatal msg="create table: table already exists")");
}

TEST(LoggerDeathTest, FatalAtPanicThresholdExitsWithoutALine) {
  Logger logger(Level::Panic, STDERR_FILENO);
  // Fatal (1) is above the threshold Panic (0), so the line is skipped, yet the exit with status 1
  // still happens. The pattern matches only empty output.
  EXPECT_EXIT(logger.Fatal("not shown"), testing::ExitedWithCode(1), "^$");
}

TEST(PlainLoggerTest, WritesDatedLines) {
  Sink sink;
  PlainLogger plain(sink.Fd());
  plain.Println("starting server shutdown...");
  plain.Println("ends with its own line feed\n");
  const auto lines = Lines(sink.Finish());
  // A second line feed after the message that brings its own would show up here as a third, empty
  // line.
  ASSERT_EQ(lines.size(), 2u);
  const std::regex dated(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, dated)) << lines[0];
  EXPECT_EQ(m[1], "starting server shutdown...");
  ASSERT_TRUE(std::regex_match(lines[1], m, dated)) << lines[1];
  EXPECT_EQ(m[1], "ends with its own line feed");
}

// The date and time are formatted once a second per thread: every line must
// still carry the local time at which it was written, also across the turn
// of a second (the loop spans several).
TEST(PlainLoggerTest, LinesCarryTheTimeTheyWereWrittenAt) {
  Sink sink;
  PlainLogger plain(sink.Fd());
  auto prefixNow = [] {
    std::string text;
    AppendPlainPrefix(text, LocalTime(std::chrono::system_clock::now()));
    return text;
  };
  std::vector<std::pair<std::string, std::string>> bounds;
  std::string gathered;
  for (int i = 0; i < 6; ++i) {
    // The second may turn while the lines are written, so each prefix may equal the one taken just
    // before or just after. The writes are spread over five sleeps of 300 ms, 1.5 s in all, so
    // some share a second and some do not.
    const std::string before = prefixNow();
    plain.Println("line");
    std::string appended;
    // Uses the same per-thread cached prefix as Println, so both ways of making a line are checked
    // for a stale time.
    PlainLogger::AppendLine(appended, "appended");
    const std::string after = prefixNow();
    bounds.emplace_back(before, after);
    gathered += appended;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const auto lines = Lines(sink.Finish());
  const auto appended = Lines(gathered);
  ASSERT_EQ(lines.size(), bounds.size());
  ASSERT_EQ(appended.size(), bounds.size());
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const auto& [before, after] = bounds[i];
    SCOPED_TRACE(before);
    for (const std::string& line : {lines[i], appended[i]}) {
      const std::string prefix = line.substr(0, before.size());
      EXPECT_TRUE(prefix == before || prefix == after) << line;
    }
    EXPECT_EQ(lines[i].substr(before.size()), "line");
    EXPECT_EQ(appended[i].substr(before.size()), "appended");
  }
}

TEST(PlainLoggerDeathTest, FatalAndFatalfExitOne) {
  // Anchored at both ends, so nothing but the one dated line may appear. Digits are spelled [0-9]
  // because POSIX regular expressions have no \d.
  const char* dated = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_EXIT(Plain().Fatal("load settings: bad"), testing::ExitedWithCode(1),
              std::string(dated) + "load settings: bad\n$");
  EXPECT_EXIT(Plain().Fatalf("error shutting down http server: {}", "context deadline exceeded"),
              testing::ExitedWithCode(1),
              std::string(dated) + "error shutting down http server: context deadline exceeded\n$");
}

// Lines longer than a pipe's atomic write size from many threads at once, the
// first of them also racing to decide the layout: every line arrives whole.
TEST(LoggerConcurrencyTest, LinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  Sink sink;
  Logger logger(Level::Info, sink.Fd());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      // Each thread fills its lines with its own letter, 'a' to 'h', so a foreign piece inside a
      // line can be recognised.
      const std::string body(6000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger.Log(Level::Info, "{}-{}", body, i);
    });
  }
  // All writers must be done before Finish closes the descriptor they write to.
  for (auto& th : threads) th.join();
  const auto lines = Lines(sink.Finish());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex head(R"(time="[^"]+" level=info msg=)");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, head) && m.position(0) == 0) << line.substr(0, 120);
    const std::string_view rest = std::string_view(line).substr(m.length(0));
    // The shortest valid rest is 6000 letters, a hyphen and one digit: 6002 characters. The
    // message needs no quotes, so index 0 is already the fill letter.
    ASSERT_GT(rest.size(), 6001u);
    const char fill = rest[0];
    ASSERT_EQ(rest.find_first_not_of(fill), 6000u) << line.substr(0, 120);
    ASSERT_EQ(rest[6000], '-');
    ASSERT_EQ(rest.find_first_not_of("0123456789", 6001), std::string_view::npos);
  }
}

TEST(PlainLoggerConcurrencyTest, LinesNeverInterleave) {
  constexpr int kThreads = 8;
  Sink sink;
  PlainLogger plain(sink.Fd());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&plain, t] {
      const std::string body(6000, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) plain.Println(body);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = Lines(sink.Finish());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * 50));
  for (const auto& line : lines) {
    // The date, the time and the space after it take 20 characters, so the body starts at index 20
    // and must be one letter to the end.
    ASSERT_EQ(line.size(), 20u + 6000u);
    ASSERT_EQ(line.find_first_not_of(line[20], 20), std::string::npos) << line.substr(0, 80);
  }
}

}  // namespace
}  // namespace catalogue::logging
