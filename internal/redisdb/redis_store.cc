#include "internal/redisdb/redis_store.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/redisdb/payload.h"
#include "internal/redisdb/scripts.h"
#include "internal/redisdb/slots.h"
#include "pkg/check/check.h"
#include "pkg/redis/errors.h"
#include "pkg/redis/script.h"

namespace redisdb {
namespace {

namespace asio = boost::asio;
using produce::BatchOutcome;
using produce::Page;
using produce::StoredItem;
using redis::Reply;

constexpr std::string_view kRecords = "{produce}:records";
constexpr std::string_view kIds = "{produce}:ids";
constexpr std::array<std::string_view, 2> kKeys = {kRecords, kIds};

errors::Error Unavailable(std::string_view reason) {
  return errors::Wrap(produce::ErrStoreUnavailable, "store unavailable: " + std::string(reason));
}

// failed, wrapped (message unchanged) so that it says the outcome is unknown.
errors::Error OutcomeUnknown(const errors::Error& failed) {
  if (errors::Is(failed, produce::ErrOutcomeUnknown)) return failed;
  return errors::Wrap(produce::ErrOutcomeUnknown, failed.Message());
}

// The error of a call that failed or was answered with an error; none for a
// reply to look at.
std::optional<errors::Error> CallError(const errors::Result<Reply>& reply) {
  if (!reply) return Unavailable(reply.error().Message());
  if (reply->IsError()) return Unavailable(reply->Text());
  return std::nullopt;
}

// The error of a write that went wrong in the transport. Only a call made
// while there was no connection is known not to have run; any other was sent
// (or may have been) and its reply was lost.
errors::Error SendError(const errors::Error& failed) {
  if (errors::Is(failed, redis::ErrUnavailable)) return Unavailable(failed.Message());
  return OutcomeUnknown(Unavailable(failed.Message()));
}

// A reply of a shape no script of this store gives, shown in part.
errors::Error Malformed(const Reply& reply) {
  constexpr std::size_t kShown = 120;
  std::ostringstream text;
  text << reply;
  std::string shown = std::move(text).str();
  if (shown.size() > kShown) shown.replace(kShown, std::string::npos, "...");
  return Unavailable("unexpected reply " + shown);
}

// The item of a stored payload.
errors::Result<StoredItem> Decode(const Reply& reply) {
  if (reply.Kind() != Reply::Type::kString) return errors::Fail(Malformed(reply));
  std::optional<StoredItem> item = DecodePayload(reply.Text());
  if (!item) return errors::Fail(Unavailable("a stored record is not one this store wrote"));
  return std::move(*item);
}

// The condition argument of the change script.
std::string_view KindOf(const produce::Expect& expect) {
  switch (expect.kind) {
    case produce::Expect::Kind::kAnything:
      return "any";
    case produce::Expect::Kind::kAbsent:
      return "absent";
    case produce::Expect::Kind::kPresent:
      return "present";
    case produce::Expect::Kind::kTagIn:
      return "tag";
  }
  return "any";
}

// The count of a page script: limit and one more, which tells whether more
// follow; -1 (all) when that does not fit Redis's integers.
std::string PageCount(std::size_t limit) {
  constexpr auto kMost = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  return limit >= kMost ? std::string("-1") : std::to_string(limit + 1);
}

class RedisStore final : public produce::Store {
 public:
  explicit RedisStore(std::shared_ptr<redis::Pool> pool)
      : pool_(std::move(pool)),
        batch_(std::string(kBatchScript)),
        remove_(std::string(kRemoveScript)),
        page_(std::string(kPageScript)),
        change_(std::string(kChangeScript)) {}

  asio::awaitable<BatchOutcome> InsertNew(produce::ItemBatch items) override {
    BatchOutcome outcome;
    for (std::size_t from = 0; from < items.Size(); from += kBatchScriptItems) {
      const std::size_t to = std::min(items.Size(), from + kBatchScriptItems);
      errors::Result<std::size_t> stored = co_await InsertStep(items, from, to);
      if (!stored) {
        // Once a step stored items, the caller cannot know how many without
        // reading back, as after a lost reply.
        outcome.status =
            errors::Fail(outcome.stored > 0 ? OutcomeUnknown(stored.error()) : stored.error());
        co_return outcome;
      }
      outcome.stored += *stored;
      if (*stored < to - from) {
        outcome.status = errors::Fail(produce::ErrItemExists);
        co_return outcome;
      }
    }
    co_return outcome;
  }

  asio::awaitable<errors::Result<StoredItem>> Find(std::string_view key) override {
    const std::string field = FieldOf(key);
    errors::Result<Reply> reply = co_await pool_->Exec("HGET", kRecords, field);
    if (auto failed = CallError(reply)) co_return errors::Fail(*failed);
    if (reply->IsNil()) co_return errors::Fail(produce::ErrItemNotFound);
    co_return Decode(*reply);
  }

  asio::awaitable<errors::Status> Remove(std::string_view key) override {
    const std::string field = FieldOf(key);
    const std::array<std::string_view, 1> args{field};
    auto call = remove_.Run(*pool_, kKeys, args);
    errors::Result<Reply> reply = co_await std::move(call);
    // A removal sent whose reply was lost may have happened.
    if (!reply) co_return errors::Fail(SendError(reply.error()));
    if (auto failed = CallError(reply)) co_return errors::Fail(*failed);
    if (reply->Kind() != Reply::Type::kInteger) co_return errors::Fail(Malformed(*reply));
    if (reply->Integer() == 0) co_return errors::Fail(produce::ErrItemNotFound);
    co_return errors::Status{};
  }

  asio::awaitable<errors::Result<produce::PutOutcome>> Put(StoredItem item,
                                                           produce::Expect expect) override {
    const std::string payload = EncodePayload(item.key, item.bytes);
    errors::Result<std::int64_t> done = co_await Change("put", item.key, payload, expect);
    if (!done) co_return errors::Fail(done.error());
    if (*done == -1) co_return errors::Fail(produce::ErrPreconditionFailed);
    if (*done == 0) co_return errors::Fail(Unavailable("the change script did not store a put"));
    std::string tag = produce::TagOf(item.key, item.bytes);
    co_return produce::PutOutcome{std::move(item), std::move(tag), *done == 1};
  }

  asio::awaitable<errors::Status> RemoveIf(std::string_view key, produce::Expect expect) override {
    errors::Result<std::int64_t> done = co_await Change("del", key, {}, expect);
    if (!done) co_return errors::Fail(done.error());
    if (*done == -1) co_return errors::Fail(produce::ErrPreconditionFailed);
    if (*done == 0) co_return errors::Fail(produce::ErrItemNotFound);
    if (*done == 1) co_return errors::Fail(Unavailable("the change script stored on a removal"));
    co_return errors::Status{};
  }

  asio::awaitable<errors::Result<Page>> List(produce::PageRequest request) override {
    CHECK(request.limit >= 1, "a page of no items");
    Page page;
    page.items.reserve(std::min(request.limit, kPageScriptItems));
    std::optional<produce::Cursor> after = request.after;
    for (;;) {
      const std::size_t want = std::min(kPageScriptItems, request.limit - page.items.size());
      errors::Result<bool> more = co_await ReadPiece(after, want, page.items);
      if (!more) co_return errors::Fail(more.error());
      if (!*more) break;
      if (page.items.size() == request.limit) {
        page.next = produce::Cursor::At(page.items.back().key);
        break;
      }
      after = produce::Cursor::At(page.items.back().key);
    }
    co_return page;
  }

  asio::awaitable<errors::Result<std::size_t>> Count() override {
    errors::Result<Reply> reply = co_await pool_->Exec("ZCARD", kIds);
    if (auto failed = CallError(reply)) co_return errors::Fail(*failed);
    if (reply->Kind() != Reply::Type::kInteger || reply->Integer() < 0) {
      co_return errors::Fail(Malformed(*reply));
    }
    co_return static_cast<std::size_t>(reply->Integer());
  }

  bool Available() const override { return pool_->Available(); }

 private:
  // One page script: up to `want` items after `after`, appended to items;
  // whether more follow them.
  asio::awaitable<errors::Result<bool>> ReadPiece(const std::optional<produce::Cursor>& after,
                                                  std::size_t want,
                                                  std::vector<StoredItem>& items) {
    // "(" makes the bound exclusive; "-" is the lowest of all.
    std::string from(1, after ? '(' : '-');
    if (after) from += after->Text();
    const std::string count = PageCount(want);
    const std::array<std::string_view, 2> args{from, count};
    Slots::Slot slot = co_await page_slots_.Acquire();
    auto call = page_.Run(*pool_, kKeys, args);
    errors::Result<Reply> reply = co_await std::move(call);
    if (auto failed = CallError(reply)) co_return errors::Fail(*failed);
    if (reply->Kind() != Reply::Type::kArray) co_return errors::Fail(Malformed(*reply));
    const std::vector<Reply>& elements = reply->Elements();
    for (std::size_t i = 0; i < elements.size() && i < want; ++i) {
      errors::Result<StoredItem> item = Decode(elements[i]);
      if (!item) co_return errors::Fail(item.error());
      items.push_back(std::move(*item));
    }
    co_return elements.size() > want;
  }

  // One script over items [from, to): how many of them it stored, all but
  // a refused one and those after it.
  asio::awaitable<errors::Result<std::size_t>> InsertStep(const produce::ItemBatch& items,
                                                          std::size_t from, std::size_t to) {
    std::vector<std::string> texts;
    texts.reserve(2 * (to - from));
    for (std::size_t i = from; i < to; ++i) texts.push_back(FieldOf(items[i].key));
    for (std::size_t i = from; i < to; ++i) {
      texts.push_back(EncodePayload(items[i].key, items[i].bytes));
    }
    const std::vector<std::string_view> args(texts.begin(), texts.end());
    auto call = batch_.Run(*pool_, kKeys, args);
    errors::Result<Reply> reply = co_await std::move(call);
    if (!reply) co_return errors::Fail(SendError(reply.error()));
    if (reply->IsError()) co_return errors::Fail(Unavailable(reply->Text()));
    if (reply->Kind() != Reply::Type::kInteger || reply->Integer() < 0 ||
        static_cast<std::size_t>(reply->Integer()) > to - from) {
      co_return errors::Fail(Malformed(*reply));
    }
    co_return static_cast<std::size_t>(reply->Integer());
  }

  std::shared_ptr<redis::Pool> pool_;
  const redis::Script batch_;
  const redis::Script remove_;
  const redis::Script page_;
  const redis::Script change_;

  // Runs the change script for op ("put" with payload, or "del") on key under
  // expect; its integer reply (-1 to 2) or the failure.
  asio::awaitable<errors::Result<std::int64_t>> Change(std::string_view op, std::string_view key,
                                                       std::string_view payload,
                                                       const produce::Expect& expect) {
    const std::string field = FieldOf(key);
    const std::string header = std::to_string(EncodePayload(key, {}).size());
    const std::string seed = std::to_string(key.size()) + ":" + std::string(key);
    std::vector<std::string_view> args{field, op, payload, header, seed, KindOf(expect)};
    for (const std::string& tag : expect.tags) args.push_back(tag);
    auto call = change_.Run(*pool_, kKeys, args);
    errors::Result<Reply> reply = co_await std::move(call);
    // A change sent whose reply was lost may have happened.
    if (!reply) co_return errors::Fail(SendError(reply.error()));
    if (auto failed = CallError(reply)) co_return errors::Fail(*failed);
    if (reply->Kind() != Reply::Type::kInteger || reply->Integer() < -1 || reply->Integer() > 2) {
      co_return errors::Fail(Malformed(*reply));
    }
    co_return reply->Integer();
  }
  Slots page_slots_{kPageScriptsInFlight};
};

}  // namespace

std::shared_ptr<produce::Store> NewRedisStore(std::shared_ptr<redis::Pool> pool) {
  return std::make_shared<RedisStore>(std::move(pool));
}

}  // namespace redisdb
