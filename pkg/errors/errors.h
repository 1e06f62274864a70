// Error values shared by every package.
//
// An Error is an immutable message and a code, held by shared reference. The
// message is for people (logs); the code is for programs, which ask what an
// error is with the classifiers (IsNotFound(err) and the others), as Abseil's
// status does. Copies of one Error compare equal; two Errors made separately
// never do, even with the same text and code. Fixed error values are
// therefore made once and callers compare what they get back with them, while
// wrapping or composing makes a new value. Wrap makes a new Error that keeps
// the code of the one it came from and remembers it, so a caller can still
// ask with Is whether a fixed value lies underneath.
//
// Thread safety: an Error is immutable; copies may be used on any threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

namespace catalogue::errors {

// What kind of failure an error is, for a caller that must act on it (the
// HTTP layer turns codes into statuses). An error made without a code is
// kInternal.
enum class ErrorCode : std::uint8_t {
  kInternal,            // a fault of the system itself; nothing the caller can fix
  kNotFound,            // what was asked for does not exist
  kAlreadyExists,       // what was to be made exists already
  kUnavailable,         // a dependency cannot be reached now; the same call may succeed later
  kInvalidArgument,     // the caller's input cannot be used, whatever the state
  kFailedPrecondition,  // the state is not the one the operation requires
  kUnauthenticated,     // the caller did not prove who it is
};

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kInternal)
      : data_(std::make_shared<const Data>(Data{std::move(message), code, nullptr})) {}

  const std::string& Message() const { return data_->message; }
  ErrorCode Code() const { return data_->code; }

  // Identity, not text: only copies of one value are equal.
  friend bool operator==(const Error& a, const Error& b) { return a.data_ == b.data_; }

  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Message(); }

 private:
  struct Data {
    std::string message;
    ErrorCode code;
    std::shared_ptr<const Data> cause;  // what Wrap was given, or none
  };

  friend Error Wrap(const Error& cause, std::string message, ErrorCode code);
  friend bool Is(const Error& err, const Error& target);

  explicit Error(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

  std::shared_ptr<const Data> data_;
};

// A new Error with its own message and the given code that remembers cause:
// for a layer that knows better what the failure means to its caller.
inline Error Wrap(const Error& cause, std::string message, ErrorCode code) {
  return Error(
      std::make_shared<const Error::Data>(Error::Data{std::move(message), code, cause.data_}));
}

// A new Error with its own message and cause's code that remembers cause.
inline Error Wrap(const Error& cause, std::string message) {
  return Wrap(cause, std::move(message), cause.Code());
}

// Whether err is target or was wrapped, at any depth, around target.
inline bool Is(const Error& err, const Error& target) {
  for (const Error::Data* d = err.data_.get(); d != nullptr; d = d->cause.get()) {
    if (d == target.data_.get()) return true;
  }
  return false;
}

// The classifiers: whether err has the code (wrapped errors have their
// cause's unless a Wrap gave another).
inline bool IsInternal(const Error& err) { return err.Code() == ErrorCode::kInternal; }
inline bool IsNotFound(const Error& err) { return err.Code() == ErrorCode::kNotFound; }
inline bool IsAlreadyExists(const Error& err) { return err.Code() == ErrorCode::kAlreadyExists; }
inline bool IsUnavailable(const Error& err) { return err.Code() == ErrorCode::kUnavailable; }
inline bool IsInvalidArgument(const Error& err) {
  return err.Code() == ErrorCode::kInvalidArgument;
}
inline bool IsFailedPrecondition(const Error& err) {
  return err.Code() == ErrorCode::kFailedPrecondition;
}
inline bool IsUnauthenticated(const Error& err) {
  return err.Code() == ErrorCode::kUnauthenticated;
}

// A result or the error that prevented it.
template <class T>
using Result = std::expected<T, Error>;

// Success, or the error that happened.
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace catalogue::errors
