// Reply: one answer of a Redis server as an owned value tree, and
// ReplyReader, which builds Replies from the bytes a connection receives.
//
// The reader is hiredis's redisReader with reply-object functions that build
// straight into Reply, so hiredis's own reply objects are never made. A
// protocol error of the reader is final: the connection it came from must be
// dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

struct redisReader;

namespace catalogue::redis {

class Reply {
 public:
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };

  Reply() = default;  // nil
  static Reply Status(std::string text) { return Reply(Type::kStatus, std::move(text)); }
  static Reply Error(std::string text) { return Reply(Type::kError, std::move(text)); }
  static Reply String(std::string text) { return Reply(Type::kString, std::move(text)); }
  static Reply Integer(std::int64_t value);
  static Reply Array(std::vector<Reply> elements);

  Type Kind() const { return type_; }
  bool IsNil() const { return type_ == Type::kNil; }
  bool IsError() const { return type_ == Type::kError; }

  // The text of a status, error or bulk string; empty for the other kinds.
  const std::string& Text() const { return text_; }
  // The value of an integer; 0 for the other kinds.
  std::int64_t Integer() const { return integer_; }
  // The elements of an array; empty for the other kinds.
  const std::vector<Reply>& Elements() const { return elements_; }

  friend bool operator==(const Reply&, const Reply&) = default;
  // A readable form for logs and test failures: "+OK", "-ERR x", ":3", "\"abc\"", "nil", "[...]".
  friend std::ostream& operator<<(std::ostream& os, const Reply& reply);

 private:
  friend struct ReplyBuilder;  // the reader's element-by-element construction

  Reply(Type type, std::string text) : type_(type), text_(std::move(text)) {}

  Type type_ = Type::kNil;
  std::string text_;
  std::int64_t integer_ = 0;
  std::vector<Reply> elements_;
};

// Parses replies from a byte stream. Not thread-safe; one per connection.
class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Appends received bytes.
  errors::Status Feed(std::string_view bytes);

  // The next complete reply, none when more bytes are needed, or the protocol
  // error that makes the stream unreadable from here on.
  errors::Result<std::optional<Reply>> Next();

 private:
  struct Free {
    void operator()(redisReader* reader) const;
  };
  std::unique_ptr<redisReader, Free> reader_;
};

}  // namespace catalogue::redis
