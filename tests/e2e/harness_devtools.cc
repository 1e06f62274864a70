/*
 * Drives a headless Chromium over a pair of pipes with the DevTools protocol, so that a test can
 * load pages, run scripts, send input and take screenshots. Start launches the browser, has it
 * create a page and attaches a session to it. The operations on the page then go through Call,
 * which numbers a command, writes it with Send and takes messages from Receive until the answer
 * with that number comes. Only one command is awaited at a time, and other messages are dropped on
 * the way. When Call fails it returns nothing and leaves the reason in last_error_.
 */
#include "tests/e2e/harness_devtools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace catalogue::e2e {

namespace json = boost::json;

namespace {

// The DevTools key description of the keys the tests press.
struct Key {
  std::string_view name;
  std::string_view code;
  int key_code;
  // What the key enters; empty for a key that enters no character, which Press sends as a
  // rawKeyDown.
  std::string_view text;
};

// Press knows only the names listed here and fails for others.
constexpr Key kKeys[] = {
    {"Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", 9, ""},
    {"Escape", "Escape", 27, ""},
    {"Backspace", "Backspace", 8, ""},
};

// A JavaScript string literal holding text.
std::string Quoted(const std::string& text) { return json::serialize(json::value(text)); }

}  // namespace

std::unique_ptr<DevToolsBrowser> DevToolsBrowser::Start(const std::string& path, int width,
                                                        int height) {
  // Owned from here on, so every early return runs the destructor, which ends a browser already
  // started and removes the profile.
  std::unique_ptr<DevToolsBrowser> b(new DevToolsBrowser());
  b->profile_ = std::filesystem::temp_directory_path() /
                fmt::format("devtools-test-{}-{}", getpid(), std::rand());
  std::filesystem::create_directories(b->profile_);
  int commands[2], answers[2];
  // Close-on-exec keeps the test's own pipe ends out of the browser. Holding a copy of the write
  // end of commands, it would never see its input end.
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return nullptr;
  }
  const std::string profileFlag = "--user-data-dir=" + b->profile_;
  const std::string sizeFlag = fmt::format("--window-size={},{}", width, height);
  std::vector<std::string> args = {
      path, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      // Without these the browser reaches out to the internet at start.
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--remote-debugging-pipe", "--hide-scrollbars", profileFlag, sizeFlag};
  // As root the browser only starts without its sandbox.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  // The pointers lead into the strings of args, which must not change from here to execv. Building
  // the list before fork leaves the child nothing to allocate.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The browser reads commands on 3 and writes on 4; dup2 clears close-on-exec.
    const int in = fcntl(commands[0], F_DUPFD, 10);
    const int out = fcntl(answers[1], F_DUPFD, 10);
    // The copies at 10 or above come first because pipe2 may have handed out 3 or 4 itself: with
    // answers[1] on 3, dup2(in, 3) would close it before it was copied to 4.
    if (in < 0 || out < 0 || dup2(in, 3) < 0 || dup2(out, 4) < 0) _exit(127);
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the buffered output that
    // the child inherited from the test process.
    _exit(127);
  }
  // The parent drops the child's ends; with answers[1] still open here, read in Receive would
  // never report the end after the browser is gone.
  close(commands[0]);
  close(answers[1]);
  b->to_browser_ = commands[1];
  b->from_browser_ = answers[0];
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return nullptr;
  }
  b->pid_ = pid;
  auto target =
      b->Call("Target.createTarget", {{"url", "about:blank"}}, true, std::chrono::seconds(30));
  if (!target) {
    ADD_FAILURE() << "the browser made no page: " << b->LastError();
    return nullptr;
  }
  auto attached = b->Call("Target.attachToTarget",
                          {{"targetId", target->at("targetId")}, {"flatten", true}}, true);
  if (!attached) {
    ADD_FAILURE() << "no session with the page: " << b->LastError();
    return nullptr;
  }
  // From now on Call adds this id to each command not meant for the browser itself, which directs
  // it to the page.
  b->session_ = std::string(attached->at("sessionId").as_string());
  if (!b->Call("Page.enable") ||
      !b->Call(
          "Emulation.setDeviceMetricsOverride",
          {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}})) {
    ADD_FAILURE() << "the page did not answer: " << b->LastError();
    return nullptr;
  }
  return b;
}

DevToolsBrowser::~DevToolsBrowser() {
  if (pid_ > 0) {
    (void)Send({{"id", next_id_++}, {"method", "Browser.close"}});
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // waitpid gives 0 while the browser still runs. It is asked every 20 ms for about 5 seconds,
    // then the process is killed and reaped, so no zombie stays behind.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (to_browser_ >= 0) close(to_browser_);
  if (from_browser_ >= 0) close(from_browser_);
  // The profile goes only after the browser has ended, since a running one still writes there. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(profile_, ignored);
}

bool DevToolsBrowser::Send(const json::object& message) {
  std::string text = json::serialize(message);
  // A zero byte ends each message on the pipe. It cannot occur inside the text, because JSON
  // escapes control characters.
  text.push_back('\0');
  std::string_view rest = text;
  while (!rest.empty()) {
    // A pipe may take only part of a long message: if 65,536 of 100,000 bytes are written, the
    // loop goes on with the remaining 34,464.
    const ssize_t n = write(to_browser_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<json::value> DevToolsBrowser::Receive(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // One read can bring several messages or a piece of one, so buffer_ keeps the remainder
    // between calls. Complete messages already in it are returned even past the deadline, and one
    // that does not parse is skipped.
    if (const std::size_t end = buffer_.find('\0'); end != std::string::npos) {
      std::error_code ec;
      json::value message = json::parse(std::string_view(buffer_).substr(0, end), ec);
      buffer_.erase(0, end + 1);
      if (!ec) return message;
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as expired.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{.fd = from_browser_, .events = POLLIN, .revents = 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = read(from_browser_, chunk, sizeof chunk);
    // The end of the pipe gives the same empty result as a timeout, so Call reports "no answer"
    // for both.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<json::value> DevToolsBrowser::Call(std::string_view method, json::object params,
                                                 bool toBrowser,
                                                 std::chrono::milliseconds timeout) {
  const std::int64_t id = next_id_++;
  json::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!toBrowser && !session_.empty()) message["sessionId"] = session_;
  if (!Send(message)) {
    last_error_ = fmt::format("{}: the browser went away", method);
    return std::nullopt;
  }
  // One deadline covers all messages read below, so a stream of events cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<json::value> got = Receive(deadline);
    if (!got) {
      last_error_ = fmt::format("{}: no answer", method);
      return std::nullopt;
    }
    // Events carry no id; they are not needed here.
    const json::object* o = got->if_object();
    if (o == nullptr) continue;
    const json::value* answered = o->if_contains("id");
    // This also drops late answers: if call 7 timed out, call 8 may meet the answer to 7 first and
    // must not take it for its own.
    if (answered == nullptr || !answered->is_int64() || answered->as_int64() != id) continue;
    if (const json::value* error = o->if_contains("error")) {
      last_error_ = fmt::format("{}: {}", method, json::serialize(*error));
      return std::nullopt;
    }
    const json::value* result = o->if_contains("result");
    // A success without a result becomes an empty object, so that an empty optional always means
    // failure.
    return result != nullptr ? *result : json::value(json::object{});
  }
}

bool DevToolsBrowser::Open(const std::string& url) {
  if (!Call("Page.navigate", {{"url", url}})) return false;
  // The answer to Page.navigate does not mean that the page has loaded, hence the wait.
  return WaitFor("document.readyState === 'complete'");
}

std::optional<json::value> DevToolsBrowser::Evaluate(const std::string& expression) {
  // returnByValue asks for the value as JSON instead of a handle to an object; awaitPromise makes
  // the answer wait until a returned promise settles.
  auto r = Call("Runtime.evaluate",
                {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!r) return std::nullopt;
  // A script that throws still gets a regular answer, so the exception has to be looked for in it.
  if (r->as_object().contains("exceptionDetails")) {
    last_error_ = "threw: " + json::serialize(r->at("exceptionDetails"));
    return std::nullopt;
  }
  // An undefined result has no value member; it is returned as null, distinct from the empty
  // optional of a failure.
  const json::value* value = r->at("result").as_object().if_contains("value");
  return value != nullptr ? *value : json::value(nullptr);
}

bool DevToolsBrowser::WaitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Boolean() lets any truthy result count, such as an element found by querySelector. A failed
    // evaluation counts as not yet true and is tried again.
    std::optional<json::value> v = Evaluate("Boolean(" + expression + ")");
    if (v && v->is_bool() && v->as_bool()) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      last_error_ = "still false: " + expression;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

bool DevToolsBrowser::Click(const std::string& selector) {
  // Scrolls the element into view first, then takes its centre relative to the viewport, as the
  // mouse events need it. With left 100 and width 50, x is 125.
  std::optional<json::value> box = Evaluate(
      fmt::format("(() => {{ const e = document.querySelector({}); if (!e) return null;"
                  " e.scrollIntoView({{block: 'center'}}); const r = e.getBoundingClientRect();"
                  " return [r.left + r.width / 2, r.top + r.height / 2]; }})()",
                  Quoted(selector)));
  // The script returns null when nothing matches the selector, which is no array.
  if (!box || !box->is_array()) {
    last_error_ = "nothing to click: " + selector;
    return false;
  }
  const double x = box->as_array().at(0).to_number<double>();
  const double y = box->as_array().at(1).to_number<double>();
  // The events act at a point, not on the element: whatever lies on top there receives the click.
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    json::object event{{"type", type}, {"x", x}, {"y", y}};
    if (std::string_view(type) != "mouseMoved") {
      event["button"] = "left";
      event["clickCount"] = 1;
    }
    if (!Call("Input.dispatchMouseEvent", std::move(event))) return false;
  }
  return true;
}

bool DevToolsBrowser::Focus(const std::string& selector) {
  // focus() has no effect on an element that cannot take it, so the script checks which element is
  // active afterwards.
  std::optional<json::value> v = Evaluate(
      fmt::format("(() => {{ const e = document.querySelector({}); if (!e) return false; e.focus();"
                  " return document.activeElement === e; }})()",
                  Quoted(selector)));
  if (!v || !v->is_bool() || !v->as_bool()) {
    last_error_ = "cannot focus: " + selector;
    return false;
  }
  return true;
}

bool DevToolsBrowser::Type(const std::string& text) {
  // The text goes to whatever has the focus, so Focus or Click comes before it.
  return Call("Input.insertText", {{"text", text}}).has_value();
}

bool DevToolsBrowser::Press(const std::string& key) {
  for (const Key& k : kKeys) {
    if (k.name != key) continue;
    // A keyDown with text also enters that text, as Enter does with "\r"; a rawKeyDown only
    // reports the key.
    json::object down{{"type", k.text.empty() ? "rawKeyDown" : "keyDown"},
                      {"key", k.name},
                      {"code", k.code},
                      {"windowsVirtualKeyCode", k.key_code}};
    if (!k.text.empty()) down["text"] = k.text;
    if (!Call("Input.dispatchKeyEvent", std::move(down))) return false;
    return Call("Input.dispatchKeyEvent", {{"type", "keyUp"},
                                           {"key", k.name},
                                           {"code", k.code},
                                           {"windowsVirtualKeyCode", k.key_code}})
        .has_value();
  }
  last_error_ = "no such key: " + key;
  return false;
}

bool DevToolsBrowser::Screenshot(const std::string& path) {
  auto shot = Call("Page.captureScreenshot", {{"format", "png"}});
  if (!shot) return false;
  std::optional<std::string> png = DecodeBase64(shot->at("data").as_string());
  if (!png) {
    last_error_ = "the screenshot is not base64";
    return false;
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(png->data(), static_cast<std::streamsize>(png->size()));
  return out.good();
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Only padded base64 without line breaks passes. Empty text decodes to an empty string, not to a
  // failure.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<std::size_t>(j)];
      // Padding may stand only in the last two places of the last group, so "TQ==" passes and
      // "T===" does not.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Nothing but more padding may follow a '=': "TQ=A" is refused here.
      if (pad != 0) return std::nullopt;
      v[j] = value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four values of 6 bits make 24 bits, that is three bytes, less one for each '='. "TWE=" gives
    // 19, 22, 4 and 0, together 0x4D6100; with pad 1 the bytes 0x4D and 0x61 go out, "Ma".
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) |
                          (static_cast<unsigned>(v[1]) << 12) | (static_cast<unsigned>(v[2]) << 6) |
                          static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

}  // namespace catalogue::e2e
