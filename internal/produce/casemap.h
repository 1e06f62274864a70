// Unicode simple case mapping of UTF-8 text: each code point is replaced by
// its one-character upper- or lower-case form from the Unicode character
// database (no expansions such as the German sharp s to "SS"); code points
// without such a form stay as they are. Bytes that are not well-formed UTF-8
// are copied through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace produce {

std::string ToUpper(std::string_view text);
std::string ToLower(std::string_view text);

}  // namespace produce
