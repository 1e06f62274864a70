/*
 * Runs the server binary as a child process and talks to it over raw TCP sockets. Server::Start
 * forks and executes the binary in a temporary directory and normally waits until it listens; its
 * output goes to two files there, directly or through a pseudo-terminal, and is read back from
 * them. Connection sends raw bytes and parses answers out of buffer_, which Fill alone tops up.
 * Send queues the requests it recognises in sent_, and Read pairs each answer with the front of
 * that queue for RecordAnswer, until unrecorded_ turns this off for the connection.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace catalogue::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Compares ASCII names without regard to case, for header names and the "chunked" token. The casts
// to unsigned char matter: std::tolower is undefined for negative char values.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string MakeTempDir() {
  // mkdtemp overwrites the XXXXXX in place, so after the call tmpl holds the name of the directory
  // that was made.
  std::string tmpl = (fs::temp_directory_path() / "api-e2e-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void WriteFile(const fs::path& path, std::string_view text) {
  // Missing parent directories are made first, since an ofstream does not create them; an existing
  // file is truncated.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The inodes of the sockets listening on TCP port in the network namespace
// of pid, from /proc/<pid>/net/tcp and tcp6: each line after the heading has
// "sl local_address rem_address st ...", the inode being the tenth field, the
// address's port in hex after its colon and 0A the LISTEN state.
std::set<std::string> ListeningInodes(pid_t pid, int port) {
  std::set<std::string> inodes;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      // The port follows the last colon: "0100007F:1F90" gives 1F90, which is 8080. The number
      // must use up the whole rest of the field, or the line is not counted.
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      int listening = 0;
      const char* hex = local.data() + colon + 1;
      const char* end = local.data() + local.size();
      if (std::from_chars(hex, end, listening, 16).ptr == end && listening == port) {
        inodes.insert(inode);
      }
    }
  }
  return inodes;
}

// Whether pid itself holds a socket listening on TCP port. Whether the port
// accepts connections says nothing of who listens: another test's server may
// have bound the port this one was to have.
bool ListensOn(pid_t pid, int port) {
  // Works in two steps: collect the inodes of sockets listening on the port, then look for one of
  // them among the descriptors of pid. The tables cover the whole network namespace, so the first
  // step alone would also match another process.
  const std::set<std::string> inodes = ListeningInodes(pid, port);
  if (inodes.empty()) return false;
  // Without exceptions: the process may end while its descriptors are read.
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code: a descriptor closed during the scan is skipped, whereas an error in
    // ec ends the loop.
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    // "socket:[<inode>]"
    if (link_ec || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
    // The prefix takes 8 characters and the bracket one: "socket:[12345]" has 14, so substr(8, 5)
    // yields "12345".
    if (inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

// Copies everything from a pseudo-terminal master into a file until the
// other side is closed.
void PumpPty(int master, std::string path) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      out.write(buf, n);
      // Flushed after each piece because Stdout and Stderr read the file while the process is
      // still running.
      out.flush();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Any other result means the end. On Linux, reading a master fails with EIO once the last
    // slave descriptor is closed.
    break;
  }
  // The pump owns the master descriptor and is the one to close it.
  close(master);
}

std::vector<std::string> BuildEnv(const ServerOptions& o, int port) {
  std::map<std::string, std::string> env;
  if (o.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
    }
  } else if (const char* path = std::getenv("PATH")) {
    env["PATH"] = path;
  }
  for (const auto& name : o.unset) env.erase(name);
  for (const auto& [k, v] : o.env) env[k] = v;
  if (port != 0) env["APIPORT"] = std::to_string(port);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

// Binds to port 0 so that the kernel picks a port, reads the number back and closes the socket.
// Nothing reserves the port afterwards; another process may bind it first, which is why
// Server::Start can try again.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Unlike FreePort, keeps the socket open and listening, so the port stays taken. The caller owns
// the returned descriptor. On failure it returns -1 and leaves port untouched.
int ListenOnLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(fd, 64) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

std::string FromTestBinary(const char* path) {
  // Resolved against the directory of the running test executable, not the working directory. With
  // the test at /b/tests/e2e/t, "../../api" becomes /b/api.
  return (fs::read_symlink("/proc/self/exe").parent_path() / path).lexically_normal().string();
}

const std::string& ApiBinary() {
  static const std::string path = FromTestBinary(API_BINARY);
  return path;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::unique_ptr<Server> Server::Start(ServerOptions o) {
  // Up to six launches, attempts 0 to 5, each with a newly chosen port. A server that lost its
  // port is destroyed at the end of its round, which removes its directory. The sixth is returned
  // even if it lost its port too.
  for (int attempt = 0;; ++attempt) {
    bool portLost = false;
    std::unique_ptr<Server> s = StartOnce(o, portLost);
    if (!portLost || attempt == 5) return s;
  }
}

std::unique_ptr<Server> Server::StartOnce(const ServerOptions& o, bool& portLost) {
  std::unique_ptr<Server> s(new Server());
  s->dir_ = MakeTempDir();
  // The child changes into dir_ before it executes the binary, so this file is found there as
  // cmd/api/.env relative to the working directory.
  if (o.dotenv) WriteFile(fs::path(s->dir_) / "cmd/api/.env", *o.dotenv);
  int port = 0;
  // port is nonzero only when the harness chose it. Only such a port can be reported as lost,
  // since a retry with the caller's own APIPORT would use the same number again.
  if (o.set_port && !o.env.contains("APIPORT")) port = FreePort();
  if (auto it = o.env.find("APIPORT"); it != o.env.end()) {
    char* end = nullptr;
    long v = std::strtol(it->second.c_str(), &end, 10);
    // Only a value that is a number throughout sets port_; with something like "80a" the server
    // still gets the text, but port_ is left alone.
    if (end != it->second.c_str() && *end == '\0') s->port_ = static_cast<int>(v);
  }
  if (port != 0) s->port_ = port;

  std::vector<std::string> env = BuildEnv(o, port);
  // envp points into the strings of env, so env must stay alive and unchanged until the fork has
  // copied both.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outMaster = -1, outSlave = -1, errMaster = -1, errSlave = -1;
  if (o.stdout_pty && openpty(&outMaster, &outSlave, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  if (o.stderr_pty && openpty(&errMaster, &errSlave, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");

  const std::string outPath = s->dir_ + "/stdout.txt";
  const std::string errPath = s->dir_ + "/stderr.txt";
  // Both files must exist before the fork: the child opens them without O_CREAT.
  WriteFile(outPath, "");
  WriteFile(errPath, "");
  // Made before the fork: the child only calls what is safe after one.
  char* binary = const_cast<char*>(ApiBinary().c_str());

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(s->dir_.c_str()) != 0) _exit(126);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    int out = o.stdout_pty ? outSlave : open(outPath.c_str(), O_WRONLY | O_APPEND);
    int err = o.stderr_pty ? errSlave : open(errPath.c_str(), O_WRONLY | O_APPEND);
    // Once copied to 1 and 2, the originals are no longer needed and go with the other descriptors
    // in the loop below.
    dup2(out, 1);
    dup2(err, 2);
    // Start with default signal handling and nothing blocked, as from a shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // Drops descriptors inherited from the test process, such as sockets and pseudo-terminal
    // masters of other servers. Otherwise the child would hold those open after the test had
    // closed its own copies. It has to follow the dup2 calls.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    char* argv[] = {binary, nullptr};
    execve(binary, argv, envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, which exit would run and flush a second time.
    _exit(127);
  }
  s->pid_ = pid;
  if (o.stdout_pty) {
    // The parent has to give up its copy of the slave, or the pump would never see the other side
    // close.
    close(outSlave);
    s->stdout_pty_ = outMaster;
    // The detached pump now owns the master; WaitExit only looks at whether stdout_pty_ is set.
    std::thread(PumpPty, outMaster, outPath).detach();
  }
  if (o.stderr_pty) {
    close(errSlave);
    s->stderr_pty_ = errMaster;
    std::thread(PumpPty, errMaster, errPath).detach();
  }

  // Waiting ends when the process exits, when it listens, or after 10 seconds. None of these
  // throws: the caller gets the Server in each case and has to check it.
  if (o.wait_ready && s->port_ > 0) {
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (s->WaitExit(0ms)) break;
      if (ListensOn(pid, s->port_)) break;
      std::this_thread::sleep_for(10ms);
    }
    // A port the harness chose that another process bound first.
    portLost = port != 0 && s->WaitExit(0ms).has_value() &&
               s->Stderr().find("bind: address already in use") != std::string::npos;
  }
  return s;
}

Server::~Server() {
  // Once status_ is set the process has been reaped and its pid may belong to another one, so no
  // signal is sent. Otherwise the child is killed and reaped before its directory is removed.
  if (!status_) {
    kill(pid_, SIGKILL);
    WaitExit(5s);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Server::Signal(int sig) { kill(pid_, sig); }

std::optional<int> Server::WaitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so the status is kept and later calls return it without
  // asking the kernel.
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Give the pty pumps a moment to copy the last output.
      if (stdout_pty_ >= 0 || stderr_pty_ >= 0) std::this_thread::sleep_for(50ms);
      return status_;
    }
    // Checked after waitpid, so a timeout of 0ms still asks once and works as a plain "has it
    // exited" test.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string Server::Stdout() const { return ReadFile(dir_ + "/stdout.txt"); }
std::string Server::Stderr() const { return ReadFile(dir_ + "/stderr.txt"); }

namespace {

// Polls read() until it holds text or timeout passes.
template <class Read>
bool WaitForText(Read read, std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The text is looked for before the clock is checked, so even a zero timeout gets one look.
    // Each round reads the whole output again, so text written before the call counts too.
    if (read().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

bool Server::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitForText([this] { return Stdout(); }, text, timeout);
}

bool Server::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitForText([this] { return Stderr(); }, text, timeout);
}

std::optional<std::string> Response::Header(std::string_view name) const {
  // The first match wins when a header is repeated.
  for (const auto& [k, v] : headers)
    if (IEquals(k, name)) return v;
  return std::nullopt;
}

std::unique_ptr<Connection> Connection::Open(int port, const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return nullptr;
  int one = 1;
  // Without Nagle's algorithm small writes go out at once, so a request sent in pieces is not held
  // back waiting for acknowledgements.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<Connection>(new Connection(fd));
}

Connection::~Connection() { close(fd_); }

namespace {

// The length of the request head at the start of raw and its Content-Length
// (0 when none); nothing when raw does not start with a whole plain request
// (chunked, garbage, cut short).
std::optional<std::pair<std::size_t, std::size_t>> RequestHead(std::string_view raw,
                                                               std::string& method,
                                                               std::string& target) {
  const std::size_t end = raw.find("\r\n\r\n");
  const std::size_t line = raw.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  // For "GET /a HTTP/1.1", Host: h and the blank line, line is 15 and end is 24. The fields are
  // then the 7 characters "Host: h", and the result is {28, 0}.
  const std::string_view first = raw.substr(0, line);
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = first.rfind(' ');
  // The first and last spaces bound the target. With a single space sp1 equals sp2, there is no
  // version, and the line is refused.
  if (sp1 == std::string_view::npos || sp2 <= sp1 ||
      !first.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return std::nullopt;
  }
  method = first.substr(0, sp1);
  target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  std::string_view fields = raw.substr(line + 2, end - line - 2);
  while (!fields.empty()) {
    const std::size_t eol = std::min(fields.find("\r\n"), fields.size());
    const std::string_view field = fields.substr(0, eol);
    // The last field has no line end of its own inside fields, so the step is capped at what is
    // left.
    fields.remove_prefix(std::min(eol + 2, fields.size()));
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = field.substr(0, colon);
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (IEquals(name, "Transfer-Encoding")) return std::nullopt;
    if (IEquals(name, "Content-Length")) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The whole value must be digits that fit; anything left over, even a trailing space, makes
      // the request unreadable here.
      if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
    }
  }
  return std::pair{end + 4, length};
}

void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

// Appends one JSON object per answer to the file named by E2E_ANSWERS, and does nothing when that
// is unset or empty. The variable is read once per process, so changing it later has no effect.
void RecordAnswer(std::string_view method, std::string_view target, const Response& r) {
  static const char* const file = std::getenv("E2E_ANSWERS");
  if (file == nullptr || *file == '\0') return;
  constexpr std::size_t kBodyCap = 64 * 1024;
  std::string line = "{\"method\":";
  AppendJSONString(line, method);
  line += ",\"target\":";
  AppendJSONString(line, target);
  line += fmt::format(",\"status\":{},\"content_type\":", r.status);
  AppendJSONString(line, r.Header("Content-Type").value_or(""));
  line += fmt::format(",\"cors\":{},\"headers\":[",
                      r.Header("Access-Control-Allow-Origin").has_value());
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    if (i != 0) line += ',';
    AppendJSONString(line, r.headers[i].first);
  }
  line += "],\"body\":";
  // A body over 64 KiB is written as null, not cut short, so it can be told apart from a complete
  // one.
  if (r.body.size() > kBodyCap) {
    line += "null";
  } else {
    AppendJSONString(line, r.body);
  }
  line += "}\n";
  // One write of O_APPEND per line, so the suites' processes never mix lines.
  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

// Splits raw into the requests it holds, so several pipelined in one Send are queued in order.
// Each must be complete, body included: a request spread over two Sends sets unrecorded_. Nothing
// clears that flag again, because after one unknown request later answers could be paired with the
// wrong one.
void Connection::NoteRequests(std::string_view raw) {
  while (!unrecorded_ && !raw.empty()) {
    std::string method, target;
    auto head = RequestHead(raw, method, target);
    if (!head || raw.size() < head->first + head->second) {
      unrecorded_ = true;
      break;
    }
    sent_.emplace_back(std::move(method), std::move(target));
    raw.remove_prefix(head->first + head->second);
  }
}

bool Connection::Send(std::string_view raw) {
  NoteRequests(raw);
  while (!raw.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would by
    // default end the test process. send may take only part of the data, hence the loop.
    ssize_t n = send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    raw.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes buffer_ hold at least n bytes, counting those already there. It may receive more, and the
// surplus stays for the next read. False means the deadline passed or the stream ended; eof_ tells
// which, and bytes that did arrive are kept.
bool Connection::Fill(size_t n, Clock::time_point deadline) {
  char buf[65536];
  while (buffer_.size() < n) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remainder is rounded down to whole milliseconds, so less than one counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A receive error such as a reset counts as the end of the stream, just like an orderly
      // close.
      eof_ = true;
      return buffer_.size() >= n;
    }
    buffer_.append(buf, static_cast<size_t>(got));
  }
  return true;
}

std::optional<std::string> Connection::ReadLine(Clock::time_point deadline) {
  for (;;) {
    auto pos = buffer_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 2);
      return line;
    }
    // Asks for one byte more than is buffered, which means waiting for any new data. On failure
    // the unfinished line stays in buffer_.
    if (!Fill(buffer_.size() + 1, deadline)) return std::nullopt;
  }
}

std::optional<Response> Connection::Read(std::chrono::milliseconds timeout, bool headRequest) {
  std::optional<Response> r = ReadOne(timeout, headRequest);
  // HTTP/1.1 answers come in request order, so the front of sent_ belongs to this answer. When no
  // answer came, the queue is left as it was.
  if (!r || unrecorded_ || sent_.empty()) {
    // An answer that cannot be paired with its request is not recorded.
    if (r) unrecorded_ = true;
    return r;
  }
  RecordAnswer(sent_.front().first, sent_.front().second, *r);
  sent_.pop_front();
  return r;
}

std::optional<Response> Connection::ReadOne(std::chrono::milliseconds timeout, bool headRequest) {
  // One deadline covers the status line, headers and body together, so a slowly trickling answer
  // cannot extend it.
  const auto deadline = Clock::now() + timeout;
  Response r;
  // Interim 1xx answers are skipped, as a client would.
  for (;;) {
    auto status = ReadLine(deadline);
    if (!status) return std::nullopt;
    std::istringstream ss(*status);
    ss >> r.version >> r.status;
    std::getline(ss, r.reason);
    if (!r.reason.empty() && r.reason[0] == ' ') r.reason.erase(0, 1);
    // Drops the headers of an interim answer so that they do not mix with those of the final one.
    r.headers.clear();
    for (;;) {
      auto line = ReadLine(deadline);
      if (!line) return std::nullopt;
      if (line->empty()) break;
      auto colon = line->find(':');
      // A line without a colon becomes a name with an empty value and is not rejected.
      std::string name = line->substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line->substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      r.headers.emplace_back(std::move(name), std::move(value));
    }
    // 101 is below 200 but final: after it the connection no longer carries ordinary HTTP answers.
    if (r.status >= 200 || r.status == 101) break;
  }
  // These answers have no body even when Content-Length is present. Waiting for one would run into
  // the deadline or swallow the start of the next answer.
  if (headRequest || r.status == 204 || r.status == 304) return r;
  if (auto te = r.Header("Transfer-Encoding"); te && IEquals(*te, "chunked")) {
    for (;;) {
      auto sizeLine = ReadLine(deadline);
      if (!sizeLine) return std::nullopt;
      // The size is hexadecimal, "1a" being 26. stoul stops at the first other character, so an
      // extension after a semicolon is ignored.
      size_t size = std::stoul(*sizeLine, nullptr, 16);
      if (size == 0) {
        while (true) {
          auto trailer = ReadLine(deadline);
          if (!trailer) return std::nullopt;
          if (trailer->empty()) break;
        }
        return r;
      }
      // The extra 2 are the line end after the data. For "5" followed by "hello", 7 bytes are
      // awaited, 5 go to the body and 7 leave the buffer.
      if (!Fill(size + 2, deadline)) return std::nullopt;
      r.body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
    }
  }
  if (auto cl = r.Header("Content-Length")) {
    size_t n = std::stoul(*cl);
    if (!Fill(n, deadline)) return std::nullopt;
    r.body = buffer_.substr(0, n);
    // Removes this body only; bytes of a following pipelined answer stay for the next Read.
    buffer_.erase(0, n);
    return r;
  }
  // No length: the body runs to the close.
  while (Fill(buffer_.size() + 1, deadline)) {
  }
  // The deadline ends the loop as well as the close does, so the body may be just what had arrived
  // by then.
  r.body = std::move(buffer_);
  buffer_.clear();
  return r;
}

// Waits for the peer to close and throws away whatever arrives meanwhile, answers not yet read
// included. False means the connection was still open at the deadline.
bool Connection::Closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!eof_) {
    buffer_.clear();
    if (!Fill(1, deadline) && !eof_) return false;
  }
  return true;
}

std::string Connection::ReadRaw(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Fill(buffer_.size() + 1, deadline)) {
  }
  // Returns what came before the close or the deadline without telling which ended it; follow with
  // Closed to find out.
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

std::optional<Response> Request(int port, std::string_view method, std::string_view target,
                                std::vector<std::pair<std::string, std::string>> headers,
                                std::string_view body) {
  // Each request has a connection of its own, closed on return. No answer at all, whether from a
  // refused connection or a timeout, comes back as nullopt.
  auto c = Connection::Open(port);
  if (!c) return std::nullopt;
  std::string raw;
  raw.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool hasHost = false;
  for (const auto& [k, v] : headers) {
    if (IEquals(k, "Host")) hasHost = true;
    raw.append(k).append(": ").append(v).append("\r\n");
  }
  if (!hasHost) raw.append("Host: localhost:" + std::to_string(port) + "\r\n");
  // POST and PUT send a length even for an empty body, so that "Content-Length: 0" states it
  // explicitly.
  if (!body.empty() || method == "POST" || method == "PUT")
    raw.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  raw.append("\r\n").append(body);
  if (!c->Send(raw)) return std::nullopt;
  // An answer to HEAD may carry the Content-Length of a body that never comes, so Read has to be
  // told.
  return c->Read(10s, method == "HEAD");
}

}  // namespace catalogue::e2e
