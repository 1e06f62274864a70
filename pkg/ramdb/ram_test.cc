#include "pkg/ramdb/ram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/ramdb/errors.h"
#include "pkg/ramdb/test_values.h"

namespace ramdb {
namespace {

using testing::Text;

RecordPtr rec(const std::string& key, const std::string& column, const std::string& json = "{}") {
  return *NewRecord(key, column, Text{json});
}

// The error of a result, or none on success.
template <class T>
std::optional<errors::Error> errorOf(const errors::Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

std::vector<std::string> keysOf(const std::vector<RecordPtr>& records) {
  std::vector<std::string> keys;
  for (const RecordPtr& r : records) keys.emplace_back(RecordAccess::key(*r));
  return keys;
}

struct KnownError {
  const errors::Error* value;
  const char* name;
  const char* message;
};
const KnownError kErrors[] = {
    {&ErrNoTable, "ErrNoTable", "table does not exist"},
    {&ErrTableExists, "ErrTableExists", "table already exists"},
    {&ErrNoRecord, "ErrNoRecord", "record does not exist"},
    {&ErrRecordExists, "ErrRecordExists", "record already exists"},
    {&ErrNoIndex, "ErrNoIndex", "index does not exist"},
    {&ErrInvalidIndex, "ErrInvalidIndex", "invalid index column"},
    {&ErrIndexExists, "ErrIndexExists", "index already exists"},
};

// Names the database's error values (by identity), so failures read well.
std::string nameOf(const std::optional<errors::Error>& e) {
  if (!e) return "ok";
  for (const KnownError& known : kErrors) {
    if (*e == *known.value) return known.name;
  }
  return "unknown error: " + e->Message();
}

TEST(RamdbErrorsTest, MessagesAndIdentity) {
  for (const KnownError& known : kErrors) {
    EXPECT_EQ(known.value->Message(), known.message);
    EXPECT_FALSE(*known.value == errors::Error(known.message))
        << "equal by text alone: " << known.message;
  }
}

TEST(DatabaseTest, CreateTableEntersTableOnlyWhenComplete) {
  struct Case {
    std::string name;
    std::vector<std::string> columns;
    std::optional<errors::Error> error;
  };
  const Case cases[] = {
      {"taken", {"x"}, ErrTableExists},
      {"taken", {"x", "x", ""}, ErrTableExists},
      {"dup", {"x", "x"}, ErrIndexExists},
      {"blank", {"x", ""}, ErrInvalidIndex},
      {"blank-first", {"", "x", "x"}, ErrInvalidIndex},
      {"dup-before-blank", {"x", "x", ""}, ErrIndexExists},
      {"", {"x"}, std::nullopt},
      {"Taken", {"x"}, std::nullopt},
      {"two", {"x", "y"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("table '" + c.name + "'");
    std::unique_ptr<Database> db = NewDatabase();
    ASSERT_TRUE(db->CreateTable("taken", {"x"}));
    std::shared_ptr<Table> taken = db->From("taken");
    RecordPtr stored = rec("k", "x");
    ASSERT_TRUE(taken->Insert(stored));

    EXPECT_EQ(nameOf(errorOf(db->CreateTable(c.name, c.columns))), nameOf(c.error));

    // The existing table and its record are untouched either way.
    EXPECT_EQ(db->From("taken"), taken);
    EXPECT_EQ(*taken->Get("x", "k"), stored);
    EXPECT_FALSE(taken->HasIndex("y"));
    if (c.name == "taken") continue;

    std::shared_ptr<Table> made = db->From(c.name);
    if (c.error) {
      EXPECT_EQ(nameOf(errorOf(made->Insert(rec("k", "x")))), "ErrNoTable");
      EXPECT_FALSE(made->HasIndex("x"));
      EXPECT_TRUE(db->CreateTable(c.name, {"x"})) << "a failed CreateTable entered the name";
    } else {
      EXPECT_EQ(db->From(c.name), made);
      for (const std::string& column : c.columns) EXPECT_TRUE(made->HasIndex(column));
      EXPECT_TRUE(made->Insert(rec("k", "x")));
    }
  }
}

TEST(DatabaseTest, TableWithoutIndexesAnswersNoIndex) {
  std::unique_ptr<Database> db = NewDatabase();
  ASSERT_TRUE(db->CreateTable("bare", {}));
  std::shared_ptr<Table> t = db->From("bare");
  EXPECT_EQ(nameOf(errorOf(t->Insert(rec("k", "x")))), "ErrNoIndex");
  EXPECT_EQ(nameOf(errorOf(t->Get("x", "k"))), "ErrNoIndex");
  EXPECT_EQ(nameOf(errorOf(t->Select("x"))), "ErrNoIndex");
  EXPECT_EQ(nameOf(errorOf(t->Delete(rec("k", "x")))), "ErrNoIndex");
  EXPECT_EQ(nameOf(errorOf(t->Insert(rec("k", "")))), "ErrNoIndex");
}

TEST(DatabaseTest, FromUnknownNameGivesNewDetachedTables) {
  std::unique_ptr<Database> db = NewDatabase();
  std::shared_ptr<Table> first = db->From("later");
  std::shared_ptr<Table> second = db->From("later");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_FALSE(first->HasIndex("x"));

  ASSERT_TRUE(db->CreateTable("later", {"x"}));
  std::shared_ptr<Table> real = db->From("later");
  EXPECT_NE(real, first);
  EXPECT_EQ(db->From("later"), real);
  EXPECT_TRUE(real->Insert(rec("k", "x")));

  // A detached table stays detached, even with an index of its own.
  ASSERT_TRUE(first->CreateIndex("x"));
  EXPECT_EQ(nameOf(errorOf(first->Insert(rec("k", "x")))), "ErrNoTable");
  EXPECT_EQ(nameOf(errorOf(first->Get("x", "k"))), "ErrNoTable");
  EXPECT_EQ(nameOf(errorOf(real->Get("x", "k"))), "ok");
}

// The record operations on three tables: a detached one, and "t" with the
// indexes x and y whose index x holds the record of key k. Each case names
// the error it must answer; the earliest failing test wins.
TEST(TableTest, ErrorPrecedence) {
  std::unique_ptr<Database> db = NewDatabase();
  ASSERT_TRUE(db->CreateTable("t", {"x", "y"}));
  std::shared_ptr<Table> t = db->From("t");
  std::shared_ptr<Table> detached = db->From("nowhere");
  RecordPtr stored = rec("k", "x", R"({"v":1})");
  ASSERT_TRUE(t->Insert(stored));

  using Op = std::function<std::optional<errors::Error>()>;
  struct Case {
    const char* name;
    Op op;
    const char* error;
  };
  const Case cases[] = {
      {"detached insert", [&] { return errorOf(detached->Insert(rec("k", "x"))); }, "ErrNoTable"},
      {"detached insert, no index", [&] { return errorOf(detached->Insert(rec("k", "none"))); },
       "ErrNoTable"},
      {"detached get", [&] { return errorOf(detached->Get("x", "k")); }, "ErrNoTable"},
      {"detached get, no index", [&] { return errorOf(detached->Get("none", "k")); }, "ErrNoTable"},
      {"detached select", [&] { return errorOf(detached->Select("none")); }, "ErrNoTable"},
      {"detached delete", [&] { return errorOf(detached->Delete(rec("k", "none"))); },
       "ErrNoTable"},
      {"insert, other column", [&] { return errorOf(t->Insert(rec("k", "z"))); }, "ErrNoIndex"},
      {"insert, column case", [&] { return errorOf(t->Insert(rec("k", "X"))); }, "ErrNoIndex"},
      {"insert, empty column", [&] { return errorOf(t->Insert(rec("new", ""))); }, "ErrNoIndex"},
      {"insert, same key", [&] { return errorOf(t->Insert(rec("k", "x", R"({"v":2})"))); },
       "ErrRecordExists"},
      {"get, column case", [&] { return errorOf(t->Get("X", "k")); }, "ErrNoIndex"},
      {"get, not an index", [&] { return errorOf(t->Get("z", "k")); }, "ErrNoIndex"},
      {"get, missing key", [&] { return errorOf(t->Get("x", "missing")); }, "ErrNoRecord"},
      {"get, key case", [&] { return errorOf(t->Get("x", "K")); }, "ErrNoRecord"},
      {"get, other index", [&] { return errorOf(t->Get("y", "k")); }, "ErrNoRecord"},
      {"select, column case", [&] { return errorOf(t->Select("X")); }, "ErrNoIndex"},
      {"select, empty column", [&] { return errorOf(t->Select("")); }, "ErrNoIndex"},
      {"delete, not an index", [&] { return errorOf(t->Delete(rec("k", "z"))); }, "ErrNoIndex"},
      {"delete, missing key", [&] { return errorOf(t->Delete(rec("missing", "x"))); },
       "ErrNoRecord"},
      {"delete, other index", [&] { return errorOf(t->Delete(rec("k", "y"))); }, "ErrNoRecord"},
  };
  for (const Case& c : cases) EXPECT_EQ(nameOf(c.op()), c.error) << c.name;

  // None of the failures changed anything.
  EXPECT_EQ(*t->Select("x"), std::vector<RecordPtr>{stored});
  EXPECT_TRUE(t->Select("y")->empty());
  EXPECT_FALSE(t->HasIndex("z"));
}

TEST(TableTest, CreateIndexAndHasIndex) {
  std::unique_ptr<Database> db = NewDatabase();
  ASSERT_TRUE(db->CreateTable("t", {"x"}));
  std::shared_ptr<Table> t = db->From("t");
  RecordPtr stored = rec("k", "x");
  ASSERT_TRUE(t->Insert(stored));

  EXPECT_EQ(nameOf(errorOf(t->CreateIndex(""))), "ErrInvalidIndex");
  EXPECT_EQ(nameOf(errorOf(t->CreateIndex("x"))), "ErrIndexExists");
  EXPECT_EQ(*t->Get("x", "k"), stored) << "the existing index was replaced";
  EXPECT_TRUE(t->CreateIndex("X"));

  struct Case {
    const char* column;
    bool has;
  };
  for (const Case& c :
       {Case{"x", true}, Case{"X", true}, Case{"", false}, Case{"x ", false}, Case{"y", false}}) {
    EXPECT_EQ(t->HasIndex(c.column), c.has) << "'" << c.column << "'";
  }
  // The new index is separate: the record lives only in x.
  EXPECT_TRUE(t->Select("X")->empty());
}

class ProduceTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_->CreateTable("produce", {"produce_code"}));
    table_ = db_->From("produce");
  }
  static RecordPtr item(const std::string& key, const std::string& json = "{}") {
    return rec(key, "produce_code", json);
  }

  std::unique_ptr<Database> db_ = NewDatabase();
  std::shared_ptr<Table> table_;
};

TEST_F(ProduceTableTest, GetReturnsTheStoredRecordItself) {
  RecordPtr apple = item("apple", R"({"code":"apple"})");
  ASSERT_TRUE(table_->Insert(apple));
  errors::Result<RecordPtr> got = table_->Get("produce_code", "apple");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, apple);
  Text read;
  ASSERT_TRUE((*got)->Deserialize(read));
  EXPECT_EQ(read.json, R"({"code":"apple"})");
}

TEST_F(ProduceTableTest, SameKeyIsOneRecord) {
  RecordPtr first = item("k", R"({"v":1})");
  ASSERT_TRUE(table_->Insert(first));
  EXPECT_EQ(nameOf(errorOf(table_->Insert(item("k", R"({"v":2})")))), "ErrRecordExists");
  EXPECT_EQ(*table_->Get("produce_code", "k"), first);
  EXPECT_EQ(table_->Select("produce_code")->size(), 1u);

  // Deleting goes by id: a record of the same key with other data removes it.
  EXPECT_TRUE(table_->Delete(item("k", R"({"other":true})")));
  EXPECT_EQ(nameOf(errorOf(table_->Get("produce_code", "k"))), "ErrNoRecord");
  EXPECT_EQ(nameOf(errorOf(table_->Delete(item("k")))), "ErrNoRecord");
  EXPECT_TRUE(table_->Select("produce_code")->empty());
  EXPECT_TRUE(table_->Insert(item("k", R"({"v":3})")));
}

TEST_F(ProduceTableTest, SelectListsAscendingIdsWhateverTheInsertOrder) {
  EXPECT_TRUE(table_->Select("produce_code")->empty());
  std::vector<std::string> order = {"a", "b", "c"};
  do {
    std::unique_ptr<Database> db = NewDatabase();
    ASSERT_TRUE(db->CreateTable("produce", {"produce_code"}));
    std::shared_ptr<Table> t = db->From("produce");
    for (const std::string& key : order) ASSERT_TRUE(t->Insert(item(key)));
    EXPECT_EQ(keysOf(*t->Select("produce_code")), (std::vector<std::string>{"c", "b", "a"}));
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(ProduceTableTest, SelectedListIsTheCallersOwn) {
  RecordPtr a = item("a");
  RecordPtr b = item("b");
  ASSERT_TRUE(table_->Insert(a));
  ASSERT_TRUE(table_->Insert(b));
  std::vector<RecordPtr> listed = *table_->Select("produce_code");
  ASSERT_TRUE(table_->Delete(a));
  ASSERT_TRUE(table_->Insert(item("c")));
  EXPECT_EQ(listed, (std::vector<RecordPtr>{b, a}));
  // The records are shared, not copied.
  EXPECT_EQ(listed[0], *table_->Get("produce_code", "b"));
  EXPECT_EQ(keysOf(*table_->Select("produce_code")), (std::vector<std::string>{"c", "b"}));
}

TEST_F(ProduceTableTest, ManyRecordsStayFindableAndOrdered) {
  std::mt19937_64 rng(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 20000; ++i) keys.push_back("code-" + std::to_string(i));
  std::shuffle(keys.begin(), keys.end(), rng);
  for (const std::string& key : keys)
    ASSERT_TRUE(table_->Insert(item(key, "{\"k\":\"" + key + "\"}")));
  for (std::size_t i = 0; i < keys.size(); i += 2) ASSERT_TRUE(table_->Delete(item(keys[i])));

  std::vector<RecordPtr> listed = *table_->Select("produce_code");
  ASSERT_EQ(listed.size(), keys.size() / 2);
  for (std::size_t i = 1; i < listed.size(); ++i) {
    ASSERT_LT(RecordAccess::id(*listed[i - 1]), RecordAccess::id(*listed[i]));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    errors::Result<RecordPtr> got = table_->Get("produce_code", keys[i]);
    if (i % 2 == 0) {
      ASSERT_EQ(nameOf(errorOf(got)), "ErrNoRecord") << keys[i];
    } else {
      ASSERT_TRUE(got) << keys[i];
      ASSERT_EQ(RecordAccess::key(**got), keys[i]);
    }
  }
}

TEST_F(ProduceTableTest, DeletedRecordOutlivesItsIndexWhileShared) {
  RecordPtr held = item("k", R"({"kept":true})");
  ASSERT_TRUE(table_->Insert(held));
  RecordPtr got = *table_->Get("produce_code", "k");
  held.reset();
  ASSERT_TRUE(table_->Delete(item("k")));
  EXPECT_EQ(got.use_count(), 1) << "the index kept a reference after Delete";
  EXPECT_EQ(RecordAccess::serialized(*got), R"({"kept":true})");
}

TEST_F(ProduceTableTest, MissingRecordArgumentIsAProgrammingError) {
  EXPECT_THROW((void)table_->Insert(nullptr), std::invalid_argument);
  EXPECT_THROW((void)table_->Delete(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace ramdb
