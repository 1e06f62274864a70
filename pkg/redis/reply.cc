#include "pkg/redis/reply.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <new>

#include "pkg/check/check.h"

namespace catalogue::redis {

struct ReplyBuilder {
  static Reply* Append(Reply& array, Reply&& element) {
    array.elements_.push_back(std::move(element));
    return &array.elements_.back();
  }
};

namespace {

// An array announces its length before its elements arrive; room is reserved
// for at most this many at once, so a hostile length costs nothing up front.
constexpr std::size_t kReserveLimit = 1024;

// Files a new reply: the root is allocated and handed to hiredis, which gives
// it back from redisReaderGetReply; an element is appended to its parent
// array. Elements arrive in order and an array is complete before its next
// sibling starts, so the pointers hiredis keeps to the arrays still being
// filled (the last element of each ancestor) stay valid. Returns null (which
// hiredis reports as out of memory) when allocation fails: an exception must
// not cross hiredis's C frames.
void* Place(const redisReadTask* task, Reply&& reply) noexcept {
  try {
    if (task->parent == nullptr) return new Reply(std::move(reply));
    return ReplyBuilder::Append(*static_cast<Reply*>(task->parent->obj), std::move(reply));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* CreateString(const redisReadTask* task, char* text, size_t length) {
  std::string value;
  try {
    value.assign(text, length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  switch (task->type) {
    case REDIS_REPLY_STATUS:
      return Place(task, Reply::Status(std::move(value)));
    case REDIS_REPLY_ERROR:
      return Place(task, Reply::Error(std::move(value)));
    default:
      return Place(task, Reply::String(std::move(value)));
  }
}

void* CreateArray(const redisReadTask* task, int elements) {
  std::vector<Reply> room;
  try {
    room.reserve(
        std::min<std::size_t>(static_cast<std::size_t>(std::max(elements, 0)), kReserveLimit));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return Place(task, Reply::Array(std::move(room)));
}

void* CreateInteger(const redisReadTask* task, long long value) {
  return Place(task, Reply::Integer(value));
}

void* CreateNil(const redisReadTask* task) { return Place(task, Reply()); }

// hiredis frees only the root (a finished reply not taken, or a partial one
// after an error); elements go with it.
void FreeObject(void* object) { delete static_cast<Reply*>(object); }

// hiredis takes a pointer to mutable functions but only reads them.
constexpr redisReplyObjectFunctions kFunctions{CreateString, CreateArray, CreateInteger, CreateNil,
                                               FreeObject};

}  // namespace

Reply Reply::Integer(std::int64_t value) {
  Reply reply(Type::kInteger, {});
  reply.integer_ = value;
  return reply;
}

Reply Reply::Array(std::vector<Reply> elements) {
  Reply reply(Type::kArray, {});
  reply.elements_ = std::move(elements);
  return reply;
}

std::ostream& operator<<(std::ostream& os, const Reply& reply) {
  switch (reply.type_) {
    case Reply::Type::kNil:
      return os << "nil";
    case Reply::Type::kStatus:
      return os << '+' << reply.text_;
    case Reply::Type::kError:
      return os << '-' << reply.text_;
    case Reply::Type::kInteger:
      return os << ':' << reply.integer_;
    case Reply::Type::kString:
      return os << '"' << reply.text_ << '"';
    case Reply::Type::kArray:
      os << '[';
      for (std::size_t i = 0; i < reply.elements_.size(); ++i) {
        os << (i == 0 ? "" : ", ") << reply.elements_[i];
      }
      return os << ']';
  }
  return os;
}

void ReplyReader::Free::operator()(redisReader* reader) const { redisReaderFree(reader); }

ReplyReader::ReplyReader()
    : reader_(redisReaderCreateWithFunctions(const_cast<redisReplyObjectFunctions*>(&kFunctions))) {
  CHECK(reader_ != nullptr, "hiredis could not make a reader");
}

ReplyReader::~ReplyReader() = default;

errors::Status ReplyReader::Feed(std::string_view bytes) {
  if (redisReaderFeed(reader_.get(), bytes.data(), bytes.size()) != REDIS_OK) {
    return errors::Fail(errors::Error(reader_->errstr));
  }
  return {};
}

errors::Result<std::optional<Reply>> ReplyReader::Next() {
  void* object = nullptr;
  if (redisReaderGetReply(reader_.get(), &object) != REDIS_OK) {
    return errors::Fail(errors::Error(reader_->errstr));
  }
  if (object == nullptr) return std::optional<Reply>();
  std::unique_ptr<Reply> reply(static_cast<Reply*>(object));
  return std::optional<Reply>(std::move(*reply));
}

}  // namespace catalogue::redis
