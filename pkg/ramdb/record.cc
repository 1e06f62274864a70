// The low-level SHA-256 calls hash on a digest state held on the stack: no
// allocation, no provider lookup and no failure path, several times faster
// for short keys than the EVP interface. OpenSSL 3 marks them deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "pkg/ramdb/record.h"

#include <openssl/sha.h>

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace ramdb {

std::uint64_t keyHash(std::string_view s) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX state;
  SHA256_Init(&state);
  SHA256_Update(&state, s.data(), s.size());
  SHA256_Final(digest, &state);
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return id;
}

Record::Record(std::uint64_t id, std::string_view serialized, std::string_view keyColumn,
               std::string_view key)
    : id_(id),
      serializedSize_(serialized.size()),
      keyColumnSize_(static_cast<std::uint32_t>(keyColumn.size())),
      keySize_(static_cast<std::uint32_t>(key.size())) {
  char* out = reinterpret_cast<char*>(this + 1);
  std::memcpy(out, serialized.data(), serialized.size());
  std::memcpy(out + serialized.size(), keyColumn.data(), keyColumn.size());
  std::memcpy(out + serialized.size() + keyColumn.size(), key.data(), key.size());
}

// One allocation holds the shared count, the record and its three texts. The
// storage is an array of words (so the record is suitably aligned) and the
// returned pointer aliases it; the record needs no destructor to run.
RecordPtr Record::make(std::string_view serialized, std::string_view keyColumn,
                       std::string_view key) {
  static_assert(std::is_trivially_destructible_v<Record>);
  static_assert(alignof(Record) <= alignof(std::uint64_t));
  constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max();
  if (keyColumn.size() > kMaxText || key.size() > kMaxText) {
    throw std::length_error("ramdb: record key or key column longer than 4 GiB");
  }
  std::size_t bytes = sizeof(Record) + serialized.size() + keyColumn.size() + key.size();
  std::size_t words = (bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
  std::shared_ptr<std::uint64_t[]> storage = std::make_shared_for_overwrite<std::uint64_t[]>(words);
  const Record* record = ::new (storage.get()) Record(keyHash(key), serialized, keyColumn, key);
  return RecordPtr(std::move(storage), record);
}

}  // namespace ramdb
