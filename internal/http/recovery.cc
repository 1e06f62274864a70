#include "internal/http/recovery.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "internal/http/request_log.h"
#include "pkg/logging/logging.h"
#include "pkg/stacktrace/symbolizer.h"
#include "pkg/stacktrace/traced_error.h"

namespace catalogue::http {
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

// The exception being handled: its description, and the stack it carries
// when it is a TracedError.
struct Failure {
  std::string description;
  const boost::stacktrace::stacktrace* stack = nullptr;  // in the exception, alive while caught
};

Failure DescribeCurrent() {
  try {
    throw;
  } catch (const stacktrace::TracedError& e) {
    return {e.what(), &e.Stack()};
  } catch (const std::exception& e) {
    return {e.what(), nullptr};
  } catch (...) {
    return {"unknown exception", nullptr};
  }
}

// The failure's site for the throttle: its description and, when known,
// where it was raised: the innermost frames of its stack (several, since in
// an unoptimised build the innermost is the exception's constructor).
std::uint64_t Site(const Failure& f) {
  constexpr std::size_t kSiteFrames = 4;
  std::uint64_t where = 0;
  if (f.stack != nullptr) {
    const std::size_t n = std::min(f.stack->size(), kSiteFrames);
    for (std::size_t i = 0; i < n; ++i) {
      where = where * 1099511628211ull ^ reinterpret_cast<std::uintptr_t>((*f.stack)[i].address());
    }
  }
  return logging::CauseKey(f.description, where);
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

Stage RecoveryStage(std::shared_ptr<logging::Logger> logger, bool colour) {
  // A filter: one coroutine frame fewer per request than a stage of its own,
  // and the answer moved twice fewer.
  return Filter{.before = nullptr,
                .after = nullptr,
                .recover = [logger = std::move(logger), colour](Request&) {
                  const Failure f = DescribeCurrent();
                  if (logger->Admit(logging::Level::Error, Site(f), "failure reports")) {
                    // The catch site's stack only when the report is written.
                    logger->WriteText(f.stack != nullptr
                                          ? FailureReport(f.description, *f.stack, colour)
                                          : FailureReport(f.description,
                                                          boost::stacktrace::stacktrace(), colour));
                  }
                  // No body; a fixed-header stage outside puts its headers on it.
                  Response failed;
                  failed.status = 500;
                  return failed;
                }};
}

}  // namespace catalogue::http
