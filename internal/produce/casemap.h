// Unicode simple case mapping of UTF-8 text: each code point is replaced by
// its one-character upper- or lower-case form from the Unicode character
// database (no expansions such as the German sharp s to "SS"); code points
// without such a form stay as they are. Bytes that are not well-formed UTF-8
// are copied through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace catalogue::produce {

std::string ToUpper(std::string_view text);
std::string ToLower(std::string_view text);
// Appends ToLower(text) to out.
void AppendLower(std::string_view text, std::string& out);

// Unicode full case folding (CaseFolding.txt, statuses C and F): the form in
// which two texts that differ only in letter case are equal, expansions
// included ("Straße" and "STRASSE" both fold to "strasse"). ASCII text costs
// one copy. Text that is not well-formed UTF-8 is folded as ToLower would.
std::string FoldCase(std::string_view text);
// Makes out FoldCase(text), in the room out already has when text is ASCII.
void FoldCaseInto(std::string_view text, std::string& out);

}  // namespace catalogue::produce
