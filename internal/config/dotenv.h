// The dotenv file: KEY=value lines that seed environment variables the
// process does not already have.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace catalogue::config {

inline const errors::Error ErrDotenvLineTooLong{"dotenv: line too long"};
inline const errors::Error ErrDotenvNoSeparator{"dotenv: line without \"=\" or \":\""};

// Longest line accepted, its line end included.
inline constexpr std::size_t kDotenvMaxLine = 65536;

// Parses the text of a dotenv file into its variables, a later line with the
// same key replacing an earlier one. Lines end at line feeds (a carriage
// return before one is dropped); blank lines and lines starting with "#" are
// skipped; "#" outside quotes starts a comment; the key and value are split
// at the first "=", or at the first ":" when it comes earlier; an "export"
// prefix of the key is dropped; quotes around the value are removed, escapes
// read in double quotes, and $NAME / ${NAME} references expanded from earlier
// lines unless single-quoted. Fails when a line is too long or a line that is
// not skipped has no separator: one bad line voids the whole file.
errors::Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text);

// Reads and parses the file at path and sets each of its variables that the
// environment does not already hold, even as the empty text. Sets nothing
// when the file cannot be read or does not parse. Not safe while other
// threads read the environment.
errors::Status LoadDotenv(const std::string& path);

}  // namespace catalogue::config
