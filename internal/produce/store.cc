#include "internal/produce/store.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "pkg/ramdb/record.h"

namespace produce {

std::string TagOf(std::string_view key, std::string_view bytes) {
  std::string input = std::to_string(key.size());
  input += ':';
  input += key;
  input += bytes;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag;
  tag.reserve(2 * SHA_DIGEST_LENGTH + 2);
  tag += '"';
  for (unsigned char b : digest) {
    tag += kHex[b >> 4];
    tag += kHex[b & 0xF];
  }
  tag += '"';
  return tag;
}

bool Expect::MetBy(bool present, std::string_view key, std::string_view bytes) const {
  switch (kind) {
    case Kind::kAnything:
      return true;
    case Kind::kAbsent:
      return !present;
    case Kind::kPresent:
      return present;
    case Kind::kTagIn:
      if (!present || tags.empty()) return false;
      return std::ranges::find(tags, TagOf(key, bytes)) != tags.end();
  }
  return false;
}

errors::Result<Cursor> Cursor::Parse(std::string_view text) {
  if (text.size() != 16) return errors::Fail(ErrBadCursor);
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return errors::Fail(ErrBadCursor);
  return Cursor(id);
}

Cursor Cursor::At(std::string_view key) { return Cursor(ramdb::KeyHash(key)); }

std::string Cursor::Text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  std::uint64_t id = id_;
  for (int i = 15; i >= 0; --i, id >>= 4) out[static_cast<std::size_t>(i)] = kHex[id & 0xF];
  return out;
}

}  // namespace produce
