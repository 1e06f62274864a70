// The item reader: one pass of Boost.JSON's incremental parser with a handler
// that decodes items as the events arrive. The handler never stops the
// parser, so the whole text is syntax-checked; what decoding decides on the
// way (a stopping error, a price failure) is held until the parser has
// accepted the text, and only then reported. The compatible decoding
// (Decoder) and the strict one (StrictDecoder, DecodeItemsStrict) are two sets
// of rules on one walk through the document (Scanner), which tracks where the
// parser stands and hands each value to the rules.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "internal/produce/decode.h"
#include "pkg/check/check.h"

namespace catalogue::produce {
namespace {

namespace json = boost::json;

constexpr std::size_t kMaxDepth = 10000;

// Where the walk stands.
enum class At : std::uint8_t {
  Top,    // before the document's value
  List,   // inside the top-level array: each value is an element
  Item,   // inside an item object
  Price,  // inside a price object
  Skip,   // inside a container whose content is not read
  Done,   // nothing more is decoded; the parser goes on checking syntax
};

enum class Member : std::uint8_t { Other, Code, Name, Price };
enum class PriceMember : std::uint8_t { Other, Amount, Currency };
enum class Kind : std::uint8_t { String, Number, Bool, Null };

// What becomes of a container that is the value of an item's member.
enum class Opened : std::uint8_t {
  Price,  // read as the item's price
  Skip,   // not read
  Stop,   // decoding ends
};

bool EqualsAsciiBlind(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

Member ItemMember(std::string_view key) {
  if (EqualsAsciiBlind(key, "code")) return Member::Code;
  if (EqualsAsciiBlind(key, "name")) return Member::Name;
  if (EqualsAsciiBlind(key, "price")) return Member::Price;
  return Member::Other;
}

PriceMember PriceMemberOf(std::string_view key) {
  if (key == "amount") return PriceMember::Amount;
  if (key == "currency") return PriceMember::Currency;
  return PriceMember::Other;
}

// The items a text of textSize bytes is guessed to hold, so that a typical
// body is decoded without regrowing its list.
std::size_t ItemsGuess(std::size_t textSize) {
  constexpr std::size_t kBytesPerItem = 64;
  constexpr std::size_t kMaxReserved = 4096;
  return std::min(textSize / kBytesPerItem, kMaxReserved);
}

// The walk through a document of items that both decodings share, as the
// base of their basic_parser handler (Rules, which derives from it). It
// knows where in the document the parser stands (the list, an item, its
// price, a value skipped unread), which member a value belongs to, and
// gathers keys, strings and numbers that arrive in parts. What a value
// means, what is kept and what is reported are the Rules', told through
// these members of Rules:
//   bool OneItem()                     the document is one item, not a list
//   void NotAList(bool null)           the document's value is not an array
//   void BeginItem()                   an element (or the one item) is an object
//   void ElementNotObject()            an element is an array (not read)
//   void ScalarElement(Kind)           an element is a scalar
//   Opened ItemContainer(Member, bool object)  an item member's value is a container
//   void PriceContainer(PriceMember)   a price member's value is a container (skipped)
//   bool ItemScalar(Member, Kind, std::string_view text)
//   void PriceScalar(PriceMember, Kind, std::string_view text)
//   bool WantsNumberText()             whether the number being read needs its text
//   void NumberRead(std::string_view text, double approximate, bool integer)
//                                      every number, before it is placed as a value
//   void EndItem()                     an item's object closed
//   bool EndPrice()                    a price object closed
// ItemContainer ends decoding with Opened::Stop, ItemScalar and EndPrice
// with false; once it has ended (or the document's value is read) no hook
// but WantsNumberText and NumberRead is called again. Texts are given only
// where they are read: a code or a name, a currency, a number when
// WantsNumberText; else they are empty. A handler reads one text, on one
// thread.
template <class Rules>
class Scanner {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return open(false); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_object_begin(json::error_code&) { return open(true); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (at_ == At::Item || at_ == At::Price) text_.append(part);
    return true;
  }
  bool on_key(json::string_view last, std::size_t, json::error_code&) {
    if (at_ == At::Item) member_ = ItemMember(whole(last));
    if (at_ == At::Price) price_member_ = PriceMemberOf(whole(last));
    text_.clear();
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    if (WantsText()) text_.append(part);
    return true;
  }
  bool on_string(json::string_view last, std::size_t, json::error_code&) {
    scalar(Kind::String, WantsText() ? whole(last) : std::string_view());
    text_.clear();
    return true;
  }

  bool on_number_part(json::string_view part, json::error_code&) {
    if (rules().WantsNumberText()) text_.append(part);
    return true;
  }
  bool on_int64(std::int64_t value, json::string_view last, json::error_code&) {
    return number(last, static_cast<double>(value), true);
  }
  bool on_uint64(std::uint64_t value, json::string_view last, json::error_code&) {
    return number(last, static_cast<double>(value), true);
  }
  bool on_double(double approximate, json::string_view last, json::error_code&) {
    return number(last, approximate, false);
  }

  bool on_bool(bool, json::error_code&) { return scalar(Kind::Bool, {}); }
  bool on_null(json::error_code&) { return scalar(Kind::Null, {}); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 protected:
  // Inside a price object, or in a container nested in one.
  bool InPrice() const { return at_ == At::Price || (at_ == At::Skip && skip_back_ == At::Price); }
  // At a value of the price member m.
  bool AtPriceMember(PriceMember m) const { return at_ == At::Price && price_member_ == m; }

 private:
  Rules& rules() { return static_cast<Rules&>(*this); }

  bool WantsText() const {
    return (at_ == At::Item && (member_ == Member::Code || member_ == Member::Name)) ||
           (at_ == At::Price && price_member_ == PriceMember::Currency);
  }

  // The whole token: the parts gathered so far and the last one.
  std::string_view whole(json::string_view last) {
    if (text_.empty()) return last;
    text_.append(last);
    return text_;
  }

  void skip(At back) {
    skip_back_ = back;
    depth_ = 1;
    at_ = At::Skip;
  }

  // A container where an element is expected.
  void OpenElement(bool object) {
    if (object) {
      rules().BeginItem();
      member_ = Member::Other;
      at_ = At::Item;
      return;
    }
    rules().ElementNotObject();
    if (rules().OneItem()) {
      at_ = At::Done;
    } else {
      skip(At::List);
    }
  }

  void OpenInItem(bool object) {
    switch (rules().ItemContainer(member_, object)) {
      case Opened::Price:
        price_member_ = PriceMember::Other;
        at_ = At::Price;
        break;
      case Opened::Skip:
        skip(At::Item);
        break;
      case Opened::Stop:
        at_ = At::Done;
        break;
    }
  }

  bool open(bool object) {
    switch (at_) {
      case At::Top:
        if (rules().OneItem()) {
          OpenElement(object);
        } else if (object) {
          rules().NotAList(false);
          at_ = At::Done;
        } else {
          at_ = At::List;
        }
        break;
      case At::List:
        OpenElement(object);
        break;
      case At::Item:
        OpenInItem(object);
        break;
      case At::Price:
        rules().PriceContainer(price_member_);
        skip(At::Price);
        break;
      case At::Skip:
        ++depth_;
        break;
      case At::Done:
        break;
    }
    return true;
  }

  bool close() {
    switch (at_) {
      case At::List:
        at_ = At::Done;
        break;
      case At::Item:
        rules().EndItem();
        at_ = rules().OneItem() ? At::Done : At::List;
        break;
      case At::Price:
        at_ = rules().EndPrice() ? At::Item : At::Done;
        break;
      case At::Skip:
        if (--depth_ == 0) at_ = skip_back_;
        break;
      case At::Top:
      case At::Done:
        break;
    }
    return true;
  }

  bool number(json::string_view last, double approximate, bool integer) {
    std::string_view text = rules().WantsNumberText() ? whole(last) : std::string_view();
    rules().NumberRead(text, approximate, integer);
    scalar(Kind::Number, text);
    text_.clear();
    return true;
  }

  bool scalar(Kind kind, std::string_view text) {
    switch (at_) {
      case At::Top:
        if (!rules().OneItem()) {
          rules().NotAList(kind == Kind::Null);
          at_ = At::Done;
          break;
        }
        [[fallthrough]];
      case At::List:
        rules().ScalarElement(kind);
        if (rules().OneItem()) at_ = At::Done;
        break;
      case At::Item:
        if (!rules().ItemScalar(member_, kind, text)) at_ = At::Done;
        break;
      case At::Price:
        rules().PriceScalar(price_member_, kind, text);
        break;
      case At::Skip:
      case At::Done:
        break;
    }
    return true;
  }

  At at_ = At::Top;
  At skip_back_ = At::Top;
  std::size_t depth_ = 0;  // open containers inside a skipped value
  Member member_ = Member::Other;
  PriceMember price_member_ = PriceMember::Other;
  std::string text_;  // parts of the key, string or number being read
};

// Truncates toward zero; values outside the signed 64-bit range give its
// minimum, without an out-of-range conversion.
std::int64_t TruncateAmount(double amount) {
  double whole = std::trunc(amount);
  if (whole >= -0x1p63 && whole < 0x1p63) return static_cast<std::int64_t>(whole);
  return std::numeric_limits<std::int64_t>::min();
}

// Reads a JSON number's text as the correctly rounded double. Returns false
// when its magnitude is beyond the largest double; an underflow gives zero.
// `approximate` is the parser's own value, which tells overflow from underflow.
bool ReadDouble(std::string_view text, double approximate, double& value) {
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc()) {
    return true;
  }
  if (std::fabs(approximate) < 1) {
    value = 0;
    return true;
  }
  return false;
}

// The rules of the compatible decoding (DecodeItems, DecodeItemsInto,
// ReadJSON) on the shared walk: amounts read through a double, the first
// error noted, some errors stopping the decoding at once.
class Decoder : public Scanner<Decoder> {
 public:
  // oneItem: the document is one item rather than a list of them.
  // With a sink, each item of the list goes to it once read and is not
  // kept (Items() then holds the last one, of no use).
  Decoder(bool oneItem, std::size_t textSize, const ItemSink* sink = nullptr)
      : one_item_(oneItem), sink_(sink) {
    items_.reserve(oneItem || sink != nullptr ? 1 : ItemsGuess(textSize));
  }

  // The result of a well-formed text: a price failure unwinds, else the error
  // that stopped decoding, else the first noted error.
  errors::Status Outcome() const {
    if (price_failure_ != nullptr) throw PriceError(price_failure_);
    if (stopped_) return errors::Fail(*stopped_);
    if (noted_) return errors::Fail(*noted_);
    return {};
  }

  std::vector<Item>& Items() { return items_; }
  // What Outcome would throw for, or null.
  const char* PriceFailure() const { return price_failure_; }

 private:
  friend class Scanner<Decoder>;

  Item& item() { return items_.back(); }

  // An element of the list is read whole: a sink takes it.
  void Finished() {
    if (sink_ == nullptr) return;
    (*sink_)(index_++, items_.back());
  }

  // Starts an item. With a sink, in the place and room of the one the sink
  // took last, so that long codes and names cost no allocation per item.
  void NewItem() {
    if (sink_ == nullptr || items_.empty()) {
      items_.emplace_back();
      return;
    }
    Item& item = items_.back();
    item.code.clear();
    item.name.clear();
    item.price.reset();
  }

  void note(const errors::Error& error) {
    if (!noted_) noted_ = error;
  }
  // Records the error that ends decoding; false, for the hook to return.
  bool stop(const errors::Error& error) {
    stopped_ = error;
    return false;
  }

  bool OneItem() const { return one_item_; }

  // A value other than an array at the top: null is an empty list.
  void NotAList(bool null) {
    if (!null) stop(ErrNotList);
  }

  void BeginItem() { NewItem(); }
  void ElementNotObject() { note(ErrItemNotObject); }

  // A scalar where an item is expected: null is an empty item.
  void ScalarElement(Kind kind) {
    if (kind == Kind::Null) {
      NewItem();
      if (!one_item_) Finished();
    } else {
      note(ErrItemNotObject);
    }
  }

  Opened ItemContainer(Member member, bool object) {
    if (member == Member::Price) {
      if (!object) {
        stop(ErrPriceNotObject);
        return Opened::Stop;
      }
      amount_.reset();
      currency_.reset();
      price_out_of_range_ = false;
      return Opened::Price;
    }
    if (member == Member::Code) note(ErrCodeNotString);
    if (member == Member::Name) note(ErrNameNotString);
    return Opened::Skip;
  }

  // A container in a price: its numbers are still checked (NumberRead).
  void PriceContainer(PriceMember member) { PricePart(member, Kind::Null, false); }

  // A scalar member value of an item.
  bool ItemScalar(Member member, Kind kind, std::string_view text) {
    switch (member) {
      case Member::Code:
      case Member::Name: {
        std::string& field = member == Member::Code ? item().code : item().name;
        if (kind == Kind::String) {
          field.assign(text);
        } else if (kind != Kind::Null) {
          note(member == Member::Code ? ErrCodeNotString : ErrNameNotString);
        }
        break;
      }
      case Member::Price:
        if (kind != Kind::Null) return stop(ErrPriceNotObject);
        item().price.reset();
        break;
      case Member::Other:
        break;
    }
    return true;
  }

  void PriceScalar(PriceMember member, Kind kind, std::string_view text) {
    if (kind == Kind::String && member == PriceMember::Currency) {
      currency_ = std::string(text);
    } else {
      PricePart(member, kind, true);
    }
  }

  // Only a price looks at a number's value, so only there is it read exactly.
  bool WantsNumberText() const { return InPrice(); }

  void NumberRead(std::string_view text, double approximate, bool integer) {
    number_ = approximate;
    if (!integer && InPrice() && !ReadDouble(text, approximate, number_)) {
      price_out_of_range_ = true;
    }
  }

  void EndItem() {
    if (!one_item_) Finished();
  }

  // A member value of a price other than a string currency: records whether
  // "amount" or "currency" now holds a value of the kind the price needs.
  void PricePart(PriceMember member, Kind kind, bool scalarValue) {
    if (member == PriceMember::Amount) {
      if (scalarValue && kind == Kind::Number) {
        amount_ = number_;
      } else {
        amount_.reset();
      }
    }
    if (member == PriceMember::Currency) currency_.reset();
  }

  bool EndPrice() {
    if (price_out_of_range_) return stop(ErrPriceNumberRange);
    if (!amount_) {
      price_failure_ = "price: \"amount\" is missing or not a number";
      return false;
    }
    if (!currency_) {
      price_failure_ = "price: \"currency\" is missing or not a string";
      return false;
    }
    item().price.emplace(TruncateAmount(*amount_), *currency_);
    return true;
  }

  const bool one_item_;
  const ItemSink* const sink_;
  std::size_t index_ = 0;  // of the next item the sink takes

  std::vector<Item> items_;

  // The price object being read.
  std::optional<double> amount_;
  std::optional<std::string> currency_;
  bool price_out_of_range_ = false;
  double number_ = 0;  // the value of the number being placed

  std::optional<errors::Error> noted_;
  std::optional<errors::Error> stopped_;
  const char* price_failure_ = nullptr;
};

// The reasons of the strict decoding, fixed texts a client may act on.
constexpr std::string_view kNotAnArray = "not an array";
constexpr std::string_view kNotAnObject = "not an object";
constexpr std::string_view kMissing = "missing";
constexpr std::string_view kNotAString = "not a string";
constexpr std::string_view kEmpty = "empty";
constexpr std::string_view kTooLong = "longer than 256 bytes";
constexpr std::string_view kControlCharacter = "holds a control character";
constexpr std::string_view kNotAnInteger = "not an integer";
constexpr std::string_view kOutOfRange = "out of the signed 64-bit range";
constexpr std::string_view kNotACurrency = "not three ASCII letters";
static_assert(kMaxCodeBytes == 256, "kTooLong names the limit");

// An amount from its JSON number text (already checked by the parser), read
// as an integer without passing through a double.
std::expected<std::int64_t, std::string_view> ExactAmount(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) return std::unexpected(kNotAnInteger);
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range) return std::unexpected(kOutOfRange);
  if (ec != std::errc() || stop != end) return std::unexpected(kNotAnInteger);
  return value;
}

// Why a code (valid UTF-8, as the parser checks strings) cannot be stored.
std::optional<std::string_view> CodeProblem(std::string_view code) {
  if (code.empty()) return kEmpty;
  if (code.size() > kMaxCodeBytes) return kTooLong;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(code[i]);
    if (b < 0x20 || b == 0x7F) return kControlCharacter;
    // U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F.
    if (b == 0xC2 && i + 1 < code.size() && static_cast<std::uint8_t>(code[i + 1]) <= 0x9F) {
      return kControlCharacter;
    }
  }
  return std::nullopt;
}

bool IsCurrency(std::string_view text) {
  return text.size() == 3 && std::ranges::all_of(text, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
         });
}

// What a member of an item or price held when its object closed. Refused is
// a price object whose members are wrong: like Bad, final for the item.
enum class Seen : std::uint8_t { Missing, Null, Good, Bad, Refused };

// The rules of the strict decoding (see DecodeItemsStrict) on the shared
// walk. Each member records what it held; an item is judged when its object
// closes, so the last of a name wins as in the compatible decoder, and
// judging one item never stops the next from being read.
class StrictDecoder : public Scanner<StrictDecoder> {
 public:
  explicit StrictDecoder(std::size_t textSize) { items_.reserve(ItemsGuess(textSize)); }

  // The items of a well-formed text, or what is wrong with them.
  StrictItems Outcome() {
    if (!errors_.empty()) return std::unexpected(std::move(errors_));
    return std::move(items_);
  }

 private:
  friend class Scanner<StrictDecoder>;

  void report(std::optional<std::size_t> index, std::string_view field, std::string_view reason) {
    if (errors_.size() < kMaxFieldErrors) {
      errors_.push_back({index, std::string(field), std::string(reason)});
    }
  }

  bool OneItem() const { return false; }

  // Whatever the top value is other than an array, null included.
  void NotAList(bool) { report(std::nullopt, "", kNotAnArray); }

  // The next element of the list, which is an item only when an object.
  void BeginItem() {
    index_ = count_++;
    code_ = name_ = price_ = Seen::Missing;
  }
  void ElementNotObject() {
    index_ = count_++;
    report(index_, "", kNotAnObject);
  }
  void ScalarElement(Kind) { ElementNotObject(); }

  Opened ItemContainer(Member member, bool object) {
    if (member == Member::Price && object && !PriceFinal()) {
      price_ = Seen::Good;
      amount_ = currency_ = Seen::Missing;
      return Opened::Price;
    }
    if (member == Member::Code) code_ = Seen::Bad;
    if (member == Member::Name) name_ = Seen::Bad;
    if (member == Member::Price && !PriceFinal()) price_ = Seen::Bad;
    return Opened::Skip;
  }

  void PriceContainer(PriceMember member) {
    if (member == PriceMember::Amount) {
      amount_ = Seen::Bad;
      amount_problem_ = kNotAnInteger;
    }
    if (member == PriceMember::Currency) currency_ = Seen::Bad;
  }

  // A code or name: a string replaces an earlier one, null changes nothing,
  // and a value of another kind is refused whatever follows it.
  static void TextValue(Kind kind, std::string_view text, Seen& seen, std::string& into) {
    if (seen == Seen::Bad || kind == Kind::Null) return;
    seen = kind == Kind::String ? Seen::Good : Seen::Bad;
    if (seen == Seen::Good) into.assign(text);
  }

  bool ItemScalar(Member member, Kind kind, std::string_view text) {
    switch (member) {
      case Member::Code:
        TextValue(kind, text, code_, code_text_);
        break;
      case Member::Name:
        TextValue(kind, text, name_, name_text_);
        break;
      case Member::Price:
        if (!PriceFinal()) price_ = kind == Kind::Null ? Seen::Null : Seen::Bad;
        break;
      case Member::Other:
        break;
    }
    return true;
  }

  void PriceScalar(PriceMember member, Kind kind, std::string_view text) {
    switch (member) {
      case PriceMember::Amount:
        if (kind == Kind::Null) {
          amount_ = Seen::Null;
        } else if (kind != Kind::Number) {
          amount_ = Seen::Bad;
          amount_problem_ = kNotAnInteger;
        } else if (auto exact = ExactAmount(text); exact) {
          amount_ = Seen::Good;
          amount_value_ = *exact;
        } else {
          amount_ = Seen::Bad;
          amount_problem_ = exact.error();
        }
        break;
      case PriceMember::Currency:
        currency_ = kind == Kind::String ? Seen::Good : kind == Kind::Null ? Seen::Null : Seen::Bad;
        if (currency_ == Seen::Good) currency_text_.assign(text);
        break;
      case PriceMember::Other:
        break;
    }
  }

  // Only an amount is read from its text; nothing else looks at a number.
  bool WantsNumberText() const { return AtPriceMember(PriceMember::Amount); }
  void NumberRead(std::string_view, double, bool) {}

  // A price of the wrong kind, or an object with wrong members, is refused
  // whatever follows it, as DecodeItems stops at it.
  bool PriceFinal() const { return price_ == Seen::Bad || price_ == Seen::Refused; }

  // Judges the price object that just closed: Good, or Refused with why.
  bool EndPrice() {
    if (amount_ == Seen::Missing || amount_ == Seen::Null) amount_problem_ = kMissing;
    if (amount_ == Seen::Good) amount_problem_ = {};
    currency_problem_ = {};
    if (currency_ == Seen::Missing || currency_ == Seen::Null) currency_problem_ = kMissing;
    if (currency_ == Seen::Bad) currency_problem_ = kNotAString;
    if (currency_ == Seen::Good && !IsCurrency(currency_text_)) currency_problem_ = kNotACurrency;
    if (!amount_problem_.empty() || !currency_problem_.empty()) price_ = Seen::Refused;
    return true;
  }

  // Judges the item whose object just closed; keeps it when it is good and
  // nothing before it was wrong.
  void EndItem() {
    auto problem = [&](std::string_view field, std::string_view reason) {
      report(index_, field, reason);
    };
    if (code_ == Seen::Missing) problem("code", kMissing);
    if (code_ == Seen::Bad) problem("code", kNotAString);
    if (code_ == Seen::Good) {
      if (auto why = CodeProblem(code_text_)) problem("code", *why);
    }
    if (name_ == Seen::Bad) problem("name", kNotAString);
    if (price_ == Seen::Bad) problem("price", kNotAnObject);
    if (price_ == Seen::Refused) {
      if (!amount_problem_.empty()) problem("price.amount", amount_problem_);
      if (!currency_problem_.empty()) problem("price.currency", currency_problem_);
    }
    if (!errors_.empty()) return;
    Item& item = items_.emplace_back();
    item.code = std::move(code_text_);
    if (name_ == Seen::Good) item.name = std::move(name_text_);
    if (price_ == Seen::Good) item.price.emplace(amount_value_, currency_text_);
    code_text_.clear();
    name_text_.clear();
  }

  std::size_t count_ = 0;  // elements of the list so far
  std::size_t index_ = 0;  // the element being read
  std::vector<Item> items_;
  std::vector<FieldError> errors_;

  // The item and price being read.
  Seen code_ = Seen::Missing;
  Seen name_ = Seen::Missing;
  Seen price_ = Seen::Missing;
  Seen amount_ = Seen::Missing;
  Seen currency_ = Seen::Missing;
  std::string code_text_;
  std::string name_text_;
  std::string currency_text_;
  std::int64_t amount_value_ = 0;
  std::string_view amount_problem_;  // why the amount is wrong, or empty
  std::string_view currency_problem_;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The parser refuses an exponent beyond the range of int, although the JSON
// grammar allows any number of digits. Such an exponent means overflow (or
// underflow to zero) to any reader, so a copy of the text in which every
// exponent of more than nine significant digits is cut to 999999999 decodes
// exactly as the text should.
std::string ClampExponents(std::string_view text) {
  constexpr std::size_t kMaxDigits = 9;
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    out.push_back(c);
    if (inString) {
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if ((c != 'e' && c != 'E') || i == 0 || !IsDigit(text[i - 1])) continue;
    std::size_t digits = i + 1;
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) {
      out.push_back(text[digits++]);
    }
    std::size_t significant = digits;
    while (significant < text.size() && text[significant] == '0') ++significant;
    std::size_t end = significant;
    while (end < text.size() && IsDigit(text[end])) ++end;
    if (end - significant > kMaxDigits) {
      out.append(kMaxDigits, '9');
    } else {
      out.append(text.substr(digits, end - digits));
    }
    i = end - 1;
  }
  return out;
}

std::string SyntaxReason(std::size_t offset, std::string_view reason) {
  return "invalid JSON at byte " + std::to_string(offset) + ": " + std::string(reason);
}

errors::Error SyntaxError(std::size_t offset, std::string_view reason) {
  return errors::Error("json: " + SyntaxReason(offset, reason),
                       errors::ErrorCode::kInvalidArgument);
}

// Parses `text` with a fresh handler H made of `args` and, when the text is
// well-formed JSON, returns what `finish` makes of the handler; else what
// `syntax` makes of the offset and the reason of the syntax error.
template <class H, class Finish, class Syntax, class... Args>
auto Decode(std::string_view text, Finish finish, Syntax syntax, bool clamped, const Args&... args)
    -> decltype(finish(std::declval<H&>())) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  json::basic_parser<H> parser(options, args...);
  json::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == json::error::exponent_overflow && !clamped) {
    return Decode<H>(ClampExponents(text), finish, syntax, true, args...);
  }
  if (ec) return syntax(used, ec.message());
  if (used != text.size()) return syntax(used, "text after the value");
  return finish(parser.handler());
}

// The syntax error as the compatible decoding reports it.
template <class R>
R SyntaxFailure(std::size_t offset, std::string_view reason) {
  return errors::Fail(SyntaxError(offset, reason));
}

}  // namespace

errors::Result<std::vector<Item>> DecodeItems(std::string_view body) {
  using R = errors::Result<std::vector<Item>>;
  return Decode<Decoder>(
      body,
      [](Decoder& d) -> R {
        if (errors::Status outcome = d.Outcome(); !outcome) return errors::Fail(outcome.error());
        return std::move(d.Items());
      },
      SyntaxFailure<R>, false, false, body.size());
}

errors::Status DecodeItemsInto(std::string_view body, const ItemSink& sink) {
  // The price failure is thrown here rather than inside the parse, so its
  // report names this function and not the parser's template.
  const char* priceFailure = nullptr;
  errors::Status decoded = Decode<Decoder>(
      body,
      [&priceFailure](Decoder& d) -> errors::Status {
        priceFailure = d.PriceFailure();
        return priceFailure != nullptr ? errors::Status{} : d.Outcome();
      },
      SyntaxFailure<errors::Status>, false, false, body.size(), &sink);
  if (priceFailure != nullptr) throw PriceError(priceFailure);
  return decoded;
}

errors::Status ReadJSON(std::string_view json, Item& into) {
  return Decode<Decoder>(
      json,
      [&into](Decoder& d) -> errors::Status {
        into = d.Items().empty() ? Item{} : std::move(d.Items().back());
        return d.Outcome();
      },
      SyntaxFailure<errors::Status>, false, true, json.size());
}

StrictItems DecodeItemsStrict(std::string_view body) {
  return Decode<StrictDecoder>(
      body, [](StrictDecoder& d) { return d.Outcome(); },
      [](std::size_t offset, std::string_view reason) -> StrictItems {
        return std::unexpected(
            std::vector<FieldError>{{std::nullopt, "", SyntaxReason(offset, reason)}});
      },
      false, body.size());
}

namespace {

// The body as the one element of an array, so each element rule holds.
std::string AsArray(std::string_view body) {
  std::string wrapped;
  wrapped.reserve(body.size() + 2);
  wrapped += '[';
  wrapped += body;
  wrapped += ']';
  return wrapped;
}

}  // namespace

errors::Result<Item> DecodeItem(std::string_view body) {
  Item item;
  if (errors::Status read = ReadJSON(body, item); !read) return errors::Fail(read.error());
  return item;
}

std::expected<Item, std::vector<FieldError>> DecodeItemStrict(std::string_view body) {
  using R = std::optional<std::string>;  // the syntax error's reason
  R syntax = Decode<StrictDecoder>(
      body, [](StrictDecoder&) -> R { return std::nullopt; },
      [](std::size_t offset, std::string_view reason) -> R { return SyntaxReason(offset, reason); },
      false, body.size());
  if (syntax) return std::unexpected(std::vector<FieldError>{{std::nullopt, "", *syntax}});
  StrictItems items = DecodeItemsStrict(AsArray(body));
  if (!items) {
    for (FieldError& problem : items.error()) problem.index.reset();
    return std::unexpected(std::move(items.error()));
  }
  CHECK(items->size() == 1, "one JSON value made an array of another length");
  return std::move(items->front());
}

}  // namespace catalogue::produce
