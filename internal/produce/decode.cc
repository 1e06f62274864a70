// The item reader: one pass of Boost.JSON's incremental parser with a handler
// that decodes items as the events arrive. The handler never stops the
// parser, so the whole text is syntax-checked; what decoding decides on the
// way (a stopping error, a price failure) is held until the parser has
// accepted the text, and only then reported.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "internal/produce/models.h"

namespace produce {
namespace {

namespace json = boost::json;

constexpr std::size_t kMaxDepth = 10000;

// Where the decoder stands.
enum class At : std::uint8_t {
  Top,         // before the document's value
  List,        // inside the top-level array: each value is an item
  Item,        // inside an item object
  Price,       // inside a price object
  PriceInner,  // inside a container nested in a price: numbers are still checked
  Skip,        // inside a container whose content is not read
  Done,        // nothing more is decoded; the parser goes on checking syntax
};

enum class Member : std::uint8_t { Other, Code, Name, Price };
enum class PriceMember : std::uint8_t { Other, Amount, Currency };
enum class Kind : std::uint8_t { String, Number, Bool, Null };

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

// The basic_parser handler that builds the items.
class Decoder {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  // oneItem: the document is one item rather than a list of them. The list
  // is reserved for a guess at the items a text of textSize bytes holds, so
  // a typical body is decoded without regrowing it.
  Decoder(bool oneItem, std::size_t textSize) : oneItem_(oneItem) {
    constexpr std::size_t kBytesPerItem = 64;
    constexpr std::size_t kMaxReserved = 4096;
    items_.reserve(oneItem ? 1 : std::min(textSize / kBytesPerItem, kMaxReserved));
  }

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
    if (at_ == At::Price) priceMember_ = PriceMemberOf(whole(last));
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
    if (InPrice()) text_.append(part);
    return true;
  }
  bool on_int64(std::int64_t value, json::string_view, json::error_code&) {
    return number(static_cast<double>(value), true);
  }
  bool on_uint64(std::uint64_t value, json::string_view, json::error_code&) {
    return number(static_cast<double>(value), true);
  }
  bool on_double(double approximate, json::string_view last, json::error_code&) {
    // Only a price looks at the value, so only there is it read exactly.
    double value = approximate;
    bool finite = !InPrice() || ReadDouble(whole(last), approximate, value);
    return number(value, finite);
  }

  bool on_bool(bool, json::error_code&) { return scalar(Kind::Bool); }
  bool on_null(json::error_code&) { return scalar(Kind::Null); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // The result of a well-formed text: a price failure unwinds, else the error
  // that stopped decoding, else the first noted error.
  errors::Status Outcome() const {
    if (priceFailure_ != nullptr) throw PriceError(priceFailure_);
    if (stopped_) return errors::Fail(*stopped_);
    if (noted_) return errors::Fail(*noted_);
    return {};
  }

  std::vector<Item>& Items() { return items_; }

 private:
  bool InPrice() const { return at_ == At::Price || at_ == At::PriceInner; }

  bool WantsText() const {
    return (at_ == At::Item && (member_ == Member::Code || member_ == Member::Name)) ||
           (at_ == At::Price && priceMember_ == PriceMember::Currency);
  }

  // The whole token: the parts gathered so far and the last one.
  std::string_view whole(json::string_view last) {
    if (text_.empty()) return last;
    text_.append(last);
    return text_;
  }

  Item& item() { return items_.back(); }

  void note(const errors::Error& error) {
    if (!noted_) noted_ = error;
  }
  void stop(const errors::Error& error) {
    stopped_ = error;
    at_ = At::Done;
  }
  void skip(At back) {
    skipBack_ = back;
    depth_ = 1;
    at_ = At::Skip;
  }

  // A container where an item is expected.
  void OpenElement(bool object) {
    if (object) {
      items_.emplace_back();
      member_ = Member::Other;
      at_ = At::Item;
      return;
    }
    note(ErrItemNotObject);
    if (oneItem_) {
      at_ = At::Done;
    } else {
      skip(At::List);
    }
  }

  // A scalar where an item is expected: null is an empty item.
  void ScalarElement(Kind kind) {
    if (kind == Kind::Null) {
      items_.emplace_back();
    } else {
      note(ErrItemNotObject);
    }
    if (oneItem_) at_ = At::Done;
  }

  bool open(bool object) {
    switch (at_) {
      case At::Top:
        if (oneItem_) {
          OpenElement(object);
        } else if (object) {
          stop(ErrNotList);
        } else {
          at_ = At::List;
        }
        break;
      case At::List:
        OpenElement(object);
        break;
      case At::Item:
        if (member_ == Member::Price) {
          if (!object) {
            stop(ErrPriceNotObject);
            break;
          }
          amount_.reset();
          currency_.reset();
          priceOutOfRange_ = false;
          priceMember_ = PriceMember::Other;
          at_ = At::Price;
          break;
        }
        if (member_ == Member::Code) note(ErrCodeNotString);
        if (member_ == Member::Name) note(ErrNameNotString);
        skip(At::Item);
        break;
      case At::Price:
        PricePart(Kind::Null, false);
        depth_ = 1;
        at_ = At::PriceInner;
        break;
      case At::PriceInner:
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
        at_ = oneItem_ ? At::Done : At::List;
        break;
      case At::Price:
        FinishPrice();
        break;
      case At::PriceInner:
        if (--depth_ == 0) at_ = At::Price;
        break;
      case At::Skip:
        if (--depth_ == 0) at_ = skipBack_;
        break;
      case At::Top:
      case At::Done:
        break;
    }
    return true;
  }

  bool number(double value, bool finite) {
    if (InPrice() && !finite) priceOutOfRange_ = true;
    return scalar(Kind::Number, {}, value);
  }

  bool scalar(Kind kind, std::string_view text = {}, double number = 0) {
    switch (at_) {
      case At::Top:
        if (oneItem_) {
          ScalarElement(kind);
        } else if (kind == Kind::Null) {
          at_ = At::Done;
        } else {
          stop(ErrNotList);
        }
        break;
      case At::List:
        ScalarElement(kind);
        break;
      case At::Item:
        ItemValue(kind, text);
        break;
      case At::Price:
        if (kind == Kind::String && priceMember_ == PriceMember::Currency) {
          currency_ = std::string(text);
        } else {
          PricePart(kind, true, number);
        }
        break;
      case At::PriceInner:
      case At::Skip:
      case At::Done:
        break;
    }
    return true;
  }

  // A scalar member value of an item.
  void ItemValue(Kind kind, std::string_view text) {
    switch (member_) {
      case Member::Code:
      case Member::Name: {
        std::string& field = member_ == Member::Code ? item().Code : item().Name;
        if (kind == Kind::String) {
          field.assign(text);
        } else if (kind != Kind::Null) {
          note(member_ == Member::Code ? ErrCodeNotString : ErrNameNotString);
        }
        break;
      }
      case Member::Price:
        if (kind == Kind::Null) {
          item().Price.reset();
        } else {
          stop(ErrPriceNotObject);
        }
        break;
      case Member::Other:
        break;
    }
  }

  // A member value of a price other than a string currency: records whether
  // "amount" or "currency" now holds a value of the kind the price needs.
  void PricePart(Kind kind, bool scalarValue, double number = 0) {
    if (priceMember_ == PriceMember::Amount) {
      if (scalarValue && kind == Kind::Number) {
        amount_ = number;
      } else {
        amount_.reset();
      }
    }
    if (priceMember_ == PriceMember::Currency) currency_.reset();
  }

  void FinishPrice() {
    if (priceOutOfRange_) {
      stop(ErrPriceNumberRange);
      return;
    }
    if (!amount_) {
      priceFailure_ = "price: \"amount\" is missing or not a number";
      at_ = At::Done;
      return;
    }
    if (!currency_) {
      priceFailure_ = "price: \"currency\" is missing or not a string";
      at_ = At::Done;
      return;
    }
    item().Price.emplace(TruncateAmount(*amount_), *currency_);
    at_ = At::Item;
  }

  const bool oneItem_;
  At at_ = At::Top;
  At skipBack_ = At::Top;
  std::size_t depth_ = 0;  // open containers inside a skipped or nested price value
  Member member_ = Member::Other;
  PriceMember priceMember_ = PriceMember::Other;
  std::string text_;  // parts of the key, string or number being read

  std::vector<Item> items_;

  // The price object being read.
  std::optional<double> amount_;
  std::optional<std::string> currency_;
  bool priceOutOfRange_ = false;

  std::optional<errors::Error> noted_;
  std::optional<errors::Error> stopped_;
  const char* priceFailure_ = nullptr;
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

errors::Error SyntaxError(std::size_t offset, std::string_view reason) {
  return errors::Error(
      "json: invalid JSON at byte " + std::to_string(offset) + ": " + std::string(reason),
      errors::ErrorCode::kInvalidArgument);
}

// Parses `text` with a fresh Decoder and, when the text is well-formed JSON,
// returns what `finish` makes of the decoder; else the syntax error.
template <class Finish>
auto Decode(std::string_view text, bool oneItem, Finish finish, bool clamped = false)
    -> decltype(finish(std::declval<Decoder&>())) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  json::basic_parser<Decoder> parser(options, oneItem, text.size());
  json::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == json::error::exponent_overflow && !clamped) {
    return Decode(ClampExponents(text), oneItem, finish, true);
  }
  if (ec) return errors::Fail(SyntaxError(used, ec.message()));
  if (used != text.size()) return errors::Fail(SyntaxError(used, "text after the value"));
  return finish(parser.handler());
}

}  // namespace

errors::Result<std::vector<Item>> DecodeItems(std::string_view body) {
  return Decode(body, false, [](Decoder& d) -> errors::Result<std::vector<Item>> {
    if (errors::Status outcome = d.Outcome(); !outcome) return errors::Fail(outcome.error());
    return std::move(d.Items());
  });
}

errors::Status ReadJSON(std::string_view json, Item& into) {
  return Decode(json, true, [&into](Decoder& d) -> errors::Status {
    into = d.Items().empty() ? Item{} : std::move(d.Items().back());
    return d.Outcome();
  });
}

}  // namespace produce
