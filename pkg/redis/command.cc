#include "pkg/redis/command.h"

#include <hiredis/hiredis.h>

#include <memory>
#include <vector>

#include "pkg/check/check.h"

namespace redis {

std::string FormatCommand(std::span<const std::string_view> args) {
  CHECK(!args.empty(), "a command needs a name");
  std::vector<const char*> pointers;
  std::vector<size_t> lengths;
  pointers.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view arg : args) {
    pointers.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()),
                                            pointers.data(), lengths.data());
  CHECK(length >= 0 && formatted != nullptr, "hiredis could not format a command");
  std::unique_ptr<char, decltype(&redisFreeCommand)> owned(formatted, redisFreeCommand);
  return std::string(formatted, static_cast<std::size_t>(length));
}

std::string FormatCommand(std::initializer_list<std::string_view> args) {
  return FormatCommand(std::span<const std::string_view>(args.begin(), args.size()));
}

}  // namespace redis
