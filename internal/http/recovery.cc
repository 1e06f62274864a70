#include "internal/http/recovery.h"

#include <unistd.h>

#include <exception>
#include <utility>
#include <vector>

#include "internal/http/request_log.h"
#include "internal/produce/models.h"
#include "pkg/logging/logging.h"
#include "pkg/stacktrace/symbolizer.h"

namespace http {
namespace {

void AppendFrame(std::string& out, const stacktrace::Frame& frame, bool innermost, bool colour) {
  std::string_view mark = innermost ? " -> " : "    ";
  out += mark;
  AppendColoured(out, innermost ? "31;1" : "34;1", stacktrace::DisplayName(frame), colour);
  out += '\n';
  if (frame.file.empty()) return;
  out += mark;
  out += "  ";
  AppendColoured(out, innermost ? "31" : "32", frame.file + ":" + std::to_string(frame.line),
                 colour);
  out += '\n';
}

// The description and stack of the exception being handled.
std::string DescribeCurrent(boost::stacktrace::stacktrace& stack) {
  try {
    throw;
  } catch (const produce::PriceError& e) {
    stack = e.Stack();
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string FailureReport(std::string_view description, const boost::stacktrace::stacktrace& stack,
                          bool colour) {
  // One cache for every thread's reports, as they meet the same throw sites;
  // its bound holds the service's throw sites and the calls above them.
  constexpr std::size_t kCachedFrames = 1024;
  static stacktrace::Symbolizer symbolizer(kCachedFrames);
  std::string out = "\n";
  AppendColoured(out, "31;1", " panic: ", colour);
  AppendColoured(out, "35;1", description, colour);
  out += "\n \n";
  std::vector<const void*> addresses;
  addresses.reserve(stack.size());
  for (const boost::stacktrace::frame& frame : stack) addresses.push_back(frame.address());
  bool innermost = true;
  for (const stacktrace::Frame& frame : symbolizer.Resolve(addresses)) {
    AppendFrame(out, frame, innermost, colour);
    innermost = false;
  }
  return out;
}

Stage RecoveryStage(int fd, bool colour) {
  return [fd, colour](Handler next) -> Handler {
    return [fd, colour, next = std::move(next)](Request& r) -> boost::asio::awaitable<Response> {
      try {
        co_return co_await next(r);
      } catch (...) {
        boost::stacktrace::stacktrace stack;
        std::string description = DescribeCurrent(stack);
        (void)logging::WriteAll(fd, FailureReport(description, stack, colour));
      }
      // No body; a fixed-header stage outside puts its headers on it.
      Response failed;
      failed.status = 500;
      co_return failed;
    };
  };
}

}  // namespace http
