// TestSentinel: a real redis-sentinel for tests, on a free port of
// 127.0.0.1, watching one primary with down-after-milliseconds 1000, with its
// files in a temporary directory removed with it; and Cli, redis-cli's
// answer to one command. Header-only, as redis_server_testing.h.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/redis/redis_server_testing.h"

namespace catalogue::redis {

// redis-cli's output for args against 127.0.0.1:port (one line per element
// of an array reply), or nothing when redis-cli fails. args is passed to the
// shell as written.
inline std::optional<std::string> Cli(int port, const std::string& args) {
  const std::string command =
      "redis-cli --no-raw -h 127.0.0.1 -p " + std::to_string(port) + " " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> chunk;
  for (std::size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
    out.append(chunk.data(), n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

// redis-cli's raw output (values only, one a line) for args.
inline std::optional<std::string> CliRaw(int port, const std::string& args) {
  return Cli(port, "--raw " + args);
}

class TestSentinel {
 public:
  // Starts a sentinel that monitors the primary on 127.0.0.1:primaryPort
  // under name, with quorum (and the servers' password, when not empty), and
  // waits until it answers.
  static errors::Result<std::unique_ptr<TestSentinel>> Start(int primaryPort,
                                                             const std::string& name,
                                                             int quorum = 2,
                                                             const std::string& password = "") {
    std::unique_ptr<TestSentinel> s(new TestSentinel(primaryPort, name, quorum, password));
    if (s->dir_.empty()) return errors::Fail(errors::Error("no temporary directory"));
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto ran = s->LaunchOnce();
      if (!ran) return errors::Fail(ran.error());
      if (*ran) return s;
      s->port_ = FreeTestPort();
    }
    return errors::Fail(errors::Error("redis-sentinel exited at start: " + s->Log()));
  }

  ~TestSentinel() {
    Kill();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  TestSentinel(const TestSentinel&) = delete;
  TestSentinel& operator=(const TestSentinel&) = delete;

  int Port() const { return port_; }
  std::string Log() const { return FileText(dir_ + "/sentinel.log"); }

  // SIGKILL and reap; start, kill from one thread (death-of-parent signals).
  void Kill() { KillChild(pid_); }

 private:
  TestSentinel(int primaryPort, std::string name, int quorum, std::string password)
      : primary_port_(primaryPort),
        name_(std::move(name)),
        quorum_(quorum),
        password_(std::move(password)) {
    dir_ = MakeTestDir("sentinel-test-");
    port_ = FreeTestPort();
  }

  // A sentinel rewrites its configuration file, so each start writes it anew.
  void WriteConfig() const {
    std::ofstream conf(dir_ + "/sentinel.conf", std::ios::trunc);
    conf << "port " << port_ << "\n"
         << "bind 127.0.0.1\n"
         << "daemonize no\n"
         << "dir " << dir_ << "\n"
         << "logfile " << dir_ << "/sentinel.log\n"
         << "sentinel monitor " << name_ << " 127.0.0.1 " << primary_port_ << " " << quorum_ << "\n"
         << "sentinel down-after-milliseconds " << name_ << " 1000\n"
         << "sentinel failover-timeout " << name_ << " 10000\n"
         << "sentinel parallel-syncs " << name_ << " 2\n";
    if (!password_.empty()) conf << "sentinel auth-pass " << name_ << " " << password_ << "\n";
  }

  // True once the sentinel answers on its port, false when it exited first.
  errors::Result<bool> LaunchOnce() {
    WriteConfig();
    // Our own sentinel answers with our primary's port.
    return SpawnUntilReady(
        pid_, {"redis-sentinel", dir_ + "/sentinel.conf"}, std::chrono::milliseconds(20),
        [this] {
          auto addr = CliRaw(port_, "SENTINEL get-master-addr-by-name " + name_);
          return addr && addr->find(std::to_string(primary_port_)) != std::string::npos;
        },
        [this] { return Log(); });
  }

  int primary_port_;
  std::string name_;
  int quorum_;
  std::string password_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace catalogue::redis
