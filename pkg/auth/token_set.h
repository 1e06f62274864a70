// TokenSet: the bearer tokens that may write, kept only as their SHA-256
// digests, and the constant-time test whether a presented token is one of
// them.
//
//   auto tokens = auth::ParseTokenSet(text);     // "tok-one...,tok-two..."
//   if (tokens && tokens->Contains(presented)) { ... }
//
// The token texts are never stored, and no message of this file holds one:
// a parse error names the token by its place in the list.
//
// Thread safety: a TokenSet is immutable after parsing; Contains may run on
// many threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace catalogue::auth {

// The bounds on a token's length, in characters.
inline constexpr std::size_t kMinTokenLength = 16;
inline constexpr std::size_t kMaxTokenLength = 256;

class TokenSet {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  TokenSet() = default;
  explicit TokenSet(std::vector<Digest> digests) : digests_(std::move(digests)) {}

  // Whether token's digest equals one of the set's. Every digest is compared,
  // each in constant time, so the time taken depends on the number of tokens
  // and the presented token's length only, never on how much of it matches.
  bool Contains(std::string_view token) const;

  bool Empty() const { return digests_.empty(); }
  std::size_t Size() const { return digests_.size(); }

 private:
  std::vector<Digest> digests_;
};

// The SHA-256 digest of text.
TokenSet::Digest DigestOf(std::string_view text);

// The tokens of a comma-separated list, each 16 to 256 visible ASCII
// characters (0x21 to 0x7e; no spaces, so none is trimmed). The empty text
// gives the empty set. An invalid argument error names the first bad token
// by its position ("token 2 of 3") and never holds its text.
errors::Result<TokenSet> ParseTokenSet(std::string_view text);

}  // namespace catalogue::auth
