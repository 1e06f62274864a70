// TagOf hashes with the low-level SHA-1 calls, which OpenSSL 3 marks
// deprecated (see pkg/ramdb/record.cc for the same choice for SHA-256).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "internal/produce/store.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "pkg/check/check.h"

#include "pkg/ramdb/record.h"

namespace catalogue::produce {

namespace {

// Lower-case digits, shared by tags, order positions and cursor texts.
constexpr char kHex[] = "0123456789abcdef";

// The first letter of a sorted order's cursor text.
constexpr char kCodeMark = 'c';
constexpr char kNameMark = 'n';

// The value of one hex digit in either case, so 'f' and 'F' both give 15, or -1 for any other
// character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a position has the shape OrderPosition gives: a NUL, then 16 hex.
bool IsPosition(std::string_view position) {
  // The size test must come first, since the subtraction would wrap around on a shorter text.
  // Counting from the end lets the folded text be empty or hold NUL bytes itself.
  if (position.size() < 17 || position[position.size() - 17] != '\0') return false;
  for (char c : position.substr(position.size() - 16)) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

}  // namespace

// The length in front marks where the key ends: key "ab" with bytes "c" is hashed as "2:abc", and
// key "a" with bytes "bc" as "1:abc", so the two get different tags.
Tag MakeTag(std::string_view key, std::string_view bytes) {
  // The three parts go into the digest one after the other, without a copy
  // joined first. The low-level calls hash on a state on the stack: the
  // one-shot SHA1() of OpenSSL 3 looks its algorithm up on every call.
  char length[24];
  // A 64-bit size has at most 20 decimal digits, so the number fits, and the one byte held back
  // leaves room for the colon.
  char* lengthEnd = std::to_chars(length, length + sizeof length - 1, key.size()).ptr;
  *lengthEnd++ = ':';
  SHA_CTX state;
  SHA1_Init(&state);
  SHA1_Update(&state, length, static_cast<std::size_t>(lengthEnd - length));
  SHA1_Update(&state, key.data(), key.size());
  SHA1_Update(&state, bytes.data(), bytes.size());
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1_Final(digest, &state);
  static_assert(Tag::kSize == 2 * SHA_DIGEST_LENGTH + 2);
  Tag tag;
  tag.text.front() = '"';
  // Byte i fills places 1 + 2i and 2 + 2i, high half first. The last byte, i = 19, lands in 39 and
  // 40, between the quotes at 0 and 41.
  for (std::size_t i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    tag.text[1 + 2 * i] = kHex[digest[i] >> 4];
    tag.text[2 + 2 * i] = kHex[digest[i] & 0xF];
  }
  tag.text.back() = '"';
  return tag;
}

std::string TagOf(std::string_view key, std::string_view bytes) {
  return std::string(MakeTag(key, bytes).View());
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
      // Answers without hashing the item when no tag could match.
      if (!present || tags.empty()) return false;
      // The Tag is a temporary that lives until the end of this statement, so the view into it
      // stays valid for the whole search.
      return std::ranges::find(tags, MakeTag(key, bytes).View()) != tags.end();
  }
  return false;
}

errors::Result<Cursor> Cursor::Parse(std::string_view text) {
  // The length decides as well as the letter, because 'c' is also a hex digit: a text of exactly
  // 16 characters starting with 'c' is a cursor in id order.
  if (text.size() > 16 && (text[0] == kCodeMark || text[0] == kNameMark)) {
    const std::string_view hex = text.substr(1);
    if (hex.size() % 2 != 0) return errors::Fail(ErrBadCursor);
    std::string position;
    position.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int hi = HexValue(hex[i]);
      const int lo = HexValue(hex[i + 1]);
      if (hi < 0 || lo < 0) return errors::Fail(ErrBadCursor);
      // Two digits make one byte, for example "6b" gives 6 * 16 + 11 = 107, the letter 'k'.
      position.push_back(static_cast<char>(hi * 16 + lo));
    }
    // InOrder treats a malformed position as a failed CHECK, so text from a caller has to be
    // refused here with an error first.
    if (!IsPosition(position)) return errors::Fail(ErrBadCursor);
    return InOrder(text[0] == kCodeMark ? Order::kCode : Order::kName, std::move(position));
  }
  if (text.size() != 16) return errors::Fail(ErrBadCursor);
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
  // Parsing stops at the first character that is not a hex digit, so the end must be compared too.
  // Sixteen digits cannot overflow 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return errors::Fail(ErrBadCursor);
  return Cursor(id);
}

Cursor Cursor::At(std::string_view key) { return Cursor(ramdb::KeyHash(key)); }

Cursor Cursor::InOrder(Order order, std::string position) {
  CHECK(order != Order::kId, "a sorted cursor in id order");
  CHECK(IsPosition(position), "a cursor at a text that is not an order position");
  std::uint64_t id = 0;
  // The id is read through a view into position, so this has to happen before position is moved
  // into the cursor. The CHECK above has established that these are 16 hex digits.
  const std::string_view hex = std::string_view(position).substr(position.size() - 16);
  std::from_chars(hex.data(), hex.data() + hex.size(), id, 16);
  Cursor cursor(id);
  cursor.order_ = order;
  cursor.position_ = std::move(position);
  return cursor;
}

// NUL sorts before every other byte, which puts "fig" ahead of "figs". The id has a fixed width
// with leading zeros, so comparing its digits as bytes gives the same order as comparing the
// numbers.
std::string OrderPosition(std::string_view folded, std::string_view key) {
  std::string out;
  out.reserve(folded.size() + 17);
  out.append(folded).push_back('\0');
  std::uint64_t id = ramdb::KeyHash(key);
  char digits[16];
  for (int i = 15; i >= 0; --i, id >>= 4) digits[i] = kHex[id & 0xF];
  out.append(digits, 16);
  return out;
}

boost::asio::awaitable<errors::Status> Store::Read(std::string_view key, ItemVisitor& visit) {
  errors::Result<StoredItem> found = co_await Find(key);
  if (!found) co_return errors::Fail(found.error());
  // The entry only views the strings in found, which stays alive in this coroutine until Visit has
  // returned.
  const ItemBatch::Entry item{found->key, found->bytes};
  visit.Visit(std::span(&item, 1));
  co_return errors::Status{};
}

boost::asio::awaitable<errors::Result<std::optional<Cursor>>> Store::ReadPage(PageRequest request,
                                                                              ItemVisitor& visit) {
  errors::Result<Page> page = co_await List(std::move(request));
  if (!page) co_return errors::Fail(page.error());
  std::vector<ItemBatch::Entry> items;
  items.reserve(page->items.size());
  for (const StoredItem& item : page->items) items.push_back({item.key, item.bytes});
  // The entries view the strings of page, so page must outlive this call. An empty page makes no
  // call.
  if (!items.empty()) visit.Visit(items);
  co_return std::move(page->next);
}

// Parse reads this text back to an equal cursor. A position has at least 17 bytes, so a sorted
// cursor's text has at least 35 characters and cannot be taken for the 16 of an id.
std::string Cursor::Text() const {
  if (order_ != Order::kId) {
    std::string out(1, order_ == Order::kCode ? kCodeMark : kNameMark);
    out.reserve(1 + 2 * position_.size());
    for (char c : position_) {
      // Where char is signed, a byte of a non-ASCII letter would be negative and the shift would
      // give an index before the start of kHex.
      const auto b = static_cast<unsigned char>(c);
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
    return out;
  }
  std::string out(16, '0');
  std::uint64_t id = id_;
  // Fills from the last digit backwards, four bits at a time, so an id of 42 becomes fourteen
  // zeros and "2a".
  for (int i = 15; i >= 0; --i, id >>= 4) out[static_cast<std::size_t>(i)] = kHex[id & 0xF];
  return out;
}

}  // namespace catalogue::produce
