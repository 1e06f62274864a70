// Script: a Lua script run by its SHA1 (EVALSHA), sending its text (EVAL)
// only when the server does not have it cached yet (NOSCRIPT), which also
// caches it for the next call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/redis/command.h"
#include "pkg/redis/reply.h"

namespace catalogue::redis {

class Script {
 public:
  explicit Script(std::string source);

  const std::string& Source() const { return source_; }
  const std::string& Sha1() const { return sha1_; }  // 40 lower-case hex digits

  // Runs the script with keys and args on target (a Client or a Pool). keys and
  // args must stay valid until the call completes.
  template <class Target>
  boost::asio::awaitable<errors::Result<Reply>> Run(Target& target,
                                                    std::span<const std::string_view> keys,
                                                    std::span<const std::string_view> args) const;
  // The same with `args` arguments that writeArgs(CommandWriter&) writes
  // straight into the command (once per command sent: a second time when
  // the text has to be sent). What it reads must stay valid until the call
  // completes.
  template <class Target, class WriteArgs>
  boost::asio::awaitable<errors::Result<Reply>> RunWritten(Target& target,
                                                           std::span<const std::string_view> keys,
                                                           std::size_t args,
                                                           WriteArgs writeArgs) const;
  // The same with the command after (in wire form) sent right behind the
  // script on the same connection, as a WAIT that must follow a write: the
  // two replies, the script's first.
  template <class Target>
  boost::asio::awaitable<errors::Result<std::vector<Reply>>> RunFollowedBy(
      Target& target, std::span<const std::string_view> keys,
      std::span<const std::string_view> args, const std::string& after) const;
  // RunWritten with the command after sent right behind it, as
  // RunFollowedBy.
  template <class Target, class WriteArgs>
  boost::asio::awaitable<errors::Result<std::vector<Reply>>> RunWrittenFollowedBy(
      Target& target, std::span<const std::string_view> keys, std::size_t args, WriteArgs writeArgs,
      const std::string& after) const;

 private:
  // The head of a command of the script: the verb, the SHA1 or the text,
  // the count of keys and the keys, in a writer for `args` more arguments.
  CommandWriter Head(std::string_view verb, std::span<const std::string_view> keys,
                     std::size_t args, std::size_t bytes) const;

  static std::vector<std::string_view> command(std::string_view verb, std::string_view body,
                                               const std::string& keyCount,
                                               std::span<const std::string_view> keys,
                                               std::span<const std::string_view> args);

  std::string source_;
  std::string sha1_;
};

template <class Target, class WriteArgs>
boost::asio::awaitable<errors::Result<Reply>> Script::RunWritten(
    Target& target, std::span<const std::string_view> keys, std::size_t args,
    WriteArgs writeArgs) const {
  auto command = [&](std::string_view verb) {
    CommandWriter writer = Head(verb, keys, args, 0);
    writeArgs(writer);
    return std::move(writer).Take();
  };
  // The calls are made outside the co_await expressions: g++ 12 mishandles
  // temporaries with destructors there.
  auto evalsha = target.ExecFormatted(command("EVALSHA"));
  auto reply = co_await std::move(evalsha);
  if (reply && IsNoScript(*reply)) {
    auto eval = target.ExecFormatted(command("EVAL"));
    reply = co_await std::move(eval);
  }
  co_return reply;
}

// Whether reply is the server's answer to EVALSHA of a script it does not have.
bool IsNoScript(const Reply& reply);

template <class Target>
boost::asio::awaitable<errors::Result<Reply>> Script::Run(
    Target& target, std::span<const std::string_view> keys,
    std::span<const std::string_view> args) const {
  const std::string keyCount = std::to_string(keys.size());
  // The calls are made outside the co_await expressions: g++ 12 mishandles
  // temporaries with destructors there.
  auto evalsha = target.Exec(command("EVALSHA", sha1_, keyCount, keys, args));
  auto reply = co_await std::move(evalsha);
  if (reply && IsNoScript(*reply)) {
    auto eval = target.Exec(command("EVAL", source_, keyCount, keys, args));
    reply = co_await std::move(eval);
  }
  co_return reply;
}

template <class Target>
boost::asio::awaitable<errors::Result<std::vector<Reply>>> Script::RunFollowedBy(
    Target& target, std::span<const std::string_view> keys, std::span<const std::string_view> args,
    const std::string& after) const {
  const std::string keyCount = std::to_string(keys.size());
  std::vector<std::string> pair{FormatCommand(command("EVALSHA", sha1_, keyCount, keys, args)),
                                after};
  auto evalsha = target.ExecAll(std::move(pair));
  auto replies = co_await std::move(evalsha);
  if (replies && IsNoScript(replies->front())) {
    std::vector<std::string> again{FormatCommand(command("EVAL", source_, keyCount, keys, args)),
                                   after};
    auto eval = target.ExecAll(std::move(again));
    replies = co_await std::move(eval);
  }
  co_return replies;
}

template <class Target, class WriteArgs>
boost::asio::awaitable<errors::Result<std::vector<Reply>>> Script::RunWrittenFollowedBy(
    Target& target, std::span<const std::string_view> keys, std::size_t args, WriteArgs writeArgs,
    const std::string& after) const {
  auto command = [&](std::string_view verb) {
    CommandWriter writer = Head(verb, keys, args, 0);
    writeArgs(writer);
    return std::move(writer).Take();
  };
  std::vector<std::string> pair{command("EVALSHA"), after};
  auto evalsha = target.ExecAll(std::move(pair));
  auto replies = co_await std::move(evalsha);
  if (replies && IsNoScript(replies->front())) {
    std::vector<std::string> again{command("EVAL"), after};
    auto eval = target.ExecAll(std::move(again));
    replies = co_await std::move(eval);
  }
  co_return replies;
}

}  // namespace catalogue::redis
