// The conversions of setting texts to integers and booleans.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/errors/errors.h"

namespace catalogue::config {

// Converts text to a signed 64-bit integer: an optional sign, then decimal
// digits, or digits after a 0x, 0o or 0b prefix (either case), or octal
// digits after a leading 0. Single underscores may stand between digits or
// after a prefix; nothing else, white space included, is allowed. Fails with
// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
errors::Result<std::int64_t> ParseInt(std::string_view text);

// Converts 1 t T TRUE true True to true and 0 f F FALSE false False to false;
// any other text fails with `parsing "<text>": invalid syntax`.
errors::Result<bool> ParseBool(std::string_view text);

}  // namespace catalogue::config
