// TestServer: a real redis-server for tests and benchmarks, on a free port of
// 127.0.0.1 (and a unix socket) with its files in a temporary directory that
// is removed with it. It can be paused (SIGSTOP), resumed, killed and started
// again on the same port. Header-only, so that other test binaries can use it
// without linking anything of this package.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"

namespace catalogue::redis {

// A TCP port of 127.0.0.1 that was free a moment ago.
inline int FreeTestPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

// Starts program with args (args[0] its name, looked up on PATH) in a child
// that dies with the test, even one that crashes, and whose standard streams
// are /dev/null: a test server writes to its log file, not to the test's
// pipes. The child's pid, or -1 when fork failed.
inline pid_t SpawnQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Kills the child pid at once (SIGKILL, after a SIGCONT in case it is
// stopped) and reaps it; pid is -1 then. Nothing when pid is not above 0.
inline void KillChild(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGCONT);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

// Starts args (SpawnQuiet) as pid and checks ready() every poll for up to
// 10 s: true once it holds, false when the child exited first (pid is -1
// then; its port was taken). Fails when fork fails, or when the child did
// not get ready in time (it is killed then), with log() in the message.
template <class Ready, class Log>
errors::Result<bool> SpawnUntilReady(pid_t& pid, std::vector<std::string> args,
                                     std::chrono::milliseconds poll, Ready ready, Log log) {
  const std::string program = args.front();
  pid = SpawnQuiet(std::move(args));
  if (pid < 0) return errors::Fail(errors::Error("cannot fork for " + program));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    if (ready()) return true;
    std::this_thread::sleep_for(poll);
  }
  KillChild(pid);
  return errors::Fail(errors::Error(program + " did not answer: " + log()));
}

// A new directory under the temporary directory, its name prefix followed
// by random characters; empty when none could be made.
inline std::string MakeTestDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// The text of the file at path; empty when it cannot be read.
inline std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class TestServer {
 public:
  // Starts redis-server with extra command-line options (such as
  // {"--requirepass", "secret"}) and waits until it answers.
  static errors::Result<std::unique_ptr<TestServer>> Start(std::vector<std::string> options = {}) {
    std::unique_ptr<TestServer> server(new TestServer(std::move(options)));
    if (auto started = server->Launch(); !started) return errors::Fail(started.error());
    return server;
  }

  ~TestServer() {
    Kill();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const { return port_; }
  const std::string& SocketPath() const { return socket_; }
  std::string URL() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  std::string UnixURL() const { return "unix://" + socket_; }
  // The server's log so far, for failure messages.
  std::string Log() const { return FileText(dir_ + "/redis.log"); }

  void Pause() { Signal(SIGSTOP); }
  void Resume() { Signal(SIGCONT); }

  // Kills the server at once (SIGKILL) and reaps it; nothing listens then.
  // Death-of-parent signals are bound to the thread that forked, so start,
  // restart and kill a server from one thread.
  void Kill() { KillChild(pid_); }

  // Starts the server again on the same port with the same options.
  errors::Status Restart() {
    Kill();
    return Launch();
  }

 private:
  explicit TestServer(std::vector<std::string> options) : options_(std::move(options)) {
    dir_ = MakeTestDir("redis-test-");
    socket_ = dir_ + "/redis.sock";
    port_ = FreeTestPort();
  }

  void Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }

  // Starts the server; on a first start, a port that another process took
  // between FreeTestPort and the server's bind is given up for another.
  errors::Status Launch() {
    for (int attempt = 0;; ++attempt) {
      errors::Result<bool> ran = LaunchOnce();
      if (!ran) return errors::Fail(ran.error());
      if (*ran) return {};
      if (started_ || attempt == 20) {
        return errors::Fail(errors::Error("redis-server exited at start: " + Log()));
      }
      port_ = FreeTestPort();
    }
  }

  // True once the server answers on its port, false when it exited first
  // (its port was taken).
  errors::Result<bool> LaunchOnce() {
    if (dir_.empty()) return errors::Fail(errors::Error("no temporary directory"));
    std::error_code ignored;
    std::filesystem::remove(socket_, ignored);  // one a killed server left
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_,
                                     "--unixsocket",
                                     socket_,
                                     "--logfile",
                                     dir_ + "/redis.log",
                                     "--daemonize",
                                     "no"};
    args.insert(args.end(), options_.begin(), options_.end());
    // The server makes its Unix socket only after it has bound its TCP
    // port, so a socket of its own says the answer on the port is its own,
    // not another test's server that took the port first.
    errors::Result<bool> ran = SpawnUntilReady(
        pid_, std::move(args), std::chrono::milliseconds(10),
        [this] { return std::filesystem::exists(socket_) && Answers(); }, [this] { return Log(); });
    if (ran && *ran) started_ = true;
    return ran;
  }

  // Whether the server answers a PING (an error such as NOAUTH counts).
  bool Answers() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{0, 200'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    bool answered = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      constexpr char kPing[] = "*1\r\n$4\r\nPING\r\n";
      char reply[64];
      answered = write(fd, kPing, sizeof kPing - 1) == sizeof kPing - 1 &&
                 read(fd, reply, sizeof reply) > 0 && (reply[0] == '+' || reply[0] == '-');
    }
    close(fd);
    return answered;
  }

  std::vector<std::string> options_;
  std::string dir_;
  std::string socket_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool started_ = false;  // once started, a restart keeps the port
};

}  // namespace catalogue::redis
