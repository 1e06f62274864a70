// Levels of the levelled logger and their names.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/errors/errors.h"

namespace catalogue::logging {

// Ordered by number: a line is written when its level is at most the
// logger's threshold.
enum class Level : std::uint8_t { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// "PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU", "TRAC": the terminal layout's
// names.
std::string_view TerminalName(Level level);

// The ANSI colour of the level on a terminal: 31 red, 33 yellow, 36 cyan, 37
// white.
int ColourCode(Level level);

// Parses a level name in any letter case ("warn" and "warning" both give
// Warning). Anything else, the empty text included, fails with a message that
// quotes the text.
errors::Result<Level> ParseLevel(std::string_view text);

}  // namespace catalogue::logging
