/*
 * Keeps a table's records in a Redis hash and their ids in a sorted set, and changes the two
 * together inside Lua scripts so that they stay in step. Each call first checks the column without
 * touching Redis, then sends its command or script through the pool and sorts the reply: a failed
 * call or an error reply, a reply of the wrong shape, a table error such as an absent id, or a
 * result. Records are encoded on the way in and pass through Decode on the way out.
 */
#include "internal/redisdb/redis_ramdb.h"

#include <array>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/redisdb/payload.h"
#include "pkg/ramdb/column.h"
#include "pkg/ramdb/errors.h"
#include "pkg/redis/batch_insert.h"
#include "pkg/redis/script.h"

namespace redisdb {
namespace {

namespace asio = boost::asio;
using redis::Reply;

// HDEL and ZREM of one id in one step; 1 when it was stored, else 0.
constexpr std::string_view kDeleteScript = R"lua(
if redis.call('HDEL', KEYS[1], ARGV[1]) == 0 then
  return 0
end
redis.call('ZREM', KEYS[2], ARGV[1])
return 1
)lua";

// ARGV[1] the lowest id bound ("-" or "(<id>"), ARGV[2] the page size (-1:
// all). The records of the ids in the range, in id order, read in one step
// so that a page is never torn by a concurrent change. HMGET goes in chunks:
// Lua's unpack has a bounded stack.
constexpr std::string_view kSelectScript = R"lua(
local ids = redis.call('ZRANGE', KEYS[2], ARGV[1], '+', 'BYLEX', 'LIMIT', 0, ARGV[2])
local out = {}
for from = 1, #ids, 1000 do
  local to = math.min(from + 999, #ids)
  local records = redis.call('HMGET', KEYS[1], unpack(ids, from, to))
  for i = 1, #records do
    out[#out + 1] = records[i]
  end
end
return out
)lua";

// Wraps the sentinel, so callers can test for ErrStoreUnavailable with errors::Is while the
// message still carries the reason.
errors::Error Unavailable(std::string_view reason) {
  return errors::Wrap(interfaces::ErrStoreUnavailable, "store unavailable: " + std::string(reason));
}

// The error of a call that failed or was answered with an error; none for a
// reply to look at.
std::optional<errors::Error> CallError(const errors::Result<Reply>& reply) {
  // The call itself is looked at first, since a failed one has no reply to read.
  if (!reply) return Unavailable(reply.error().Message());
  if (reply->IsError()) return Unavailable(reply->Text());
  return std::nullopt;
}

// A reply of a shape no script of this store gives, shown in part.
errors::Error Malformed(const Reply& reply) {
  constexpr std::size_t kShown = 120;
  std::ostringstream text;
  text << reply;
  std::string shown = std::move(text).str();
  // A reply can hold a whole page of records, so the message is cut: 500 characters become the
  // first 120 and "...".
  if (shown.size() > kShown) shown.replace(kShown, std::string::npos, "...");
  return Unavailable("unexpected reply " + shown);
}

// "{<table>}:<name>": the hash tag keeps a table's keys in one slot.
std::string TableKey(std::string_view table, std::string_view name) {
  // For table "t" and name "ids" this gives "{t}:ids": the three extra characters reserved are the
  // two braces and the colon.
  std::string key;
  key.reserve(table.size() + name.size() + 3);
  key += '{';
  key += table;
  key += "}:";
  key += name;
  return key;
}

// The members other than the pool are const after construction, so calls that overlap share no
// changing state here; what they race for is settled in Redis, where a script runs as one step.
class RedisRamDB final : public interfaces::RamDB {
 public:
  RedisRamDB(std::shared_ptr<redis::Pool> pool, std::string_view table,
             std::string_view indexColumn)
      : pool_(std::move(pool)),
        records_(TableKey(table, "records")),
        ids_(TableKey(table, "ids")),
        column_(indexColumn),
        insert_(std::string(redis::kBatchInsertScript)),
        delete_(std::string(kDeleteScript)),
        select_(std::string(kSelectScript)) {}

  asio::awaitable<errors::Status> Delete(const ramdb::RecordPtr& r) override {
    if (r->KeyColumn() != column_.Text()) co_return errors::Fail(ramdb::ErrNoIndex);
    // args and keys hold views, not copies. id lives in the coroutine frame, so the text stays
    // valid while the call is suspended.
    const std::string id = IdHex(r->Id());
    const std::array<std::string_view, 1> args{id};
    const auto keys = Keys();
    auto call = delete_.Run(*pool_, keys, args);
    errors::Result<Reply> reply = co_await std::move(call);
    if (auto failed = CallError(reply)) co_return errors::Fail(*failed);
    if (reply->Kind() != Reply::Type::kInteger) co_return errors::Fail(Malformed(*reply));
    // The script answers 0 when HDEL removed nothing, and then it has left the sorted set alone
    // too.
    if (reply->Integer() == 0) co_return errors::Fail(ramdb::ErrNoRecord);
    co_return errors::Status{};
  }

  asio::awaitable<errors::Result<ramdb::RecordPtr>> Get(std::string_view column,
                                                        std::string_view key) override {
    if (column != column_.Text()) co_return errors::Fail(ramdb::ErrNoIndex);
    const std::string id = IdHex(ramdb::KeyHash(key));
    errors::Result<Reply> reply = co_await pool_->Exec("HGET", records_, id);
    if (auto failed = CallError(reply)) co_return errors::Fail(*failed);
    // HGET answers nil for an absent field. This must come before Decode, which would report nil
    // as a malformed reply.
    if (reply->IsNil()) co_return errors::Fail(ramdb::ErrNoRecord);
    co_return Decode(*reply);
  }

  asio::awaitable<errors::Status> Insert(ramdb::RecordPtr r) override {
    // A batch of one, so a single insert follows the same rules and gives the same errors as
    // InsertBatch.
    std::vector<ramdb::RecordPtr> one;
    one.push_back(std::move(r));
    interfaces::InsertOutcome outcome = co_await InsertBatch(std::move(one));
    co_return outcome.status;
  }

  asio::awaitable<interfaces::InsertOutcome> InsertBatch(
      std::vector<ramdb::RecordPtr> records) override {
    // The records up to the first of another column go to the script; that
    // one is refused as the table refuses it, once those before it are in.
    std::size_t run = 0;
    while (run < records.size() && records[run]->KeyColumn() == column_.Text()) ++run;
    // Nothing can be sent: an empty batch succeeds with 0 stored, while a batch whose first record
    // has another column is refused.
    if (run == 0) {
      if (records.empty()) co_return interfaces::InsertOutcome{};
      co_return interfaces::InsertOutcome{0, errors::Fail(ramdb::ErrNoIndex)};
    }
    std::vector<std::string> texts;
    // The ids go first and then the payloads in the same order, so with run = 3 the arguments are
    // id0 id1 id2 p0 p1 p2. args is built after texts is complete, because growing the vector
    // could move the strings its views point into.
    texts.reserve(2 * run);
    for (std::size_t i = 0; i < run; ++i) texts.push_back(IdHex(records[i]->Id()));
    for (std::size_t i = 0; i < run; ++i) texts.push_back(EncodeRecord(*records[i]));
    const std::vector<std::string_view> args(texts.begin(), texts.end());
    const auto keys = Keys();
    auto call = insert_.Run(*pool_, keys, args);
    errors::Result<Reply> reply = co_await std::move(call);
    if (auto failed = CallError(reply))
      co_return interfaces::InsertOutcome{0, errors::Fail(*failed)};
    // The range is checked before the count is used: a negative one would turn huge when cast, and
    // one above run would claim records that were not sent.
    if (reply->Kind() != Reply::Type::kInteger || reply->Integer() < 0 ||
        static_cast<std::size_t>(reply->Integer()) > run) {
      co_return interfaces::InsertOutcome{0, errors::Fail(Malformed(*reply))};
    }
    const auto stored = static_cast<std::size_t>(reply->Integer());
    // The count is also the index of the record that stopped the batch: 2 of 4 stored means
    // records[2] met a stored id. This outranks a wrong column further on, since the batch never
    // got that far.
    if (stored < run)
      co_return interfaces::InsertOutcome{stored, errors::Fail(ramdb::ErrRecordExists)};
    if (run < records.size())
      co_return interfaces::InsertOutcome{run, errors::Fail(ramdb::ErrNoIndex)};
    co_return interfaces::InsertOutcome{run, {}};
  }

  asio::awaitable<errors::Result<std::vector<ramdb::RecordPtr>>> Select(
      std::string_view column) override {
    // The largest size_t is over the int64 limit, so SelectPage turns it into "-1", which LIMIT
    // takes as no limit.
    co_return co_await SelectPage(column, std::nullopt, std::numeric_limits<std::size_t>::max());
  }

  asio::awaitable<errors::Result<std::vector<ramdb::RecordPtr>>> SelectPage(
      std::string_view column, std::optional<std::uint64_t> after, std::size_t limit) override {
    if (column != column_.Text()) co_return errors::Fail(ramdb::ErrNoIndex);
    if (limit == 0) co_return std::vector<ramdb::RecordPtr>{};
    // "(" makes the bound exclusive; "-" is the lowest of all.
    std::string from(1, after ? '(' : '-');
    // The id need not be stored: the range begins at the next higher one. An after of 0 gives
    // "(0000000000000000".
    if (after) from += IdHex(*after);
    const std::string count =
        limit > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
            ? std::string("-1")
            : std::to_string(limit);
    // The order is fixed by the script: ARGV[1] is the bound and ARGV[2] the count.
    const std::array<std::string_view, 2> args{from, count};
    const auto keys = Keys();
    auto call = select_.Run(*pool_, keys, args);
    errors::Result<Reply> reply = co_await std::move(call);
    if (auto failed = CallError(reply)) co_return errors::Fail(*failed);
    if (reply->Kind() != Reply::Type::kArray) co_return errors::Fail(Malformed(*reply));
    std::vector<ramdb::RecordPtr> out;
    out.reserve(reply->Elements().size());
    // An id in the set with no record in the hash comes back as nil, which Decode refuses. One bad
    // element fails the whole page, so callers don't get a page with silent gaps.
    for (const Reply& element : reply->Elements()) {
      errors::Result<ramdb::RecordPtr> record = Decode(element);
      if (!record) co_return errors::Fail(record.error());
      out.push_back(std::move(*record));
    }
    co_return out;
  }

  asio::awaitable<errors::Result<std::size_t>> Count(std::string_view column) override {
    if (column != column_.Text()) co_return errors::Fail(ramdb::ErrNoIndex);
    // Counts the ids in the sorted set, which equals the number of records as long as both are
    // changed together.
    errors::Result<Reply> reply = co_await pool_->Exec("ZCARD", ids_);
    if (auto failed = CallError(reply)) co_return errors::Fail(*failed);
    if (reply->Kind() != Reply::Type::kInteger || reply->Integer() < 0) {
      co_return errors::Fail(Malformed(*reply));
    }
    co_return static_cast<std::size_t>(reply->Integer());
  }

  bool Available() const override { return pool_->Available(); }

 private:
  // The order is what the scripts expect: KEYS[1] is the hash and KEYS[2] the sorted set. The
  // views point into members, so this object must outlive the call.
  std::array<std::string_view, 2> Keys() const { return {records_, ids_}; }

  // Turns one stored payload into a record, for Get and SelectPage alike. A text that does not
  // parse, or that names another column, is reported as a store failure rather than as an absent
  // record.
  errors::Result<ramdb::RecordPtr> Decode(const Reply& reply) const {
    if (reply.Kind() != Reply::Type::kString) return errors::Fail(Malformed(reply));
    std::optional<ramdb::RecordPtr> record = DecodeRecord(reply.Text(), column_);
    if (!record) return errors::Fail(Unavailable("a stored record is not one this store wrote"));
    return std::move(*record);
  }

  std::shared_ptr<redis::Pool> pool_;
  const std::string records_;
  const std::string ids_;
  const ramdb::ColumnName column_;
  const redis::Script insert_;
  const redis::Script delete_;
  const redis::Script select_;
};

}  // namespace

std::shared_ptr<interfaces::RamDB> NewRedisRamDB(std::shared_ptr<redis::Pool> pool,
                                                 std::string_view table,
                                                 std::string_view indexColumn) {
  return std::make_shared<RedisRamDB>(std::move(pool), table, indexColumn);
}

}  // namespace redisdb
