/*
 * Holds HeaderFields to the behaviour of Boost.Beast's own fields container, which serves as the
 * reference. The random test makes the same change to both sets and then compares contents and
 * lookups through ExpectSameReads, so a difference shows at the step that caused it. Fixed cases
 * cover the order among fields of one name, text inserted from the set's own buffer while that
 * buffer grows, and sizes over the 16-bit limit, where both sets must throw and keep what they
 * had.
 */
#include "internal/http/header_fields.h"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace catalogue::http {
namespace {

namespace bhttp = boost::beast::http;

using Fields = std::vector<std::tuple<bhttp::field, std::string, std::string>>;

// Copies into strings, because the views a field gives are valid only until the set next changes.
// Comparing the resulting vectors checks order, codes and the spelling of names as well as values.
Fields Contents(const HeaderFields& h) {
  Fields out;
  for (const auto& f : h) {
    out.emplace_back(f.name(), std::string(f.name_string()), std::string(f.value()));
  }
  return out;
}

Fields Contents(const bhttp::fields& h) {
  Fields out;
  for (const auto& f : h) {
    out.emplace_back(f.name(), std::string(f.name_string()), std::string(f.value()));
  }
  return out;
}

// Names in several spellings: known to Beast's table and not, one that is a
// prefix of another, and one of each that differs only in case.
constexpr std::string_view kNames[] = {"Host",         "host",      "HOST",         "X-Request-Id",
                                       "x-request-id", "X-Request", "Content-Type", "content-type",
                                       "If-Match",     "X-A",       "x-a",          "Link"};
// Authorization has no spelling in kNames, so only the calls that take a code ever add it.
constexpr bhttp::field kCodes[] = {bhttp::field::host, bhttp::field::content_type,
                                   bhttp::field::if_match, bhttp::field::link,
                                   bhttp::field::authorization};
// The padded values test trimming: " padded\t" is stored as "padded", "\t" as an empty value, and
// "x y  " as "x y" with its inner space kept.
constexpr std::string_view kValues[] = {"v", "", " padded\t", "\t", "a, b", "x y  "};

// Every read the service makes gives what Beast's fields give.
void ExpectSameReads(const HeaderFields& got, const bhttp::fields& want) {
  // A mismatch here leaves the helper at once, since positions in two different lists would tell
  // nothing more.
  ASSERT_EQ(Contents(got), Contents(want));
  // The two iterator types cannot be compared with each other, so a position is its distance from
  // begin(); a name not found gives the size in both.
  auto index = [](const auto& h, auto it) { return std::distance(h.begin(), it); };
  for (std::string_view name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(got.count(name), want.count(name));
    EXPECT_EQ(got[name], std::string_view(want[name]));
    EXPECT_EQ(index(got, got.find(name)), index(want, want.find(name)));
    auto [gf, gl] = got.equal_range(name);
    auto [wf, wl] = want.equal_range(name);
    EXPECT_EQ(index(got, gf), index(want, wf));
    EXPECT_EQ(index(got, gl), index(want, wl));
  }
  for (bhttp::field code : kCodes) {
    SCOPED_TRACE(bhttp::to_string(code));
    EXPECT_EQ(got.count(code), want.count(code));
    EXPECT_EQ(got[code], std::string_view(want[code]));
    EXPECT_EQ(index(got, got.find(code)), index(want, want.find(code)));
    auto [gf, gl] = got.equal_range(code);
    auto [wf, wl] = want.equal_range(code);
    EXPECT_EQ(index(got, gf), index(want, wf));
    EXPECT_EQ(index(got, gl), index(want, wl));
  }
}

TEST(HeaderFieldsTest, RandomChangesGiveWhatBeastsFieldsGive) {
  // The seed is fixed, so a failure repeats with the same standard library; the run and step
  // numbers in the trace say where it happened.
  std::mt19937 rng(20261221);
  auto pick = [&](const auto& table) {
    return table[std::uniform_int_distribution<std::size_t>(0, std::size(table) - 1)(rng)];
  };
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    HeaderFields got;
    bhttp::fields want;
    for (int step = 0; step < 30; ++step) {
      SCOPED_TRACE(step);
      const std::string_view value = pick(kValues);
      // Of the seven equally likely draws three insert, two set and two erase (6 falls to
      // default), so sets often hold several fields of one name.
      switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
        case 0:
        case 1: {
          const std::string_view name = pick(kNames);
          got.insert(name, value);
          want.insert(name, value);
          break;
        }
        case 2: {
          const bhttp::field code = pick(kCodes);
          got.insert(code, value);
          want.insert(code, value);
          break;
        }
        case 3: {
          const std::string_view name = pick(kNames);
          got.set(name, value);
          want.set(name, value);
          break;
        }
        case 4: {
          const bhttp::field code = pick(kCodes);
          got.set(code, value);
          want.set(code, value);
          break;
        }
        case 5: {
          const std::string_view name = pick(kNames);
          // The number of fields removed must agree too, not just what is left.
          EXPECT_EQ(got.erase(name), want.erase(name));
          break;
        }
        default: {
          const bhttp::field code = pick(kCodes);
          EXPECT_EQ(got.erase(code), want.erase(code));
          break;
        }
      }
      ExpectSameReads(got, want);
    }
    got.clear();
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(got.begin(), got.end());
  }
}

TEST(HeaderFieldsTest, FieldsOfOneNameStayTogetherAsInBeastsFields) {
  HeaderFields h;
  h.insert("If-Match", "\"a\"");
  h.insert("X-Other", "b");
  // Append scans from the back, passes X-Other and finds If-Match at index 0, so this field goes
  // in at index 1 and pushes X-Other to index 2. The different letter case does not matter.
  h.insert("if-match", "\"c\"");
  h.insert("X-After", "d");
  std::vector<std::string> order;
  for (const auto& f : h) order.emplace_back(f.value());
  EXPECT_EQ(order, (std::vector<std::string>{"\"a\"", "\"c\"", "b", "d"}));
  auto [first, last] = h.equal_range(bhttp::field::if_match);
  std::vector<std::string> values;
  for (auto it = first; it != last; ++it) values.emplace_back(it->value());
  EXPECT_EQ(values, (std::vector<std::string>{"\"a\"", "\"c\""}));
}

TEST(HeaderFieldsTest, AFieldMadeFromTheSetsOwnTextIsCopiedBeforeTheTextMoves) {
  HeaderFields h;
  h.set("X-Seed", "seed-value");
  // Each field takes 16 bytes of text (6 for the name, 10 for the value). The 128 bytes reserved
  // at first hold eight of them, so the buffer must move during this loop, which ends at 1616
  // bytes.
  for (int i = 0; i < 100; ++i) {
    // Views into the set's own text, which grows past its room meanwhile.
    const HeaderFields::Field first = *h.begin();
    h.insert(first.name_string(), first.value());
  }
  EXPECT_EQ(h.count("x-seed"), 101u);
  for (const auto& f : h) {
    EXPECT_EQ(f.name_string(), "X-Seed");
    EXPECT_EQ(f.value(), "seed-value");
  }
  h.set("X-Seed", h["X-Seed"]);  // the value of a field that goes
  // The set() above removed all 101 entries and added one.
  EXPECT_EQ(h.count("X-Seed"), 1u);
  EXPECT_EQ(h["X-Seed"], "seed-value");
}

TEST(HeaderFieldsTest, SizesBeyondBeastsLimitFailAsTheyDoThereAndChangeNothing) {
  const std::string longText(70000, 'x');
  struct Case {
    const char* what;
    std::string name;
    std::string value;
  };
  // 70000 is over the largest size accepted, 65533, which is 65535 less the two bytes counted for
  // the separator.
  const Case cases[] = {{"name", longText, "v"}, {"value", "X-Long", longText}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderFields got;
    bhttp::fields want;
    got.insert("X-Long", "kept");
    want.insert("X-Long", "kept");
    EXPECT_THROW(want.set(c.name, c.value), std::length_error);
    // In the "value" case X-Long is already present, so set() has to check sizes before it erases;
    // checking only in insert() would lose the "kept" field that the comparison below expects.
    EXPECT_THROW(got.set(c.name, c.value), std::length_error);
    EXPECT_THROW(want.insert(c.name, c.value), std::length_error);
    EXPECT_THROW(got.insert(c.name, c.value), std::length_error);
    ExpectSameReads(got, want);
  }
}

}  // namespace
}  // namespace catalogue::http
