// Error values shared by every package.
//
// An Error is an immutable message held by shared reference. Copies of one
// Error compare equal; two Errors made separately never do, even with the same
// text. Fixed error values are therefore made once and callers compare what
// they get back with them, while wrapping or composing makes a new value.
// Wrap makes a new Error that remembers the one it came from, so a caller can
// still ask with Is whether a fixed value lies underneath.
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
      : data_(std::make_shared<const Data>(Data{std::move(message), nullptr})) {}

  const std::string& Message() const { return data_->message; }

  // Identity, not text: only copies of one value are equal.
  friend bool operator==(const Error& a, const Error& b) { return a.data_ == b.data_; }

  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Message(); }

 private:
  struct Data {
    std::string message;
    std::shared_ptr<const Data> cause;  // what Wrap was given, or none
  };

  friend Error Wrap(const Error& cause, std::string message);
  friend bool Is(const Error& err, const Error& target);

  explicit Error(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

  std::shared_ptr<const Data> data_;
};

// A new Error with its own message that remembers cause.
inline Error Wrap(const Error& cause, std::string message) {
  return Error(std::make_shared<const Error::Data>(Error::Data{std::move(message), cause.data_}));
}

// Whether err is target or was wrapped, at any depth, around target.
inline bool Is(const Error& err, const Error& target) {
  for (const Error::Data* d = err.data_.get(); d != nullptr; d = d->cause.get()) {
    if (d == target.data_.get()) return true;
  }
  return false;
}

// A result or the error that prevented it.
template <class T>
using Result = std::expected<T, Error>;

// Success, or the error that happened.
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace errors
