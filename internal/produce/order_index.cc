/*
 * Packs each record's folded text, id and address into a fixed-size tree key, and settles the
 * comparisons those keys cannot decide. Filing takes two steps, EntryOf and then an insert, while
 * removal rebuilds the key from the record. A filed record's text and id must therefore stay
 * unchanged until it is removed.
 */
#include "internal/produce/order_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pkg/check/check.h"

namespace catalogue::produce {
namespace {

// The digits ascend in ASCII, so fixed-width hex texts sort as the ids do as numbers; Less relies
// on this when it compares ids directly.
constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kIdDigits = 16;

// The 16 lower-case hex digits of an id, as OrderPosition writes them.
std::array<char, kIdDigits> DigitsOf(std::uint64_t id) {
  std::array<char, kIdDigits> digits;
  for (std::size_t i = kIdDigits; i-- > 0; id >>= 4) digits[i] = kHex[id & 0xF];
  return digits;
}

// Puts the first byte in the most significant place, so comparing words as integers gives the byte
// order of the text: "ab" and six zeros become 0x6162000000000000.
std::uint64_t BigEndian(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof(word));
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  return word;
}

// A position in its parts: the folded text, then a NUL and the id's digits.
struct PositionParts {
  std::string_view folded;
  std::array<char, kIdDigits> digits;

  std::string Text() const {
    std::string out;
    out.reserve(folded.size() + 1 + kIdDigits);
    out.append(folded).push_back('\0');
    out.append(digits.data(), digits.size());
    return out;
  }
};

// The byte order of two positions' texts, without making them: the folded
// texts, then (when one is a prefix of the other) the NUL of the shorter
// against the longer's next byte, or the digits after equal texts.
int Compare(const PositionParts& a, const PositionParts& b) {
  const std::size_t common = std::min(a.folded.size(), b.folded.size());
  if (common > 0) {
    if (int c = std::memcmp(a.folded.data(), b.folded.data(), common); c != 0) return c;
  }
  if (a.folded.size() == b.folded.size()) {
    return std::memcmp(a.digits.data(), b.digits.data(), kIdDigits);
  }
  const bool a_shorter = a.folded.size() < b.folded.size();
  const char next = a_shorter ? b.folded[common] : a.folded[common];
  // The shorter position has its NUL here, below any other byte: "app" against "apple" meets 'l',
  // so "app" comes first.
  if (next != '\0') return a_shorter ? -1 : 1;
  // A folded text with a NUL at that place: rare enough to compare whole.
  return a.Text().compare(b.Text());
}

}  // namespace

bool OrderIndex::Less::WholeLess(const Entry& a, const Entry& b) const {
  auto parts = [this](const Entry& e) {
    if ((e.source & kProbe) != 0) {
      const std::string_view position = *reinterpret_cast<const std::string*>(e.source & ~kFlags);
      // The cut is measured from the end, so a NUL inside the folded text does not mislead it:
      // "kale", a NUL and 16 digits make 21 bytes, and 21 - 16 - 1 leaves 4.
      PositionParts p{position.substr(0, position.size() - kIdDigits - 1), {}};
      // Copied as given, not parsed, so upper-case digits in a probe keep their own byte order.
      std::memcpy(p.digits.data(), position.data() + position.size() - kIdDigits, kIdDigits);
      return p;
    }
    return PositionParts{text(*RecordOf(e)), DigitsOf(e.id)};
  };
  return Compare(parts(a), parts(b)) < 0;
}

OrderIndex::Entry OrderIndex::EntryOf(const ramdb::Record& record) const {
  const std::string_view folded = text_(record);
  Entry entry;
  char bytes[kHeadBytes] = {};
  std::memcpy(bytes, folded.data(), std::min(folded.size(), kHeadBytes));
  for (std::size_t i = 0; i < std::size(entry.head); ++i) entry.head[i] = BigEndian(bytes + 8 * i);
  entry.id = record.Id();
  entry.source = reinterpret_cast<std::uintptr_t>(&record);
  CHECK((entry.source & kFlags) == 0, "order index: a record not aligned to 8 bytes");
  // "a" and "a" followed by a NUL pad to the same head; the flag on either entry forces the whole
  // comparison.
  if (folded.find('\0') != std::string_view::npos) entry.source |= kHasNul;
  // Exactly 24 bytes is not long. Against a 25-byte text with the same start, the other entry's
  // flag is enough to compare whole.
  if (folded.size() > kHeadBytes) entry.source |= kLong;
  return entry;
}

// The entry borrows the string's address, so the string must outlive the search. Head and id stay
// zero, and Less does not read them for a probe.
OrderIndex::Entry OrderIndex::ProbeOf(const std::string& position) {
  // The size test runs first and keeps the index from wrapping below zero; the shortest position
  // is 17 bytes, an empty text's.
  CHECK(position.size() > kIdDigits && position[position.size() - kIdDigits - 1] == '\0',
        "order index: a probe that is not a position");
  Entry entry;
  entry.source = reinterpret_cast<std::uintptr_t>(&position);
  CHECK((entry.source & kFlags) == 0, "order index: a text not aligned to 8 bytes");
  entry.source |= kProbe;
  return entry;
}

void OrderIndex::Insert(const Entry& entry) {
  const bool filed = tree_.InsertNew(entry, Filed{});
  CHECK(filed, "order index: a record filed twice");
}

void OrderIndex::InsertAll(std::span<const Entry> entries) {
  using Tree = decltype(tree_);
  // One empty value per key of a group, reused for each group; the last group may be shorter.
  std::array<Filed, Tree::kWarmGroup> values;
  for (std::size_t at = 0; at < entries.size(); at += Tree::kWarmGroup) {
    const std::span<const Entry> group =
        entries.subspan(at, std::min(Tree::kWarmGroup, entries.size() - at));
    const std::size_t filed = tree_.InsertNewAll(group, std::span(values).first(group.size()));
    CHECK(filed == group.size(), "order index: a record filed twice");
  }
}

// Finds the key by order, so the record must still be readable here.
void OrderIndex::Remove(const ramdb::Record& record) {
  const bool removed = tree_.Remove(EntryOf(record)).has_value();
  CHECK(removed, "order index: removal of a record not filed");
}

std::string OrderIndex::PositionOf(const ramdb::Record& record) const {
  return PositionParts{text_(record), DigitsOf(record.Id())}.Text();
}

}  // namespace catalogue::produce
