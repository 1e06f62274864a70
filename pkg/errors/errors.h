// Error values shared by every package.
//
// An Error is an immutable message held by shared reference. Copies of one
// Error compare equal; two Errors made separately never do, even with the same
// text. Fixed error values are therefore made once and callers compare what
// they get back with them, while wrapping or composing makes a new value.
#pragma once

#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace errors {

class Error {
 public:
  explicit Error(std::string message)
      : message_(std::make_shared<const std::string>(std::move(message))) {}

  const std::string& Message() const { return *message_; }

  // Identity, not text: only copies of one value are equal.
  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Message(); }

 private:
  std::shared_ptr<const std::string> message_;
};

// A result or the error that prevented it.
template <class T>
using Result = std::expected<T, Error>;

// Success, or the error that happened.
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace errors
