// Store: where the catalogue keeps its items, in the catalogue's own terms.
// The produce service is its one caller; NewMemoryStore (memory_store.h) and
// the Redis store (internal/redisdb) implement it, and one contract suite
// (store_test.cc) holds every implementation to what this header says.
//
// Items. A stored item is a key and bytes (StoredItem). The key is what the
// item is found by: the service hands its code lower-cased; a store compares
// keys as bytes. The bytes are the item's JSON text, which a store keeps
// exactly and never reads.
//
// Order. Stored items stand in one order, ascending by the id of their key:
// the first 8 bytes of the key's SHA-256 digest read as a big-endian unsigned
// number. Two keys with one id are one item to a store (no known pair). Pages
// follow this order, so every store lists the same items the same way, and a
// Cursor (a position in it) made by one store is good for any other.
//
// Atomicity. A Remove is one atomic step of the store: it happens whole, at
// one instant between other callers' steps, or not at all. A batch of
// InsertNew, and the read of a page, is a sequence of such steps over
// consecutive runs of its items, in order (a store may make it one step), so
// what a batch stores is always a prefix of it, and a page is read as the
// pages of a walk are. An error wrapped around ErrStoreUnavailable
// means nothing of the batch, or of the step, ran, unless it is also wrapped
// around ErrOutcomeUnknown: then a step may have run (the reply was lost, or
// the failure came after earlier steps of a batch stored items) and the
// caller must read back to know. Every other error means the step ran as
// described.
//
// Thread safety: implementations are safe for concurrent calls from any
// threads. The store, and arguments passed by reference or view, must stay
// valid until the await completes.
//
// Errors: ErrItemExists, ErrItemNotFound, and errors wrapped around
// ErrStoreUnavailable (code unavailable) for a store that could not be asked
// or answered in a way it does not understand. Callers classify by code
// (errors::IsAlreadyExists and the others) or compare with these values.
//
// Versions. An item's tag (TagOf) is a strong validator of what is stored:
// it is made from the key and the bytes alone, the same way by every store,
// so instances sharing a store give one item one tag and nothing else needs
// keeping. Identical bytes under one key are one version and give one tag
// (a replace with the same bytes leaves the tag as it was). Put and RemoveIf
// test an Expect against the stored item and change it in the same atomic
// step: between the test and the change no other caller's step comes.
//
// Search: to filter and sort, a store reads the code, name and price from
// an item's bytes when they are the JSON text WriteJSON (item_json.h) makes
// (ItemFacets, search.h); other bytes count as an item of no name and no
// price whose code is its key. Every change (insert, Put, Remove, RemoveIf)
// keeps what search reads in the same atomic step as the change; tags are
// made from the item's bytes only.
//
// Growing the seam: later operations are additions beside these (a List over a second order named
// in PageRequest, a filter and a scan budget in PageRequest, after which `next` may stand where the
// budget ran out rather than after the last item shown).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace catalogue::produce {

// InsertNew's refusal of a key that is stored.
inline const errors::Error ErrItemExists{"record already exists",
                                         errors::ErrorCode::kAlreadyExists};
// Find and Remove of a key that is not stored.
inline const errors::Error ErrItemNotFound{"record does not exist", errors::ErrorCode::kNotFound};
// What a store wraps (errors::Wrap, "store unavailable: <reason>") around a
// failure to reach or understand its backend.
inline const errors::Error ErrStoreUnavailable{"store unavailable",
                                               errors::ErrorCode::kUnavailable};
// Put and RemoveIf when the stored item is not the one the Expect names.
inline const errors::Error ErrPreconditionFailed{"the stored item is not the one expected",
                                                 errors::ErrorCode::kFailedPrecondition};
// What a store wraps around a failure after which it cannot tell whether a
// write happened, or how much of a batch: a call sent whose reply never came,
// or a batch that failed after some of its items were stored. Wrapped around
// ErrStoreUnavailable, so it is one of those errors as well.
inline const errors::Error ErrOutcomeUnknown =
    errors::Wrap(ErrStoreUnavailable, "store unavailable: outcome unknown");
// Cursor::Parse of a text that no store made.
inline const errors::Error ErrBadCursor{"cursor is not one this server made",
                                        errors::ErrorCode::kInvalidArgument};

// An item as a store keeps it.
struct StoredItem {
  std::string key;    // the item's code lower-cased
  std::string bytes;  // the item's JSON text, exactly as given to InsertNew

  friend bool operator==(const StoredItem&, const StoredItem&) = default;
};

// The tag of the stored item of key and bytes: '"', the 40 lower-case hex
// digits of the SHA-1 digest of the key's length in decimal, ':', the key
// and the bytes, and '"' (an HTTP entity tag). A store that cannot hash in
// its own process makes the same text from the same input (the Redis store's
// scripts use redis.sha1hex).
std::string TagOf(std::string_view key, std::string_view bytes);

// TagOf's text, held in place: no allocation.
struct Tag {
  static constexpr std::size_t kSize = 42;  // the quotes and 40 hex digits
  std::array<char, kSize> text;

  std::string_view View() const { return {text.data(), text.size()}; }
};
// The tag TagOf gives, as a Tag.
Tag MakeTag(std::string_view key, std::string_view bytes);

// What a conditional change requires of the stored item of its key.
struct Expect {
  enum class Kind {
    kAnything,  // no condition
    kAbsent,    // no item is stored
    kPresent,   // an item is stored
    kTagIn,     // an item is stored whose TagOf is one of `tags`
  };
  Kind kind = Kind::kAnything;
  std::vector<std::string> tags;  // kTagIn only; quoted as TagOf gives them

  // Whether the stored item meets the condition: present tells whether one
  // is stored, key and bytes are its own (read only when present).
  bool MetBy(bool present, std::string_view key = {}, std::string_view bytes = {}) const;
};

// What a Put stored.
struct PutOutcome {
  StoredItem item;       // the item as now stored
  std::string tag;       // its TagOf
  bool created = false;  // whether no item of its key was stored before
};

// The items of one InsertNew, in order: keys and bytes packed in one buffer,
// so that a batch of n items costs a few allocations rather than n strings
// alive at once (the request path posts batches of many items).
class ItemBatch {
 public:
  // An item of one key and one text, views into the batch.
  struct Entry {
    std::string_view key;
    std::string_view bytes;
  };

  // Room for `items` items of `bytes` bytes of keys and texts in all.
  void Reserve(std::size_t items, std::size_t bytes) {
    spans_.reserve(items);
    text_.reserve(bytes);
  }

  // Appends an item of the key whose bytes append(std::string&) writes at the
  // end of the string it is given (and writes nothing else there).
  template <class Append>
  requires std::invocable<Append&, std::string&>
  void Add(std::string_view key, Append&& append) {
    AddWritten([key](std::string& out) { out += key; }, append);
  }
  // Appends an item whose key write_key(std::string&) and then whose bytes
  // append(std::string&) write at the end of the string they are given (and
  // write nothing else there): a key made from the item goes straight in.
  template <class WriteKey, class Append>
  requires std::invocable<WriteKey&, std::string&> && std::invocable<Append&, std::string&>
  void AddWritten(WriteKey&& write_key, Append&& append) {
    const std::size_t start = text_.size();
    write_key(text_);
    const std::size_t key = text_.size() - start;
    append(text_);
    spans_.push_back({start, key, text_.size() - start - key});
  }
  void Add(std::string_view key, std::string_view bytes) {
    Add(key, [bytes](std::string& out) { out += bytes; });
  }

  // Forgets every item, keeping the room.
  void Clear() {
    text_.clear();
    spans_.clear();
  }

  std::size_t Size() const { return spans_.size(); }
  bool Empty() const { return spans_.empty(); }
  Entry operator[](std::size_t i) const {
    const Span& s = spans_[i];
    const std::string_view text(text_);
    return {text.substr(s.start, s.key), text.substr(s.start + s.key, s.bytes)};
  }

 private:
  struct Span {
    std::size_t start;  // of the key; the bytes follow it
    std::size_t key;
    std::size_t bytes;
  };
  std::string text_;
  std::vector<Span> spans_;
};

// How a batch ended: the items stored, a prefix of the batch, and the error
// that stopped it (success when all were stored).
struct BatchOutcome {
  std::size_t stored = 0;
  errors::Status status;
};

// The orders a List can follow. kId is the store order above; kCode and
// kName order by the item's code or name under full case folding (FoldCase,
// casemap.h), ties by id. Each store keeps one ordered index per order and
// changes them in the same atomic step as the items.
enum class Order { kId, kCode, kName };

// A position in one order: a page continues with the items after it.
// Callers keep and hand back its Text(), safe in a URL: in id order 16
// lower-case hex digits; in the other orders an opaque text made by Text().
// Stores make it from the last item a page shows or examined.
class Cursor {
 public:
  // The cursor of a text that Text() gave (hex digits in either case);
  // ErrBadCursor for any other.
  static errors::Result<Cursor> Parse(std::string_view text);

  // The position of the item with this key in id order. For stores.
  static Cursor At(std::string_view key);
  // The position `position` (an OrderPosition) in a sorted order. For stores.
  // REQUIRES: order is not kId.
  static Cursor InOrder(Order order, std::string position);

  std::string Text() const;
  Order Of() const { return order_; }
  // The id of the key the position is at. For stores.
  std::uint64_t Id() const { return id_; }
  // In a sorted order, the OrderPosition the cursor stands at. For stores.
  const std::string& Position() const { return position_; }

  friend bool operator==(const Cursor&, const Cursor&) = default;

 private:
  explicit Cursor(std::uint64_t id) : id_(id) {}

  Order order_ = Order::kId;
  std::uint64_t id_;
  std::string position_;
};

// The place of an item in a sorted order, as the stores' ordered indexes hold
// it: the folded code or name, a NUL byte, then the id in 16 hex digits. Byte
// order of these texts is the order (a shorter folded text first, ties by id).
std::string OrderPosition(std::string_view folded, std::string_view key);

// What a List keeps of the items. Each field that is set must hold; an empty
// filter keeps every item.
struct Filter {
  std::string q = {};  // FoldCase'd; kept when inside the folded code or folded name
  std::optional<std::string> currency = {};    // kept when the price's currency is it exactly
  std::optional<std::int64_t> min_price = {};  // kept when the amount is at least this
  std::optional<std::int64_t> max_price = {};  // kept when the amount is at most this

  bool Empty() const { return q.empty() && !currency && !min_price && !max_price; }
};

// The most items one List examines when its filter is not empty.
inline constexpr std::size_t kScanBudget = 100000;

// Which items a List asks for.
// It has constructors rather than being an aggregate: g++ 12 frees twice the
// parameter of a coroutine braced from an aggregate that holds strings.
struct PageRequest {
  PageRequest() = default;
  PageRequest(std::optional<Cursor> from, std::size_t most) : after(std::move(from)), limit(most) {}

  std::optional<Cursor> after;  // none: from the first item in the order
  std::size_t limit = 1;        // the most items to show; REQUIRES: at least 1
  Order order = Order::kId;     // REQUIRES: after, when given, is a cursor of this order
  Filter filter;
  // With a filter, the most items examined; REQUIRES: above limit.
  std::size_t budget = kScanBudget;
};

// A page of items in the order asked for.
struct Page {
  std::vector<StoredItem> items;
  // Where the next page starts. Without a filter: given exactly when items
  // follow this page's last one (it is then that item's position). With a
  // filter: given when matches may follow, at the last item shown or, when
  // the budget ran out first, at the last item examined; absent when no
  // later item matches.
  std::optional<Cursor> next;
};

// One change a step made to the stored items, as a ChangeSink sees it.
struct Change {
  enum class Kind : std::uint8_t {
    kCreated,  // the key was not stored; bytes are its item now
    kUpdated,  // the key's item was replaced (or stored anew): bytes are its item now
    kDeleted,  // the key is no longer stored; bytes are empty
  };
  Kind kind = Kind::kCreated;
  std::string_view key;
  std::string_view bytes;        // the item after the change
  std::string_view before = {};  // kDeleted: the bytes of the item removed; else empty
};

// What a store holds after a step: the sink's measure of the live data.
struct Footprint {
  std::size_t items = 0;
  std::uint64_t bytes = 0;  // keys and item texts
};

// The outcome of recording a step's changes, awaited by the store after it
// has released its lock and before it answers the step's caller.
class Durability {
 public:
  virtual ~Durability() = default;
  // Success once the changes are kept as the sink promises (on disk, for a
  // journal), else an error wrapped around ErrStoreUnavailable. Completes on
  // the awaiting coroutine's executor, never blocking its thread.
  virtual boost::asio::awaitable<errors::Status> Wait() = 0;
};

// Hears every change a store makes: a journal that keeps them, a feed that
// sends them on. A store that has a sink calls it inside the same hold of its
// write lock as the change itself, so the sink sees changes in the order they
// took effect, one call per step (a batch gives one change per stored item,
// in batch order; a step that changed nothing gives no call).
//
// Thread safety: both members are called with the store's write lock held
// and so never run at once for one store; they must not block for long nor
// call back into the store.
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  // Whether the store may make changes now; an error (wrapped around
  // ErrStoreUnavailable) refuses the step before anything changes.
  virtual errors::Status Admit() = 0;
  // The changes of one step and what the store holds after it; null when
  // there is nothing to wait for before answering.
  virtual std::shared_ptr<Durability> Record(std::span<const Change> changes,
                                             const Footprint& after) = 0;
};

// What Read and ReadPage hand the items they found to, in place of copies:
// the views are valid during the call only, and the call must not call the
// store (a store may hold a lock of its own meanwhile). Calls come in item
// order, on the thread of the read, before its await completes.
class ItemVisitor {
 public:
  virtual void Visit(std::span<const ItemBatch::Entry> items) = 0;

 protected:
  ~ItemVisitor() = default;
};

class Store {
 public:
  virtual ~Store() = default;

  // Stores the items in batch order, each under its key unless that key is
  // stored, in atomic steps of consecutive items (see Atomicity). The first
  // item whose key is stored (by an earlier call, or earlier in this batch)
  // when its step runs stops the batch with ErrItemExists: the items before it
  // stay stored, it and those after it are not stored. So of two batches
  // that begin with the same key, at most one stores anything. An empty batch
  // succeeds and stores nothing.
  virtual boost::asio::awaitable<BatchOutcome> InsertNew(ItemBatch items) = 0;

  // The stored item of the key; ErrItemNotFound when there is none.
  virtual boost::asio::awaitable<errors::Result<StoredItem>> Find(std::string_view key) = 0;

  // Removes the stored item of the key, after which the key can be stored
  // again; ErrItemNotFound when there is none.
  virtual boost::asio::awaitable<errors::Status> Remove(std::string_view key) = 0;

  // Stores item under its key, in place of the item stored there or anew,
  // when expect is met by the stored item (none when absent), the test and
  // the change in one atomic step; ErrPreconditionFailed, with nothing
  // changed, when it is not. A replaced item keeps its place in the order.
  virtual boost::asio::awaitable<errors::Result<PutOutcome>> Put(StoredItem item,
                                                                 Expect expect) = 0;

  // Removes the stored item of the key when expect is met by it, the test and
  // the removal in one atomic step. ErrItemNotFound when none is stored
  // (whatever expect says), ErrPreconditionFailed when it is not met.
  virtual boost::asio::awaitable<errors::Status> RemoveIf(std::string_view key, Expect expect) = 0;

  // Up to request.limit items in request.order, after request.after, that
  // request.filter keeps; with a filter at most request.budget items are
  // examined. A page is read in atomic steps of consecutive items (see
  // Atomicity). Within a page and across the pages of a walk, an item stored
  // the whole time is shown exactly once when it matches; one stored,
  // removed or changed meanwhile may or may not be.
  virtual boost::asio::awaitable<errors::Result<Page>> List(PageRequest request) = 0;

  // How many items are stored.
  virtual boost::asio::awaitable<errors::Result<std::size_t>> Count() = 0;

  // Find without the copy: hands the stored item of the key to visit, in one
  // call with one item; ErrItemNotFound, with no call, when there is none.
  // The same answers and errors as Find. By default through Find.
  virtual boost::asio::awaitable<errors::Status> Read(std::string_view key, ItemVisitor& visit);

  // List without the copies: hands the items of the page List(request) gives
  // to visit, in order, in one or more calls (none for an empty page), and
  // gives the page's next. The same pages and errors as List; after an error
  // some items may have been visited. By default through List.
  virtual boost::asio::awaitable<errors::Result<std::optional<Cursor>>> ReadPage(
      PageRequest request, ItemVisitor& visit);

  // Whether the store can serve calls now; an in-memory store always can.
  virtual bool Available() const = 0;
};

}  // namespace catalogue::produce
