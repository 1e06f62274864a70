// Fuzzes the dotenv parser.
//
// For any text: parsing is deterministic; it fails only with the parser's
// two error values, and always when a line is too long; keys hold no line
// feed, "=" or ":" and no space at either end; a comment line and a blank
// line put in front change nothing; and, in a text without carriage returns,
// ending every line with CR LF instead of LF changes nothing.
//
// The input also yields a key and a value of plain characters, which must
// come out unchanged from each of the equivalent spellings of one line
// (KEY=v, export KEY=v, KEY: v, quoted forms, a reference to KEY).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/config/dotenv.h"

using namespace catalogue;

namespace {

using Variables = std::map<std::string, std::string>;
using Parsed = errors::Result<Variables>;

bool Same(const Parsed& a, const Parsed& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

std::size_t LongestLine(std::string_view text) {
  std::size_t longest = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    longest = std::max(longest, end - pos);
    pos = end;
  }
  return longest;
}

std::string WithCRLF(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void CheckText(std::string_view text) {
  const Parsed parsed = config::ParseDotenv(text);
  FUZZ_CHECK(Same(parsed, config::ParseDotenv(text)), "parsing twice differed");
  const std::size_t longest = LongestLine(text);
  if (longest > config::kDotenvMaxLine) FUZZ_CHECK(!parsed, "a line over the limit was accepted");
  if (!parsed) {
    FUZZ_CHECK(parsed.error() == config::ErrDotenvLineTooLong ||
               parsed.error() == config::ErrDotenvNoSeparator);
  } else {
    for (const auto& [key, value] : *parsed) {
      FUZZ_CHECK(key.find_first_of("\n=:") == std::string::npos, key);
      FUZZ_CHECK(key.empty() || (key.front() != ' ' && key.back() != ' '), key);
    }
  }
  const std::string prefixed = "# comment\n\n" + std::string(text);
  FUZZ_CHECK(Same(parsed, config::ParseDotenv(prefixed)),
             "a leading comment line changed the result");
  if (text.find('\r') == std::string_view::npos && longest < config::kDotenvMaxLine) {
    FUZZ_CHECK(Same(parsed, config::ParseDotenv(WithCRLF(text))),
               "CR LF line ends changed the result");
  }
}

// Maps each byte onto alphabet.
std::string Spell(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  for (unsigned char c : bytes) out += alphabet[c % alphabet.size()];
  return out;
}

void CheckExpect(const std::string& text, const std::string& key, const std::string& want) {
  const Parsed parsed = config::ParseDotenv(text);
  FUZZ_CHECK(parsed.has_value(), text + " -> " + (parsed ? "" : parsed.error().Message()));
  auto it = parsed->find(key);
  FUZZ_CHECK(it != parsed->end(), text + " did not set " + key);
  FUZZ_CHECK(it->second == want,
             text + " gave " + key + "=[" + it->second + "], want [" + want + "]");
}

void CheckSpellings(std::string_view bytes) {
  const std::size_t half = bytes.size() / 2;
  // Keys of capitals, digits and "_", starting with a capital; values of
  // characters that no form treats specially.
  const std::string key = "K" + Spell(bytes.substr(0, std::min<std::size_t>(half, 16)),
                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_");
  const std::string value = Spell(bytes.substr(half), "abcXYZ019_-.,;/@%^&*()[]{}<>|~+=:!?");
  for (const std::string& line :
       {key + "=" + value, "export " + key + "=" + value, key + ": " + value,
        " " + key + " = " + value + " ", key + "=\"" + value + "\"", key + "='" + value + "'"}) {
    CheckExpect(line + "\n", key, value);
  }
  // Inside single quotes nothing is read: spaces, tabs, "$" and "\" stay.
  const std::string literal = Spell(bytes.substr(half), "ab $\\\t{}()_XY");
  CheckExpect(key + "='" + literal + "'\n", key, literal);
  // References see earlier lines only; an escaped one stays as written.
  CheckExpect(key + "=" + value + "\nREF=\"<${" + key + "}>\"\n", "REF", "<" + value + ">");
  CheckExpect(key + "=" + value + "\nREF=$" + key + "\n", "REF", value);
  CheckExpect("REF=x\\$" + key + "\n" + key + "=" + value + "\n", "REF", "x$" + key);
  CheckExpect("REF=a${" + key + "}b\n" + key + "=" + value + "\n", "REF", "ab");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckText(text);
  CheckSpellings(text.substr(0, 256));
  return 0;
}
