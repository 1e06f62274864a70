#include "internal/redisdb/redis_store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/redisdb/payload.h"
#include "internal/redisdb/scripts.h"
#include "internal/redisdb/slots.h"
#include "pkg/check/check.h"
#include "pkg/redis/command.h"
#include "pkg/redis/errors.h"
#include "pkg/redis/script.h"

namespace catalogue::redisdb {
namespace {

namespace asio = boost::asio;
using produce::BatchOutcome;
using produce::Page;
using produce::StoredItem;
using redis::Reply;

constexpr std::string_view kRecords = "{produce}:records";
constexpr std::string_view kIds = "{produce}:ids";
constexpr std::string_view kFacets = "{produce}:facets";
constexpr std::string_view kByCode = "{produce}:by-code";
constexpr std::string_view kByName = "{produce}:by-name";
constexpr std::array<std::string_view, 5> kKeys = {kRecords, kIds, kFacets, kByCode, kByName};
// The keys of the writing scripts with the change feed: the five and the stream.
constexpr std::array<std::string_view, 6> kFeedKeys = {kRecords, kIds,    kFacets,
                                                       kByCode,  kByName, kChangeStream};

// The most members one run of the find script examines. A run costs Redis
// about 4 to 10 us a member (the facets read and matched, the matches' records
// read), so 100 keep it near 1 ms and under 5 ms on a busy machine; a page
// over 100,000 members pays about as much in all as with larger runs.
constexpr std::size_t kFindPiece = 100;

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

// The reply of a write script and, when replicas are asked for, how many
// acknowledged it (WAIT's answer).
struct WriteReply {
  Reply reply;
  std::optional<std::int64_t> replicas;
};

class RedisStore final : public produce::Store {
 public:
  RedisStore(std::shared_ptr<redis::Pool> pool, Replication replication, bool feed)
      : pool_(std::move(pool)),
        write_keys_(feed ? std::span<const std::string_view>(kFeedKeys)
                         : std::span<const std::string_view>(kKeys)),
        replication_(replication),
        wait_(replication.replicas == 0
                  ? std::string()
                  : redis::FormatCommand(
                        {"WAIT", std::to_string(replication.replicas),
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            replication.timeout)
                                            .count())})),
        batch_(std::string(kBatchScript)),
        remove_(std::string(kRemoveScript)),
        page_(std::string(kPageScript)),
        change_(std::string(kChangeScript)),
        find_(std::string(kFindScript)) {}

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
    auto call = RunWrite(remove_, args);
    errors::Result<WriteReply> written = co_await std::move(call);
    // A removal sent whose reply was lost may have happened.
    if (!written) co_return errors::Fail(SendError(written.error()));
    const Reply& reply = written->reply;
    if (reply.IsError()) co_return errors::Fail(Unavailable(reply.Text()));
    if (reply.Kind() != Reply::Type::kInteger) co_return errors::Fail(Malformed(reply));
    if (reply.Integer() == 0) co_return errors::Fail(produce::ErrItemNotFound);
    if (auto short_of = Unreplicated(*written)) co_return errors::Fail(*short_of);
    co_return errors::Status{};
  }

  asio::awaitable<errors::Result<produce::PutOutcome>> Put(StoredItem item,
                                                           produce::Expect expect) override {
    const std::string payload = EncodePayload(item.key, item.bytes);
    errors::Result<std::int64_t> done =
        co_await Change("put", item.key, item.bytes, payload, expect);
    if (!done) co_return errors::Fail(done.error());
    if (*done == -1) co_return errors::Fail(produce::ErrPreconditionFailed);
    if (*done == 0) co_return errors::Fail(Unavailable("the change script did not store a put"));
    std::string tag = produce::TagOf(item.key, item.bytes);
    co_return produce::PutOutcome{std::move(item), std::move(tag), *done == 1};
  }

  asio::awaitable<errors::Status> RemoveIf(std::string_view key, produce::Expect expect) override {
    errors::Result<std::int64_t> done = co_await Change("del", key, {}, {}, expect);
    if (!done) co_return errors::Fail(done.error());
    if (*done == -1) co_return errors::Fail(produce::ErrPreconditionFailed);
    if (*done == 0) co_return errors::Fail(produce::ErrItemNotFound);
    if (*done == 1) co_return errors::Fail(Unavailable("the change script stored on a removal"));
    co_return errors::Status{};
  }

  asio::awaitable<errors::Result<Page>> List(produce::PageRequest request) override {
    CHECK(request.limit >= 1, "a page of no items");
    CHECK(request.filter.Empty() || request.budget > request.limit,
          "a scan budget no larger than the page");
    CHECK(!request.after || request.after->Of() == request.order, "a cursor of another order");
    if (request.order != produce::Order::kId || !request.filter.Empty()) {
      co_return co_await FindPage(std::move(request));
    }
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
  // a refused one and those after it. Its arguments are written straight
  // from the batch into the command: the fields, the payloads, and the runs
  // of AppendOrderArgs.
  asio::awaitable<errors::Result<std::size_t>> InsertStep(const produce::ItemBatch& items,
                                                          std::size_t from, std::size_t to) {
    std::vector<produce::ItemFacets> facets;
    facets.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
      facets.push_back(produce::FacetsOf(items[i].key, items[i].bytes));
    }
    auto write = [&items, &facets, from, to](redis::CommandWriter& args) {
      for (std::size_t i = from; i < to; ++i) args.Add(FieldOf(items[i].key));
      for (std::size_t i = from; i < to; ++i) {
        const produce::ItemBatch::Entry item = items[i];
        args.AddWritten(PayloadSize(item.key, item.bytes),
                        [item](std::string& out) { AppendPayload(out, item.key, item.bytes); });
      }
      AppendOrderArgs(items, facets, from, args);
    };
    auto call = RunWrittenWrite(batch_, 5 * (to - from), std::move(write));
    errors::Result<WriteReply> written = co_await std::move(call);
    if (!written) co_return errors::Fail(SendError(written.error()));
    const Reply& reply = written->reply;
    if (reply.IsError()) co_return errors::Fail(Unavailable(reply.Text()));
    if (reply.Kind() != Reply::Type::kInteger || reply.Integer() < 0 ||
        static_cast<std::size_t>(reply.Integer()) > to - from) {
      co_return errors::Fail(Malformed(reply));
    }
    if (reply.Integer() > 0) {
      if (auto short_of = Unreplicated(*written)) co_return errors::Fail(*short_of);
    }
    co_return static_cast<std::size_t>(reply.Integer());
  }

  // The facets and the two order positions of each item, the runs that the
  // batch script files beside the payloads. Every write path that stores an
  // item passes them to its script, which keeps the five keys in step.
  // facets[i] is of item from + i of the batch.
  static void AppendOrderArgs(const produce::ItemBatch& items,
                              const std::vector<produce::ItemFacets>& facets, std::size_t from,
                              redis::CommandWriter& args) {
    for (const produce::ItemFacets& of : facets) args.Add(EncodeFacets(of));
    for (std::size_t i = 0; i < facets.size(); ++i) {
      args.Add(produce::OrderPosition(facets[i].code, items[from + i].key));
    }
    for (std::size_t i = 0; i < facets.size(); ++i) {
      args.Add(produce::OrderPosition(facets[i].name, items[from + i].key));
    }
  }

  static std::string_view OrderName(produce::Order order) {
    switch (order) {
      case produce::Order::kId:
        return "id";
      case produce::Order::kCode:
        return "code";
      case produce::Order::kName:
        return "name";
    }
    return "id";
  }

  // The cursor at a member of an order's sorted set.
  static errors::Result<produce::Cursor> CursorAt(produce::Order order, std::string_view member) {
    if (order == produce::Order::kId) return produce::Cursor::Parse(member);
    if (member.size() < 17 || member[member.size() - 17] != '\0') {
      return errors::Fail(Unavailable("a sorted set holds a member this store did not write"));
    }
    return produce::Cursor::InOrder(order, std::string(member));
  }

  // A filtered or sorted page, in runs of the find script of at most
  // kFindPiece members each, until limit + 1 matches (the last tells that
  // more follow), the end of the order, or the budget.
  asio::awaitable<errors::Result<Page>> FindPage(produce::PageRequest request) {
    const produce::Filter& filter = request.filter;
    const std::size_t budget =
        filter.Empty() ? std::numeric_limits<std::size_t>::max() : request.budget;
    const std::string q = filter.q;
    const std::string currency = filter.currency ? "=" + *filter.currency : std::string();
    const std::string low = filter.min_price ? std::to_string(*filter.min_price) : std::string();
    const std::string high = filter.max_price ? std::to_string(*filter.max_price) : std::string();
    std::string from = "-";
    if (request.after) {
      from = "(" + (request.order == produce::Order::kId ? request.after->Text()
                                                         : request.after->Position());
    }
    std::vector<std::pair<std::string, StoredItem>> found;  // member, item
    std::size_t examined = 0;
    std::string last;
    bool ended = false;
    while (found.size() <= request.limit && examined < budget && !ended) {
      const std::size_t piece = std::min(kFindPiece, budget - examined);
      const std::string count = std::to_string(piece);
      // limit + 1 - found, saturating: the one past the page tells of more.
      const std::size_t left = request.limit - found.size();
      const std::string want =
          std::to_string(left == std::numeric_limits<std::size_t>::max() ? left : left + 1);
      const std::array<std::string_view, 8> args{
          OrderName(request.order), from, count, want, q, currency, low, high};
      Slots::Slot slot = co_await page_slots_.Acquire();
      auto call = find_.Run(*pool_, kKeys, args);
      errors::Result<Reply> reply = co_await std::move(call);
      if (auto failed = CallError(reply)) co_return errors::Fail(*failed);
      const std::vector<Reply>* elements =
          reply->Kind() == Reply::Type::kArray ? &reply->Elements() : nullptr;
      if (elements == nullptr || elements->size() < 2 || elements->size() % 2 != 0 ||
          (*elements)[0].Kind() != Reply::Type::kInteger || (*elements)[0].Integer() < 0 ||
          static_cast<std::size_t>((*elements)[0].Integer()) > piece ||
          (*elements)[1].Kind() != Reply::Type::kString) {
        co_return errors::Fail(Malformed(*reply));
      }
      const auto seen = static_cast<std::size_t>((*elements)[0].Integer());
      for (std::size_t i = 2; i < elements->size(); i += 2) {
        if ((*elements)[i].Kind() != Reply::Type::kString) {
          co_return errors::Fail(Malformed(*reply));
        }
        errors::Result<StoredItem> item = Decode((*elements)[i + 1]);
        if (!item) co_return errors::Fail(item.error());
        found.emplace_back((*elements)[i].Text(), std::move(*item));
      }
      examined += seen;
      if (seen > 0) last = (*elements)[1].Text();
      from = "(" + last;
      // A run that stopped short of its piece without its matches ran out.
      ended = seen < piece && found.size() <= request.limit;
    }
    Page page;
    std::optional<std::string> next;
    if (found.size() > request.limit) {
      found.resize(request.limit);
      next = found.back().first;
    } else if (!ended && examined > 0) {
      next = last;
    }
    for (auto& [member, item] : found) page.items.push_back(std::move(item));
    if (next) {
      errors::Result<produce::Cursor> cursor = CursorAt(request.order, *next);
      if (!cursor)
        co_return errors::Fail(Unavailable("a sorted set holds a member this store did not write"));
      page.next = *cursor;
    }
    co_return page;
  }

  std::shared_ptr<redis::Pool> pool_;
  // The keys of the scripts that change items: with the stream when the
  // change feed is on.
  const std::span<const std::string_view> write_keys_;
  const Replication replication_;
  const std::string wait_;  // the WAIT command that follows each write, with replicas
  const redis::Script batch_;
  const redis::Script remove_;
  const redis::Script page_;
  const redis::Script change_;
  const redis::Script find_;

  // Runs the change script for op ("put" of bytes, their payload, or "del")
  // on key under expect; its integer reply (-1 to 2) or the failure.
  asio::awaitable<errors::Result<std::int64_t>> Change(std::string_view op, std::string_view key,
                                                       std::string_view bytes,
                                                       std::string_view payload,
                                                       const produce::Expect& expect) {
    const std::string field = FieldOf(key);
    const std::string header = std::to_string(EncodePayload(key, {}).size());
    const std::string seed = std::to_string(key.size()) + ":" + std::string(key);
    // A put files the item's facets and positions as the batch script does.
    std::string facets;
    std::string code;
    std::string name;
    if (op == "put") {
      const produce::ItemFacets of = produce::FacetsOf(key, bytes);
      facets = EncodeFacets(of);
      code = produce::OrderPosition(of.code, key);
      name = produce::OrderPosition(of.name, key);
    }
    std::vector<std::string_view> args{field,          op,     payload, header, seed,
                                       KindOf(expect), facets, code,    name};
    for (const std::string& tag : expect.tags) args.push_back(tag);
    auto call = RunWrite(change_, args);
    errors::Result<WriteReply> written = co_await std::move(call);
    // A change sent whose reply was lost may have happened.
    if (!written) co_return errors::Fail(SendError(written.error()));
    const Reply& reply = written->reply;
    if (reply.IsError()) co_return errors::Fail(Unavailable(reply.Text()));
    if (reply.Kind() != Reply::Type::kInteger || reply.Integer() < -1 || reply.Integer() > 2) {
      co_return errors::Fail(Malformed(reply));
    }
    // 1 and 2 changed the item.
    if (reply.Integer() >= 1) {
      if (auto short_of = Unreplicated(*written)) co_return errors::Fail(*short_of);
    }
    co_return reply.Integer();
  }

  // Runs a write script over the table's keys (and the stream's, with the
  // feed); with replicas asked for, WAIT
  // follows it on the same connection. Nothing else changes on the wire
  // without them.
  asio::awaitable<errors::Result<WriteReply>> RunWrite(const redis::Script& script,
                                                       std::span<const std::string_view> args) {
    if (replication_.replicas == 0) {
      auto call = script.Run(*pool_, write_keys_, args);
      errors::Result<Reply> reply = co_await std::move(call);
      if (!reply) co_return errors::Fail(reply.error());
      co_return WriteReply{std::move(*reply), std::nullopt};
    }
    auto call = script.RunFollowedBy(*pool_, write_keys_, args, wait_);
    errors::Result<std::vector<Reply>> replies = co_await std::move(call);
    if (!replies) co_return errors::Fail(replies.error());
    co_return Replicated(std::move(*replies));
  }

  // RunWrite of a script whose `args` arguments write(CommandWriter&) writes
  // straight into the command (Script::RunWritten).
  template <class WriteArgs>
  asio::awaitable<errors::Result<WriteReply>> RunWrittenWrite(const redis::Script& script,
                                                              std::size_t args, WriteArgs write) {
    if (replication_.replicas == 0) {
      auto call = script.RunWritten(*pool_, write_keys_, args, std::move(write));
      errors::Result<Reply> reply = co_await std::move(call);
      if (!reply) co_return errors::Fail(reply.error());
      co_return WriteReply{std::move(*reply), std::nullopt};
    }
    auto call = script.RunWrittenFollowedBy(*pool_, write_keys_, args, std::move(write), wait_);
    errors::Result<std::vector<Reply>> replies = co_await std::move(call);
    if (!replies) co_return errors::Fail(replies.error());
    co_return Replicated(std::move(*replies));
  }

  // The script's reply and the replicas WAIT counted.
  static WriteReply Replicated(std::vector<Reply> replies) {
    const Reply& waited = replies[1];
    // An error answer to WAIT (a server that refuses it) counts no replica.
    const std::int64_t acked = waited.Kind() == Reply::Type::kInteger ? waited.Integer() : 0;
    return WriteReply{std::move(replies[0]), acked};
  }

  // The error of a write that changed the table but reached fewer replicas
  // than asked within the wait: it happened on the primary, and may be lost
  // with it, so its outcome is unknown. None when enough acknowledged it.
  std::optional<errors::Error> Unreplicated(const WriteReply& written) const {
    if (!written.replicas || *written.replicas >= replication_.replicas) return std::nullopt;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(replication_.timeout).count();
    return OutcomeUnknown(Unavailable(
        std::to_string(*written.replicas) + " of " + std::to_string(replication_.replicas) +
        " replicas acknowledged the write within " + std::to_string(ms) + " ms"));
  }
  Slots page_slots_{kPageScriptsInFlight};
};

}  // namespace

std::shared_ptr<produce::Store> NewRedisStore(std::shared_ptr<redis::Pool> pool,
                                              Replication replication, bool feed) {
  CHECK(replication.replicas >= 0, "a negative number of replicas");
  return std::make_shared<RedisStore>(std::move(pool), replication, feed);
}

}  // namespace catalogue::redisdb
