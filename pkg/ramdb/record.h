// Record: the unit of storage of the database. A record holds the JSON text of
// one value, the key column naming the index it belongs to, its key and the
// 64-bit id derived from the key. Records are immutable once made and shared
// by reference; to every index a record is its id and nothing else.
//
// A value type T opts in to records by providing, findable by argument-
// dependent lookup:
//   errors::Status WriteJSON(const T& value, std::string& out);  // appends compact JSON
//   errors::Status ReadJSON(std::string_view json, T& into);     // fills into
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace ramdb {

class Record;
using RecordPtr = std::shared_ptr<const Record>;

// The record id of a key: the first 8 bytes of the key's SHA-256 digest read
// as a big-endian number. The key's bytes are hashed as they are (no case
// folding, no trimming).
std::uint64_t keyHash(std::string_view s);

template <class T>
errors::Result<RecordPtr> NewRecord(std::string key, std::string keyColumn, const T& data);

class Record {
 public:
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  std::uint64_t Id() const { return id_; }
  std::string_view Value() const { return serialized(); }

  // Whether this record sorts before `than`: ids compared as unsigned numbers.
  bool Less(const Record& than) const { return id_ < than.id_; }

  // Fills `into` from the record's JSON text with the value type's reader and
  // returns the reader's status unchanged.
  template <class T>
  errors::Status Deserialize(T& into) const {
    return ReadJSON(serialized(), into);
  }

 private:
  template <class T>
  friend errors::Result<RecordPtr> NewRecord(std::string, std::string, const T&);
  friend class Index;
  friend class Table;
  friend class RecordAccess;  // inspection hook for the package's tests

  // A lookup probe: only the id is set; the texts are empty.
  explicit Record(std::uint64_t id) : id_(id) {}

  Record(std::uint64_t id, std::string_view serialized, std::string_view keyColumn,
         std::string_view key);

  // Makes a record whose texts live in the same allocation as the record.
  static RecordPtr make(std::string_view serialized, std::string_view keyColumn,
                        std::string_view key);

  std::uint64_t id() const { return id_; }
  std::string_view serialized() const { return {text(), serializedSize_}; }
  std::string_view keyColumn() const { return {text() + serializedSize_, keyColumnSize_}; }
  std::string_view key() const { return {text() + serializedSize_ + keyColumnSize_, keySize_}; }
  // The texts follow the record in its allocation: serialized, keyColumn, key.
  const char* text() const { return reinterpret_cast<const char*>(this + 1); }

  std::uint64_t id_;
  std::size_t serializedSize_ = 0;
  std::uint32_t keyColumnSize_ = 0;
  std::uint32_t keySize_ = 0;
};

// Writes `data` with its JSON writer and makes a record of the text, the key
// column and the key. A writer error is returned unchanged, with no record.
// Nothing else is checked; making a record files it nowhere.
template <class T>
errors::Result<RecordPtr> NewRecord(std::string key, std::string keyColumn, const T& data) {
  std::string serialized;
  if (errors::Status written = WriteJSON(data, serialized); !written) {
    return errors::Fail(written.error());
  }
  return Record::make(serialized, keyColumn, key);
}

}  // namespace ramdb
