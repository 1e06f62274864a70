// Record: the unit of storage of the database. A record holds a value as
// opaque bytes, in whatever encoding its caller chose (the database never
// reads them), the key column naming the index it belongs to, its key and the
// 64-bit id derived from the key. Records are immutable once made and shared
// by reference; to every index a record is its id and nothing else.
//
// One allocation holds the record, its reference count and its key and value
// bytes, sized exactly; the key column is a shared ColumnName.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/ramdb/column.h"
#include "pkg/ramdb/ref.h"

namespace catalogue::ramdb {

class Record;
using RecordPtr = Ref<Record>;

// The record id of a key: the first 8 bytes of the key's SHA-256 digest read
// as a big-endian number. The key's bytes are hashed as they are (no case
// folding, no trimming).
std::uint64_t KeyHash(std::string_view s);

// A record of the value bytes under the key in the key column. Nothing is
// checked (an empty key or column is a record like any other); making a
// record files it nowhere. Callers that make many records of one column pass
// one ColumnName, so the records share its text.
RecordPtr NewRecord(std::string_view key, ColumnName keyColumn, std::string_view value);
RecordPtr NewRecord(std::string_view key, std::string_view keyColumn, std::string_view value);
// A record whose value is the parts one after another, written straight into
// the record's one allocation: for a caller that would otherwise join them in
// a string first.
RecordPtr NewRecord(std::string_view key, ColumnName keyColumn,
                    std::span<const std::string_view> valueParts);

class Record {
 public:
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  std::uint64_t Id() const { return id_; }
  std::string_view Key() const { return {text(), key_size_}; }
  std::string_view KeyColumn() const { return column_.Text(); }
  const ColumnName& Column() const { return column_; }
  // The value bytes exactly as given to NewRecord.
  std::string_view Value() const { return {text() + key_size_, value_size_}; }

  // Whether this record sorts before `than`: ids compared as unsigned numbers.
  bool Less(const Record& than) const { return id_ < than.id_; }

 private:
  friend RecordPtr NewRecord(std::string_view, ColumnName, std::span<const std::string_view>);
  friend class Ref<Record>;
  friend class Table;
  friend class RecordAccess;  // the package's tests make probes

  // A lookup probe: only the id is set; the texts are empty.
  explicit Record(std::uint64_t id) : id_(id) {}
  Record(std::uint64_t id, ColumnName column, std::uint32_t keySize, std::uint32_t valueSize);

  static void Destroy(const Record* r) noexcept;

  // The key and then the value follow the last member directly, in the
  // record's tail padding and beyond.
  const char* text() const { return reinterpret_cast<const char*>(this) + kTextOffset; }

  std::uint64_t id_;
  ColumnName column_;
  RefCount refs_;
  std::uint32_t key_size_ = 0;
  std::uint32_t value_size_ = 0;

  static const std::size_t kTextOffset;
};

// The texts start right after value_size_, not at sizeof(Record): the 4 bytes
// of tail padding hold text too.
inline const std::size_t Record::kTextOffset =
    offsetof(Record, value_size_) + sizeof(std::uint32_t);

}  // namespace catalogue::ramdb
