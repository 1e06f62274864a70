// The wire form of a command, made by hiredis's command formatter.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "pkg/check/check.h"

namespace catalogue::redis {

// The wire form of a command written in place: the count of arguments
// first, then each argument as a bulk string appended to the one buffer, so
// that an argument written by a function (AddWritten) needs no string of its
// own. Gives the same bytes as FormatCommand of the same arguments.
class CommandWriter {
 public:
  // A command of `args` arguments (the command name first); about `bytes`
  // bytes of them are reserved.
  explicit CommandWriter(std::size_t args, std::size_t bytes = 0);

  void Add(std::string_view arg);
  // An argument of `size` bytes that write(std::string&) appends to the
  // string it is given. REQUIRES: it appends exactly size bytes.
  template <class Write>
  void AddWritten(std::size_t size, Write&& write) {
    Begin(size);
    const std::size_t start = out_.size();
    write(out_);
    CHECK(out_.size() - start == size, "a command argument of another size than announced");
    out_ += "\r\n";
  }

  // The command. REQUIRES: every announced argument was added.
  std::string Take() &&;

 private:
  void Begin(std::size_t size);

  std::string out_;
  std::size_t left_;  // arguments still to add
};

// The RESP array of bulk strings for args (the command name first).
std::string FormatCommand(std::span<const std::string_view> args);
std::string FormatCommand(std::initializer_list<std::string_view> args);

}  // namespace catalogue::redis
