// Helpers for end-to-end tests: start the server binary as a process in a
// temporary working directory, capture its output, and speak raw HTTP/1.x to
// it over TCP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace catalogue::e2e {

using namespace std::chrono_literals;

// path made absolute against the folder of the running test binary (an
// absolute path stays as it is). The build names the files the tests use
// relative to that folder, so that the test sources compile the same in
// every checkout and ccache finds the compilations of one checkout in
// another.
std::string FromTestBinary(const char* path);

// The server binary that Server::Start runs: API_BINARY, a definition of
// the build, through FromTestBinary.
const std::string& ApiBinary();

// A TCP port that is free on loopback at the time of the call.
int FreePort();

// A socket listening on a free loopback port, which goes into port; -1 when
// the system refuses one.
int ListenOnLoopback(int& port);

struct ServerOptions {
  std::map<std::string, std::string> env;  // variables to set
  std::optional<std::string> dotenv;       // written to <dir>/cmd/api/.env when set
  std::vector<std::string> unset;          // variables removed from an inherited environment
  bool inherit_env = false;                // start from this process's environment
  bool set_port = true;                    // give APIPORT a free port unless env names it
  bool stdout_pty = false;                 // standard output on a pseudo-terminal
  bool stderr_pty = false;                 // standard error on a pseudo-terminal
  bool wait_ready = true;                  // wait until the server itself listens on the port
};

// The server binary running as a child process.
class Server {
 public:
  // When the harness chose the port and another process took it before the
  // server bound it, starts again on another port.
  static std::unique_ptr<Server> Start(ServerOptions options = {});
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const std::string& Dir() const { return dir_; }

  void Signal(int sig);
  // The exit status, 128 + signal number when a signal ended it, or nothing
  // when the process still runs after timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

  // Everything the process wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const;
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  static std::unique_ptr<Server> StartOnce(const ServerOptions& options, bool& portLost);

  Server() = default;
  void DrainPtys() const;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::optional<int> status_;
  // Output through a pseudo-terminal is copied into the capture files.
  int stdout_pty_ = -1;
  int stderr_pty_ = -1;
};

struct Response {
  int status = 0;
  std::string reason;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, names compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// One client connection.
class Connection {
 public:
  static std::unique_ptr<Connection> Open(int port, const std::string& host = "127.0.0.1");
  ~Connection();

  bool Send(std::string_view raw);
  // Reads one response: by Content-Length, chunked, or up to the close.
  std::optional<Response> Read(std::chrono::milliseconds timeout = 5s, bool headRequest = false);
  // True when the peer closes the connection within timeout (buffered data is
  // discarded).
  bool Closed(std::chrono::milliseconds timeout);
  // Whatever arrives within timeout, until the peer closes.
  std::string ReadRaw(std::chrono::milliseconds timeout);
  // Whether the peer has closed its side (everything it sent has been read).
  bool AtEnd() const { return eof_ && buffer_.empty(); }
  int Fd() const { return fd_; }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  std::optional<Response> ReadOne(std::chrono::milliseconds timeout, bool headRequest);
  // Notes the request lines of raw for the answer record (RecordAnswer);
  // once raw is not a plain sequence of requests, nothing more is recorded.
  void NoteRequests(std::string_view raw);
  // Makes sure buffer_ holds at least n bytes; false on close or timeout.
  bool Fill(size_t n, std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline);

  int fd_;
  bool eof_ = false;
  std::string buffer_;
  // The method and target of each request sent and not yet answered.
  std::deque<std::pair<std::string, std::string>> sent_;
  bool unrecorded_ = false;
};

// When E2E_ANSWERS names a file, appends to it one JSON line for an answer
// the suites saw: the request's method and target, the status, the
// Content-Type, whether the fixed CORS header was there, the names of the
// headers and the body (left out beyond 64 KiB). The API description check
// reads the file (scripts/check-answers.py).
void RecordAnswer(std::string_view method, std::string_view target, const Response& r);

// One request on a new connection; Host and Content-Length are added.
std::optional<Response> Request(int port, std::string_view method, std::string_view target,
                                std::vector<std::pair<std::string, std::string>> headers = {},
                                std::string_view body = "");

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace catalogue::e2e
