// The low-level SHA-256 calls hash on a digest state held on the stack: no
// allocation, no provider lookup and no failure path, several times faster
// for short keys than the EVP interface. OpenSSL 3 marks them deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "pkg/ramdb/record.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "pkg/check/check.h"

namespace catalogue::ramdb {

// The text offset is taken with offsetof, which needs a standard layout.
static_assert(std::is_standard_layout_v<Record>);

namespace {

// SHA-256 takes a message of up to 55 bytes, with its padding and bit
// length, as one 64-byte block.
constexpr std::size_t kOneBlockMessage = SHA256_CBLOCK - 1 - 8;

// The first 8 bytes of the digest of a message of at most kOneBlockMessage
// bytes: the one block padded here and compressed once (SHA256_Transform
// uses the CPU's SHA instructions where SHA256_Update would), which spares
// the buffering and the final copy-out of the general calls.
std::uint64_t OneBlockHash(std::string_view s) {
  unsigned char block[SHA256_CBLOCK] = {};
  if (!s.empty()) std::memcpy(block, s.data(), s.size());
  block[s.size()] = 0x80;
  const std::uint64_t bits = std::uint64_t{s.size()} * 8;
  for (int i = 0; i < 8; ++i)
    block[SHA256_CBLOCK - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  SHA256_CTX state;
  SHA256_Init(&state);
  SHA256_Transform(&state, block);
  // The state words are the digest's big-endian words, as numbers.
  return (std::uint64_t{state.h[0]} << 32) | state.h[1];
}

}  // namespace

std::uint64_t KeyHash(std::string_view s) {
  if (s.size() <= kOneBlockMessage) return OneBlockHash(s);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX state;
  SHA256_Init(&state);
  SHA256_Update(&state, s.data(), s.size());
  SHA256_Final(digest, &state);
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return id;
}

Record::Record(std::uint64_t id, ColumnName column, std::uint32_t keySize, std::uint32_t valueSize)
    : id_(id), column_(std::move(column)), key_size_(keySize), value_size_(valueSize) {}

void Record::Destroy(const Record* r) noexcept {
  r->~Record();
  ::operator delete(const_cast<Record*>(r));
}

RecordPtr NewRecord(std::string_view key, ColumnName keyColumn,
                    std::span<const std::string_view> valueParts) {
  constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max();
  std::size_t valueSize = 0;
  for (std::string_view part : valueParts) {
    CHECK(part.size() <= kMaxText - valueSize, "record value over 4 GiB");
    valueSize += part.size();
  }
  CHECK(key.size() <= kMaxText, "record key over 4 GiB");
  std::size_t bytes = std::max(sizeof(Record), Record::kTextOffset + key.size() + valueSize);
  void* storage = ::operator new(bytes);
  auto* r = ::new (storage)
      Record(KeyHash(key), std::move(keyColumn), static_cast<std::uint32_t>(key.size()),
             static_cast<std::uint32_t>(valueSize));
  char* text = static_cast<char*>(storage) + Record::kTextOffset;
  // An empty view may have no data pointer at all, which memcpy must not get.
  if (!key.empty()) std::memcpy(text, key.data(), key.size());
  text += key.size();
  for (std::string_view part : valueParts) {
    if (part.empty()) continue;
    std::memcpy(text, part.data(), part.size());
    text += part.size();
  }
  return RecordPtr::Adopt(r);
}

RecordPtr NewRecord(std::string_view key, ColumnName keyColumn, std::string_view value) {
  return NewRecord(key, std::move(keyColumn), std::span(&value, 1));
}

RecordPtr NewRecord(std::string_view key, std::string_view keyColumn, std::string_view value) {
  return NewRecord(key, ColumnName(keyColumn), value);
}

}  // namespace catalogue::ramdb
