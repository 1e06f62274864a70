/*
 * Turns a change into one flat byte string and back. The writer appends to the caller's buffer, so
 * several records can be packed end to end, but nothing in a record marks where it stops: the
 * reader must be given exactly one. It checks header size, kind and key length before it slices,
 * and each refusal wraps journal::ErrCorrupt.
 */
#include "internal/persist/change_record.h"

#include <cstdint>

#include "pkg/journal/errors.h"

namespace catalogue::persist {
namespace {

constexpr std::size_t kHeader = 5;  // the kind and the key's length

char KindByte(produce::Change::Kind kind) {
  switch (kind) {
    case produce::Change::Kind::kCreated:
      return 'c';
    case produce::Change::Kind::kUpdated:
      return 'u';
    case produce::Change::Kind::kDeleted:
      return 'd';
  }
  // Reached only by a value outside the enum; ParseChangeRecord refuses this byte as an unknown
  // kind.
  return '?';
}

}  // namespace

void AppendChangeRecord(const produce::Change& change, std::string& out) {
  const auto key = static_cast<std::uint32_t>(change.key.size());
  out += KindByte(change.kind);
  // Low byte first whatever the host's byte order: a key of 70000 bytes (0x11170) is written 70 11
  // 01 00.
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((key >> shift) & 0xff);
  out += change.key;
  out += change.bytes;
}

errors::Result<produce::Change> ParseChangeRecord(std::string_view record) {
  const auto bad = [](const char* why) {
    return errors::Fail(errors::Wrap(journal::ErrCorrupt, std::string("catalogue record: ") + why));
  };
  if (record.size() < kHeader) return bad("shorter than its header");
  produce::Change change;
  switch (record[0]) {
    case 'c':
      change.kind = produce::Change::Kind::kCreated;
      break;
    case 'u':
      change.kind = produce::Change::Kind::kUpdated;
      break;
    case 'd':
      change.kind = produce::Change::Kind::kDeleted;
      break;
    default:
      return bad("unknown kind");
  }
  // Each byte goes through unsigned char, since a signed char of 0x80 or more would spread ones
  // over the higher bytes.
  std::uint32_t key = 0;
  for (std::size_t i = 0; i < 4; ++i)
    key |= static_cast<std::uint32_t>(static_cast<unsigned char>(record[1 + i])) << (8 * i);
  // The subtraction cannot wrap after the header check, whereas adding to key could. An 8-byte
  // record claiming a 5-byte key fails, as 5 > 3.
  if (key > record.size() - kHeader) return bad("key longer than the record");
  change.key = record.substr(kHeader, key);
  change.bytes = record.substr(kHeader + key);
  return change;
}

}  // namespace catalogue::persist
