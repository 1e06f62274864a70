// The recovery stage: an exception out of the later stages, the router or a
// handler becomes status 500 and a failure report on standard error, and the
// connection goes on serving.
#pragma once

#include <boost/stacktrace/stacktrace.hpp>

#include <string>
#include <string_view>

#include "internal/http/message.h"

namespace http {

// The failure report: a line feed, " panic: " and the description, a line
// feed, a line holding one space, then the stack from the innermost frame
// outward, one line per function and one indented line per source location,
// the innermost pair marked " -> ". With colour, the label, the description
// and the stack lines carry ANSI colours.
std::string FailureReport(std::string_view description, const boost::stacktrace::stacktrace& stack,
                          bool colour);

// Catches every exception out of the awaited next: writes FailureReport to fd
// in one write (for produce::PriceError with the stack captured where it was
// thrown, otherwise the stack of the catch site) and answers status 500 with
// no body, on which a fixed-header stage outside this one puts its headers.
Stage RecoveryStage(int fd, bool colour);

}  // namespace http
