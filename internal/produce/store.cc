#include "internal/produce/store.h"

#include <charconv>

#include "pkg/ramdb/record.h"

namespace produce {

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
