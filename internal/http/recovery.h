// The recovery stage: an exception out of the later stages, the router or a
// handler becomes status 500 and a failure report on standard error, and the
// connection goes on serving.
#pragma once

#include <boost/stacktrace/stacktrace.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "internal/http/message.h"
#include "pkg/logging/logging.h"

namespace catalogue::http {

// The failure report: a line feed, " panic: " and the description, a line
// feed, a line holding one space, then the stack from the innermost frame
// outward, one line per function and one indented line per source location,
// the innermost pair marked " -> ". With colour, the label, the description
// and the stack lines carry ANSI colours.
std::string FailureReport(std::string_view description, const boost::stacktrace::stacktrace& stack,
                          bool colour);

// Catches every exception out of the awaited next and answers status 500
// with no body, on which a fixed-header stage outside this one puts its
// headers. The failure report goes through logger, in one write: at level
// error, so not at all when the logger's threshold is below error, and
// bounded per site by the logger's throttle (Logger::Admit): beyond a burst
// of reports from one site a line "<N> more failure reports like the last
// one suppressed" stands for those left out. A site is the description (runs
// of digits counting as one) together with the place the failure was raised:
// the innermost four frames of a stacktrace::TracedError's stack; for any
// other exception the description alone. A TracedError is reported with the
// stack it carries, any other exception with the stack of the catch site.
Stage RecoveryStage(std::shared_ptr<logging::Logger> logger, bool colour);

}  // namespace catalogue::http
