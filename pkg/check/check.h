// CHECK: the one way programming errors are reported. A failed check writes
// "check failed: <condition> at <file>:<line>" and an optional message to
// standard error in one write, then aborts. Checks stay on in every build:
// they guard invariants whose breach would otherwise corrupt data.
//
//   CHECK(node != nullptr);
//   CHECK(pattern.starts_with('/'), "route pattern must begin with /");
#pragma once

#include <source_location>
#include <string_view>

namespace catalogue::check {

// Reports the failed condition and aborts. Never returns.
[[noreturn]] void Fail(std::string_view condition, std::string_view message,
                       std::source_location where = std::source_location::current());

}  // namespace catalogue::check

#define CHECK(condition, ...)                                              \
  do {                                                                     \
    if (!(condition)) [[unlikely]] {                                       \
      ::catalogue::check::Fail(#condition, std::string_view{__VA_ARGS__}); \
    }                                                                      \
  } while (false)
