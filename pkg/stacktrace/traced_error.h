// TracedError: an exception that carries the stack where it was raised, so
// that whoever reports it (the HTTP recovery stage) can show the throw site
// rather than the catch site. Derive the failures that unwind by design from
// it; any other exception is reported with the stack of its catch site.
#pragma once

#include <boost/stacktrace/stacktrace.hpp>

#include <exception>

namespace catalogue::stacktrace {

class TracedError : public std::exception {
 public:
  // Captures the stack of the caller. REQUIRES: description has static
  // storage (a literal): it is kept by pointer, so raising costs no
  // allocation beyond the stack's.
  explicit TracedError(const char* description)
      : description_(description), stack_(boost::stacktrace::stacktrace()) {}

  const char* what() const noexcept override { return description_; }
  const boost::stacktrace::stacktrace& Stack() const { return stack_; }

 private:
  const char* description_;
  boost::stacktrace::stacktrace stack_;
};

}  // namespace catalogue::stacktrace
