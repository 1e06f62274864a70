// Reading items from JSON text: the request bodies of POST and PUT and the
// text a catalogue record stores.
//
// Reading has two kinds of failure: an ordinary decoding error (an
// errors::Error result), and a price object without a numeric "amount" or a
// string "currency", which throws PriceError out of the reader (except the
// strict readers, which never throw). Either way the whole text is first
// checked to be well-formed JSON (invalid UTF-8 included); a syntax error
// anywhere wins over every other outcome. The readers keep no state between
// calls and are safe to call from any thread.
#pragma once

#include <boost/stacktrace/stacktrace.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/produce/item.h"
#include "pkg/errors/errors.h"
#include "pkg/stacktrace/traced_error.h"

namespace catalogue::produce {

// Thrown by the readers for a price object whose "amount" is missing or not a
// number, or whose "currency" is missing or not a string. Carries the stack
// where it was raised, for the failure report.
class PriceError : public stacktrace::TracedError {
 public:
  using TracedError::TracedError;
};

// Decoding errors with a fixed cause. JSON syntax errors are made per call,
// with the position and the parser's reason. All are invalid arguments.
inline const errors::Error ErrNotList{"json: the produce list is not an array",
                                      errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrItemNotObject{"json: a produce item is not an object",
                                            errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrCodeNotString{"json: a produce item's code is not a string",
                                            errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrNameNotString{"json: a produce item's name is not a string",
                                            errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrPriceNotObject{"json: a produce item's price is not an object",
                                             errors::ErrorCode::kInvalidArgument};
inline const errors::Error ErrPriceNumberRange{
    "json: a number in a price is out of the range of a double",
    errors::ErrorCode::kInvalidArgument};

// Decodes a request body: a JSON array of items, or null for an empty list.
// Members of an item are matched without regard to ASCII case, the last of a
// name wins and unknown members are skipped unread. A code or name that is
// not a string, or an element that is not an object, is noted and decoding
// goes on (the first noted error is returned at the end); a price that is not
// an object or null, or a price object holding a number out of the range of a
// double, ends decoding at once. Throws PriceError as described above.
errors::Result<std::vector<Item>> DecodeItems(std::string_view body);

// Takes the items of a list as DecodeItemsInto reads them: the item's place
// in the array and the item, which the sink may move from.
using ItemSink = std::function<void(std::size_t index, Item& item)>;

// Decodes a request body by the rules and with the result of DecodeItems,
// but hands each item to sink as soon as it is read instead of keeping a
// list, so that a large body is never held as a list of items beside what
// is made of it. The sink sees items before the outcome is known: when the
// result is an error (or PriceError is thrown), what it was given is of no
// use. Items come in array order; a text read a second time (one with an
// exponent beyond the parser's range) starts again at index 0.
errors::Status DecodeItemsInto(std::string_view body, const ItemSink& sink);

// One thing wrong with a body, as the strict decoding reports it.
struct FieldError {
  std::optional<std::size_t> index;  // the item's place in the array; none for the whole body
  std::string field;                 // dotted path in the item, e.g. "price.amount"; "" for itself
  std::string reason;                // short and fixed, e.g. "not an integer"

  friend bool operator==(const FieldError&, const FieldError&) = default;
};

// The most FieldErrors one strict decoding reports; later ones are dropped.
inline constexpr std::size_t kMaxFieldErrors = 100;
// The longest code the strict decoding accepts, in bytes.
inline constexpr std::size_t kMaxCodeBytes = 256;

// The items of a body, or what is wrong with it (1 to kMaxFieldErrors entries).
using StrictItems = std::expected<std::vector<Item>, std::vector<FieldError>>;

// Decodes a request body as a JSON array of items under the strict rules. It
// never throws and never stops at a bad item: every item is checked and each
// problem reported with the item's index, up to kMaxFieldErrors.
//  - The body must be an array (null included is not); each element an object.
//  - Member names of an item match without regard to ASCII case. The last
//    of a name wins, as in DecodeItems: a null code or name changes nothing,
//    and a code, name or price of the wrong kind is refused whatever follows.
//  - "code": a string of 1 to kMaxCodeBytes bytes without control
//    characters (C0, DEL, C1).
//  - "name": a string, or missing or null for none.
//  - "price": an object, or missing or null for none. In it (exact names):
//    "amount" a JSON integer (no fraction, no exponent) in the signed 64-bit
//    range, read from its text without passing through a double; "currency"
//    three ASCII letters, stored upper-cased.
//  - Other members are skipped unread.
// A body that is not well-formed JSON gives one error without index whose
// reason names the byte where reading stopped.
StrictItems DecodeItemsStrict(std::string_view body);

// One item, the body of a PUT or the result of a merge patch, decoded by the
// rules of an element of a posted array: DecodeItem by those of DecodeItems
// (and like it throws PriceError), DecodeItemStrict by those of
// DecodeItemsStrict, its problems without index. A text that is not one JSON
// value is a syntax error of the text itself.
errors::Result<Item> DecodeItem(std::string_view body);
std::expected<Item, std::vector<FieldError>> DecodeItemStrict(std::string_view body);

// Reads one item from JSON text by the same rules (null gives an empty item).
// On a decoding error `into` holds what was read before decoding stopped; on a
// syntax error it is left as it was.
errors::Status ReadJSON(std::string_view json, Item& into);

}  // namespace catalogue::produce
