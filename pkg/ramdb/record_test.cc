/*
 * Checks that record ids are the leading eight bytes of the key's SHA-256 digest and that records
 * keep their texts, share column names and count references. Ids are compared both with fixed
 * digests and with a second computation through OpenSSL's EVP interface, so an error in the
 * hand-padded block would show as a mismatch. The ordering tests build on those ids, using real
 * records as well as probes that carry an id and no text.
 */
#include "pkg/ramdb/record.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ramdb/test_values.h"

namespace catalogue::ramdb {

namespace {

TEST(KeyHashTest, KnownDigests) {
  struct Case {
    std::string key;
    std::uint64_t id;
  };
  // The two "abc" rows give one id in decimal and in hex. The 100-byte key is over the 55-byte
  // limit of the one-block path, so it goes through the general calls in KeyHash.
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
  for (const Case& c : cases) EXPECT_EQ(KeyHash(c.key), c.id) << "key " << c.key;
}

// The first 8 bytes of the key's SHA-256 digest, through OpenSSL's general
// interface, read big-endian.
std::uint64_t DigestPrefix(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and so
  // cannot be used in a function that returns one.
  EXPECT_EQ(EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr), 1);
  std::uint64_t id = 0;
  // For "abc", whose digest starts ba 78 16, id grows as 0xba, 0xba78, 0xba7816, until eight bytes
  // are in.
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return id;
}

// Keys of every length around the sizes where SHA-256 needs a second block
// (56 bytes on) and a third (120 on), of every byte value.
TEST(KeyHashTest, EveryLengthIsTheDigestPrefix) {
  // Length 55 is the last that KeyHash pads by hand and 56 the first it gives to the general
  // calls, so the loop crosses that switch as well as the block boundaries.
  for (std::size_t length = 0; length <= 130; ++length) {
    std::string key(length, '\0');
    // As 97 is odd, no byte value repeats within a key this short, so a swapped or dropped byte
    // changes the message. Length 2 gives the bytes 62 and 159.
    for (std::size_t i = 0; i < length; ++i)
      key[i] = static_cast<char>((length * 31 + i * 97) % 256);
    SCOPED_TRACE("length " + std::to_string(length));
    EXPECT_EQ(KeyHash(key), DigestPrefix(key));
  }
}

TEST(KeyHashTest, BytesAreHashedAsTheyAre) {
  EXPECT_NE(KeyHash("ABC"), KeyHash("abc"));
  EXPECT_NE(KeyHash("abc "), KeyHash("abc"));
  // The explicit size keeps the bytes after the NUL in the view; hashing that stopped at the NUL
  // would give the id of "a".
  EXPECT_NE(KeyHash(std::string_view("a\0b", 3)), KeyHash("a"));
}

TEST(RecordTest, KeepsTextsExactlyAndIdOfKey) {
  struct Case {
    std::string key, column, json;
  };
  // The empty row needs no text bytes, and the two bytes of "k" and "x" fit in the tail padding,
  // so both allocations are sizeof(Record). The rows with NULs show that lengths come from the
  // stored sizes, not from a terminator.
  const Case cases[] = {
      {"apple", "produce_code", R"({"code":"apple"})"},
      {"", "", ""},
      {"k", "c", std::string(1, 'x')},
      {"key with spaces", "col", std::string(1000, 'j')},
      {std::string("n\0l", 3), std::string("c\0c", 3), std::string("{\0}", 3)},
      {std::string(7, 'k'), std::string(5, 'c'), std::string(3, 'v')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.key));
    RecordPtr made = NewRecord(c.key, c.column, c.json);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->Value(), c.json);
    EXPECT_EQ(made->KeyColumn(), c.column);
    EXPECT_EQ(made->Key(), c.key);
    EXPECT_EQ(made->Id(), KeyHash(c.key));
    EXPECT_EQ(made.use_count(), 1);
  }
}

TEST(RecordTest, ValueOfPartsIsTheirConcatenation) {
  struct Case {
    std::string key;
    std::vector<std::string> parts;
  };
  // No parts and one empty part must both give an empty value. In the third row "a" lands at value
  // offset 0, the empty part is skipped and "bc" follows at offset 1.
  const Case cases[] = {
      {"apple", {}},
      {"apple", {""}},
      {"", {"a", "", "bc"}},
      {"key", {std::string("\0\1", 2), std::string(500, 'x'), "{}", ""}},
      {std::string(3, 'k'), {"v"}},
  };
  const ColumnName column("produce_code");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.parts));
    // The views borrow from c.parts, which only has to last through the call, since NewRecord
    // copies the bytes.
    std::vector<std::string_view> views(c.parts.begin(), c.parts.end());
    std::string joined;
    for (const std::string& part : c.parts) joined += part;
    RecordPtr made = NewRecord(c.key, column, std::span<const std::string_view>(views));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->Value(), joined);
    EXPECT_EQ(made->Key(), c.key);
    EXPECT_EQ(made->Id(), KeyHash(c.key));
    // The same record as of the joined text.
    RecordPtr whole = NewRecord(c.key, column, joined);
    EXPECT_EQ(made->Value(), whole->Value());
    EXPECT_EQ(made->Id(), whole->Id());
  }
}

TEST(RecordTest, RecordsOfOneColumnNameShareItsText) {
  ColumnName column("produce_code");
  RecordPtr a = NewRecord("a", column, "1");
  RecordPtr b = NewRecord("b", column, "2");
  EXPECT_TRUE(a->Column().SameAs(b->Column()));
  // Comparing data pointers proves that the text itself is shared; equal contents would not.
  EXPECT_EQ(a->KeyColumn().data(), column.Text().data());
  // A name made from a text is a copy of its own.
  RecordPtr c = NewRecord("c", "produce_code", "3");
  EXPECT_FALSE(c->Column().SameAs(column));
  EXPECT_EQ(c->KeyColumn(), "produce_code");
  // The text outlives the name it was made through while records hold it.
  RecordPtr kept;
  {
    ColumnName scoped("scoped");
    kept = NewRecord("k", scoped, "v");
  }
  EXPECT_EQ(kept->KeyColumn(), "scoped");
}

TEST(RecordTest, ReferencesAreCounted) {
  RecordPtr first = NewRecord("k", "col", "v");
  RecordPtr second = first;
  EXPECT_EQ(first.use_count(), 2);
  EXPECT_EQ(second, first);
  RecordPtr moved = std::move(second);
  // The move hands over the reference and leaves the source null, so the count stays at 2.
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(first.use_count(), 2);
  moved.reset();
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(first->Value(), "v");
  EXPECT_EQ(RecordPtr().use_count(), 0);
}

TEST(RecordTest, EmptyKeyIsAValidRecord) {
  RecordPtr made = NewRecord("", "col", "{}");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->Id(), 0xe3b0c44298fc1c14ull);
  EXPECT_EQ(made->Key(), "");
}

TEST(RecordTest, SortsByUnsignedId) {
  std::vector<RecordPtr> records;
  for (const char* key : {"a", "b", "c"}) records.push_back(NewRecord(key, "col", "{}"));
  std::sort(records.begin(), records.end(),
            [](const RecordPtr& x, const RecordPtr& y) { return x->Less(*y); });
  // These views point into the records' own allocations and stay valid because the vector still
  // holds the references.
  std::vector<std::string_view> keys;
  for (const RecordPtr& r : records) keys.push_back(r->Key());
  // The ids begin 0x2e for "c", 0x3e for "b" and 0xca for "a". A signed comparison would take "a"
  // as negative and put it first.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"c", "b", "a"}));

  // The high bit is a magnitude, not a sign.
  Record high = RecordAccess::probe(0x8000000000000000ull);
  Record low = RecordAccess::probe(1);
  EXPECT_TRUE(low.Less(high));
  EXPECT_FALSE(high.Less(low));
}

TEST(RecordTest, SameKeyMeansSameEntry) {
  RecordPtr first = NewRecord("k", "col", R"({"v":1})");
  RecordPtr second = NewRecord("k", "other", R"({"v":2})");
  // Neither sorting before the other is how an ordered index sees two records as equal; the
  // differing column and value play no part.
  EXPECT_FALSE(first->Less(*second));
  EXPECT_FALSE(second->Less(*first));

  Record probe = RecordAccess::probe(KeyHash("k"));
  EXPECT_FALSE(probe.Less(*first));
  EXPECT_FALSE(first->Less(probe));
  // A probe has no text bytes behind it. Its sizes keep their default of 0, so the views are empty
  // and nothing past the object is read.
  EXPECT_EQ(probe.Value(), "");
  EXPECT_EQ(probe.Key(), "");
  EXPECT_EQ(probe.KeyColumn(), "");
}

}  // namespace
}  // namespace catalogue::ramdb
