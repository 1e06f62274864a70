// The wire form of a command, made by hiredis's command formatter.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace redis {

// The RESP array of bulk strings for args (the command name first).
std::string FormatCommand(std::span<const std::string_view> args);
std::string FormatCommand(std::initializer_list<std::string_view> args);

}  // namespace redis
