// ExecForms: the argument forms of Exec that the callers of Redis (Client,
// Pool) share. Each writes its arguments in wire form (FormatCommand) and
// hands them to Derived::ExecFormatted, whose contract holds for them too:
// where it may be called from, and what it guarantees.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <initializer_list>
#include <span>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/redis/command.h"
#include "pkg/redis/reply.h"

namespace catalogue::redis {

template <class Derived>
class ExecForms {
 public:
  // Sends one command (its name, then its arguments) and waits for its reply.
  // The arguments are copied before Exec returns.
  boost::asio::awaitable<errors::Result<Reply>> Exec(std::span<const std::string_view> args) {
    return static_cast<Derived&>(*this).ExecFormatted(FormatCommand(args));
  }
  boost::asio::awaitable<errors::Result<Reply>> Exec(std::initializer_list<std::string_view> args) {
    return static_cast<Derived&>(*this).ExecFormatted(FormatCommand(args));
  }
  // Exec("SET", key, value): the arguments listed. Inside a co_await
  // expression this is the form to use: g++ 12 miscompiles a braced list there.
  template <class... Args>
  requires(std::convertible_to<const Args&, std::string_view>&&...)
      boost::asio::awaitable<errors::Result<Reply>> Exec(const Args&... args) {
    const std::array<std::string_view, sizeof...(Args)> list{std::string_view(args)...};
    return static_cast<Derived&>(*this).ExecFormatted(FormatCommand(list));
  }

 protected:
  ExecForms() = default;
};

}  // namespace catalogue::redis
