/*
 * Builds the RESP bytes of a command, either in one call through hiredis or argument by argument
 * into a single buffer. The writer counts down the arguments still owed, so Take succeeds only
 * once that count is zero.
 */
#include "pkg/redis/command.h"

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/check/check.h"

namespace catalogue::redis {

std::string FormatCommand(std::span<const std::string_view> args) {
  CHECK(!args.empty(), "a command needs a name");
  std::vector<const char*> pointers;
  std::vector<size_t> lengths;
  pointers.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view arg : args) {
    // Lengths travel beside the pointers because a view need not end in a zero byte and may
    // contain some.
    pointers.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()),
                                            pointers.data(), lengths.data());
  CHECK(length >= 0 && formatted != nullptr, "hiredis could not format a command");
  // hiredis allocated the buffer, so its own free function must release it, even if copying into
  // the string throws.
  std::unique_ptr<char, decltype(&redisFreeCommand)> owned(formatted, redisFreeCommand);
  return std::string(formatted, static_cast<std::size_t>(length));
}

CommandWriter::CommandWriter(std::size_t args, std::size_t bytes) : left_(args) {
  CHECK(args != 0, "a command needs a name");
  // Framing costs five bytes plus the size's digits: "GET" becomes $3\r\nGET\r\n, 9 bytes for 3.
  out_.reserve(16 + bytes + 16 * args);
  out_ += '*';
  out_ += std::to_string(args);
  out_ += "\r\n";
}

void CommandWriter::Begin(std::size_t size) {
  CHECK(left_ != 0, "more command arguments than announced");
  --left_;
  out_ += '$';
  out_ += std::to_string(size);
  out_ += "\r\n";
}

void CommandWriter::Add(std::string_view arg) {
  Begin(arg.size());
  out_ += arg;
  out_ += "\r\n";
}

// Moves the buffer out, which leaves the writer spent.
std::string CommandWriter::Take() && {
  CHECK(left_ == 0, "fewer command arguments than announced");
  return std::move(out_);
}

std::string FormatCommand(std::initializer_list<std::string_view> args) {
  return FormatCommand(std::span<const std::string_view>(args.begin(), args.size()));
}

}  // namespace catalogue::redis
