/*
 * Parses a comma-separated token list into SHA-256 digests and tests presented tokens against
 * them. ParseTokenSet splits the whole text first, then checks and hashes the pieces in order,
 * giving up at the first bad one. Contains hashes its argument with the same DigestOf, so the
 * comparison is between digests of one fixed length.
 */
#include "pkg/auth/token_set.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <optional>
#include <string>

namespace catalogue::auth {

namespace {

// Where char is signed, bytes from 0x80 up are negative and fail the first comparison; elsewhere
// they fail the second.
bool Visible(char c) { return c >= 0x21 && c <= 0x7e; }

// Why token cannot be used, or nothing; the reason never quotes it.
std::optional<std::string> Problem(std::string_view token) {
  if (token.size() < kMinTokenLength || token.size() > kMaxTokenLength) {
    return "has " + std::to_string(token.size()) + " characters; a token has " +
           std::to_string(kMinTokenLength) + " to " + std::to_string(kMaxTokenLength);
  }
  for (char c : token) {
    if (!Visible(c)) return std::string("holds a character that is not visible ASCII");
  }
  return std::nullopt;
}

}  // namespace

TokenSet::Digest DigestOf(std::string_view text) {
  TokenSet::Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

bool TokenSet::Contains(std::string_view token) const {
  const Digest presented = DigestOf(token);
  // No early exit: every digest is compared whatever the earlier ones gave.
  int matches = 0;
  for (const Digest& d : digests_) {
    matches |= CRYPTO_memcmp(d.data(), presented.data(), d.size()) == 0 ? 1 : 0;
  }
  return matches != 0;
}

errors::Result<TokenSet> ParseTokenSet(std::string_view text) {
  if (text.empty()) return TokenSet();
  std::vector<std::string_view> tokens;
  // A comma always leaves another piece: "a,,b" gives "a", "" and "b", and a trailing comma gives
  // a last empty piece, which Problem refuses.
  for (;;) {
    const std::size_t comma = text.find(',');
    tokens.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  std::vector<TokenSet::Digest> digests;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (auto why = Problem(tokens[i])) {
      return errors::Fail(errors::Error(
          "token " + std::to_string(i + 1) + " of " + std::to_string(tokens.size()) + " " + *why,
          errors::ErrorCode::kInvalidArgument));
    }
    digests.push_back(DigestOf(tokens[i]));
  }
  return TokenSet(std::move(digests));
}

}  // namespace catalogue::auth
