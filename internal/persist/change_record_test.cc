/*
 * Checks the record format from both sides: changes written and parsed again must come back equal,
 * and hand-made bytes must be refused as corrupt.
 */
#include "internal/persist/change_record.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/journal/errors.h"

namespace catalogue::persist {
namespace {

using Kind = produce::Change::Kind;

TEST(ChangeRecordTest, EveryKindReadsBackAsWritten) {
  // Long enough to need three of the four length bytes, so a wrong shift or byte order would show.
  const std::string long_key(70000, 'k');
  // The edges are an empty key with empty bytes, which leaves a bare header, and item bytes
  // holding a NUL and 0xff, which must pass through untouched.
  const produce::Change cases[] = {
      {Kind::kCreated, "a12t-4gh7", R"({"code":"A12T-4GH7"})"},
      {Kind::kUpdated, "a12t-4gh7", R"({"code":"A12T-4GH7","name":"x"})"},
      {Kind::kDeleted, "a12t-4gh7", ""},
      {Kind::kCreated, "", ""},
      {Kind::kCreated, long_key, std::string_view("\0\xff", 2)},
  };
  for (const produce::Change& c : cases) {
    SCOPED_TRACE(std::string(c.key.substr(0, 20)) + " " + std::to_string(int(c.kind)));
    // Fresh for each case, because AppendChangeRecord adds to what is there.
    std::string record;
    AppendChangeRecord(c, record);
    errors::Result<produce::Change> back = ParseChangeRecord(record);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->kind, c.kind);
    EXPECT_EQ(back->key, c.key);
    EXPECT_EQ(back->bytes, c.bytes);
  }
}

TEST(ChangeRecordTest, RecordsNoWriterMadeAreCorrupt) {
  // Sizes are given explicitly because a plain literal would end at its first NUL. The last case
  // claims a key of 4294967295 bytes with none following.
  const std::string cases[] = {
      "",
      std::string("c\x01\x00\x00", 4),         // header cut short
      std::string("x\x00\x00\x00\x00", 5),     // unknown kind
      std::string("c\x05\x00\x00\x00key", 8),  // key longer than the record
      std::string("d\xff\xff\xff\xff", 5),
  };
  for (const std::string& record : cases) {
    SCOPED_TRACE(testing::PrintToString(record));
    errors::Result<produce::Change> back = ParseChangeRecord(record);
    ASSERT_FALSE(back);
    // The error is wrapped with a reason, so it is matched with Is.
    EXPECT_TRUE(errors::Is(back.error(), journal::ErrCorrupt));
  }
}

}  // namespace
}  // namespace catalogue::persist
