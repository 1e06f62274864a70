#include "pkg/ramdb/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/ramdb/test_values.h"

namespace ramdb {

namespace {

using testing::Text;

TEST(KeyHashTest, KnownDigests) {
  struct Case {
    std::string key;
    std::uint64_t id;
  };
  const Case cases[] = {
      {"abc", 13436514500253700074ull},
      {"abc", 0xba7816bf8f01cfeaull},
      {"", 0xe3b0c44298fc1c14ull},
      {"a", 0xca978112ca1bbdcaull},
      {"b", 0x3e23e8160039594aull},
      {"c", 0x2e7d2c03a9507ae2ull},
      // A key longer than one 64-byte SHA-256 block.
      {std::string(100, 'a'), 0x2816597888e4a0d3ull},
  };
  for (const Case& c : cases) EXPECT_EQ(keyHash(c.key), c.id) << "key " << c.key;
}

TEST(KeyHashTest, BytesAreHashedAsTheyAre) {
  EXPECT_NE(keyHash("ABC"), keyHash("abc"));
  EXPECT_NE(keyHash("abc "), keyHash("abc"));
  EXPECT_NE(keyHash(std::string_view("a\0b", 3)), keyHash("a"));
}

TEST(RecordTest, KeepsTextsExactlyAndIdOfKey) {
  struct Case {
    std::string key, column, json;
  };
  const Case cases[] = {
      {"apple", "produce_code", R"({"code":"apple"})"},
      {"", "", ""},
      {"k", "c", std::string(1, 'x')},
      {"key with spaces", "col", std::string(1000, 'j')},
      {std::string("n\0l", 3), std::string("c\0c", 3), std::string("{\0}", 3)},
      {std::string(7, 'k'), std::string(5, 'c'), std::string(3, 'v')},
  };
  for (const Case& c : cases) {
    errors::Result<RecordPtr> made = NewRecord(c.key, c.column, Text{c.json});
    ASSERT_TRUE(made.has_value());
    const Record& r = **made;
    EXPECT_EQ(RecordAccess::serialized(r), c.json);
    EXPECT_EQ(RecordAccess::keyColumn(r), c.column);
    EXPECT_EQ(RecordAccess::key(r), c.key);
    EXPECT_EQ(RecordAccess::id(r), keyHash(c.key));
  }
}

TEST(RecordTest, EmptyKeyIsAValidRecord) {
  errors::Result<RecordPtr> made = NewRecord("", "col", Text{"{}"});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(RecordAccess::id(**made), 0xe3b0c44298fc1c14ull);
}

TEST(RecordTest, WriterErrorIsReturnedUnchanged) {
  const errors::Error refused{"cannot write"};
  errors::Result<RecordPtr> made = NewRecord("k", "col", Text{"{}", refused});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), refused);
}

TEST(RecordTest, DeserializeFillsCallersValue) {
  RecordPtr r = *NewRecord("k", "col", Text{R"({"a":1})"});
  Text into{"stale"};
  ASSERT_TRUE(r->Deserialize(into).has_value());
  EXPECT_EQ(into.json, R"({"a":1})");
}

TEST(RecordTest, ReaderErrorIsReturnedUnchangedAndRecordKept) {
  RecordPtr r = *NewRecord("k", "col", Text{R"({"a":1})"});
  const errors::Error refused{"cannot read"};
  Text into{"", std::nullopt, refused};
  errors::Status read = r->Deserialize(into);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), refused);
  // The reader filled what it could before failing; the record is unchanged.
  EXPECT_EQ(into.json, R"({"a":1})");
  EXPECT_EQ(RecordAccess::serialized(*r), R"({"a":1})");
}

TEST(RecordTest, SortsByUnsignedId) {
  std::vector<RecordPtr> records;
  for (const char* key : {"a", "b", "c"}) records.push_back(*NewRecord(key, "col", Text{"{}"}));
  std::sort(records.begin(), records.end(),
            [](const RecordPtr& x, const RecordPtr& y) { return x->Less(*y); });
  std::vector<std::string_view> keys;
  for (const RecordPtr& r : records) keys.push_back(RecordAccess::key(*r));
  EXPECT_EQ(keys, (std::vector<std::string_view>{"c", "b", "a"}));

  // The high bit is a magnitude, not a sign.
  Record high = RecordAccess::probe(0x8000000000000000ull);
  Record low = RecordAccess::probe(1);
  EXPECT_TRUE(low.Less(high));
  EXPECT_FALSE(high.Less(low));
}

TEST(RecordTest, SameKeyMeansSameEntry) {
  RecordPtr first = *NewRecord("k", "col", Text{R"({"v":1})"});
  RecordPtr second = *NewRecord("k", "other", Text{R"({"v":2})"});
  EXPECT_FALSE(first->Less(*second));
  EXPECT_FALSE(second->Less(*first));

  Record probe = RecordAccess::probe(keyHash("k"));
  EXPECT_FALSE(probe.Less(*first));
  EXPECT_FALSE(first->Less(probe));
  EXPECT_EQ(RecordAccess::serialized(probe), "");
  EXPECT_EQ(RecordAccess::key(probe), "");
}

}  // namespace
}  // namespace ramdb
