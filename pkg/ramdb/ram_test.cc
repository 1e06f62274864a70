/*
 * Checks tables through their public calls: error precedence, order, paging, scans, batches,
 * conditional changes and reference counts. A test typically makes a new database, creates a
 * table, takes it with From and compares errors by name through ErrorOf and NameOf, so that a
 * failure prints which error value came back. The larger tests compare the table with a second one
 * or with a std::map model. Their random generators have fixed seeds, so a failing round or step
 * comes again on the same standard library.
 */
#include "pkg/ramdb/ram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pkg/ramdb/errors.h"

namespace catalogue::ramdb {
namespace {

// The key comes before the column here, while Table::Get takes the column first: rec("k", "x") is
// found by Get("x", "k").
RecordPtr rec(const std::string& key, const std::string& column, const std::string& json = "{}") {
  return NewRecord(key, column, json);
}

// The error of a result, or none on success.
template <class T>
std::optional<errors::Error> ErrorOf(const errors::Result<T>& result) {
  // Status values are passed here too, so the template needs Status to be, or to derive from, some
  // Result<T>.
  if (result) return std::nullopt;
  return result.error();
}

std::vector<std::string> KeysOf(const std::vector<RecordPtr>& records) {
  std::vector<std::string> keys;
  // Copies the key texts, so the result stays good when the list is a temporary, as in
  // KeysOf(*t->Select("y")).
  for (const RecordPtr& r : records) keys.emplace_back(r->Key());
  return keys;
}

// The error InsertBatch answers for `records`, or none.
std::optional<errors::Error> BatchErrorOf(Table& table, std::vector<RecordPtr> records) {
  // The list is this helper's own, because InsertBatch moves the filed records out of the list it
  // is given. The number stored is dropped, so a test that needs it calls InsertBatch itself.
  BatchOutcome outcome = table.InsertBatch(records);
  if (outcome.status) return std::nullopt;
  return outcome.status.error();
}

struct KnownError {
  const errors::Error* value;
  const char* name;
  const char* message;
};
// NameOf answers "unknown error" for a value that has no entry here, so a new error value needs a
// line. The messages are spelled out a second time on purpose: MessagesAndIdentity compares them
// with what the values themselves answer.
const KnownError kErrors[] = {
    {&ErrNoTable, "ErrNoTable", "table does not exist"},
    {&ErrTableExists, "ErrTableExists", "table already exists"},
    {&ErrNoRecord, "ErrNoRecord", "record does not exist"},
    {&ErrRecordExists, "ErrRecordExists", "record already exists"},
    {&ErrNoIndex, "ErrNoIndex", "index does not exist"},
    {&ErrInvalidIndex, "ErrInvalidIndex", "invalid index column"},
    {&ErrIndexExists, "ErrIndexExists", "index already exists"},
    {&ErrConditionFailed, "ErrConditionFailed", "record is not the one expected"},
};

// Names the database's error values (by identity), so failures read well.
std::string NameOf(const std::optional<errors::Error>& e) {
  if (!e) return "ok";
  for (const KnownError& known : kErrors) {
    // The argument holds a copy of the error, so this relies on a copy comparing equal to its
    // source, while an error made separately with the same message does not.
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
  // The name is tested before the columns, and the columns in list order, so the first fault
  // decides. The list x, x, blank stops at the second x with ErrIndexExists, while blank, x, x
  // stops at once with ErrInvalidIndex. Names match exactly, which makes "Taken" and the empty
  // name new ones.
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

    EXPECT_EQ(NameOf(ErrorOf(db->CreateTable(c.name, c.columns))), NameOf(c.error));

    // The existing table and its record are untouched either way.
    EXPECT_EQ(db->From("taken"), taken);
    EXPECT_EQ(*taken->Get("x", "k"), stored);
    EXPECT_FALSE(taken->HasIndex("y"));
    // From would give the table checked above, which already holds k, so the insert below would
    // answer ErrRecordExists instead of what either branch expects.
    if (c.name == "taken") continue;

    // After a failed create this is a detached table. It has no index x, although in the cases
    // "dup" and "blank" the failed table had already made one before it was dropped.
    std::shared_ptr<Table> made = db->From(c.name);
    if (c.error) {
      EXPECT_EQ(NameOf(ErrorOf(made->Insert(rec("k", "x")))), "ErrNoTable");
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
  EXPECT_EQ(NameOf(ErrorOf(t->Insert(rec("k", "x")))), "ErrNoIndex");
  EXPECT_EQ(NameOf(ErrorOf(t->Get("x", "k"))), "ErrNoIndex");
  EXPECT_EQ(NameOf(ErrorOf(t->Select("x"))), "ErrNoIndex");
  EXPECT_EQ(NameOf(ErrorOf(t->Delete(rec("k", "x")))), "ErrNoIndex");
  // An empty column is refused as invalid when an index is made, but in a record it is merely a
  // name that no index has.
  EXPECT_EQ(NameOf(ErrorOf(t->Insert(rec("k", "")))), "ErrNoIndex");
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
  // Creating the table does not turn an earlier detached one into it: whoever kept the old pointer
  // must call From again to reach the real table.
  EXPECT_NE(real, first);
  EXPECT_EQ(db->From("later"), real);
  EXPECT_TRUE(real->Insert(rec("k", "x")));

  // A detached table stays detached, even with an index of its own.
  ASSERT_TRUE(first->CreateIndex("x"));
  // Index x now exists on this table, so ErrNoTable can come only from its being detached, not
  // from a missing index.
  EXPECT_EQ(NameOf(ErrorOf(first->Insert(rec("k", "x")))), "ErrNoTable");
  EXPECT_EQ(NameOf(ErrorOf(first->Get("x", "k"))), "ErrNoTable");
  // The record filed through the real table is still found, so the refused insert and the index
  // made on the detached table did not touch it.
  EXPECT_EQ(NameOf(ErrorOf(real->Get("x", "k"))), "ok");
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
  // A case with two faults shows which test comes first: a detached table asked for an unknown
  // column answers ErrNoTable, and a page of limit 0 on column z still answers ErrNoIndex. The
  // operations run in list order on one shared table, so an added case must leave just k in x and
  // k2 in y, which the checks after the loop expect.
  const Case cases[] = {
      {"detached insert", [&] { return ErrorOf(detached->Insert(rec("k", "x"))); }, "ErrNoTable"},
      {"detached insert, no index", [&] { return ErrorOf(detached->Insert(rec("k", "none"))); },
       "ErrNoTable"},
      {"detached get", [&] { return ErrorOf(detached->Get("x", "k")); }, "ErrNoTable"},
      {"detached get, no index", [&] { return ErrorOf(detached->Get("none", "k")); }, "ErrNoTable"},
      {"detached select", [&] { return ErrorOf(detached->Select("none")); }, "ErrNoTable"},
      {"detached delete", [&] { return ErrorOf(detached->Delete(rec("k", "none"))); },
       "ErrNoTable"},
      {"insert, other column", [&] { return ErrorOf(t->Insert(rec("k", "z"))); }, "ErrNoIndex"},
      {"insert, column case", [&] { return ErrorOf(t->Insert(rec("k", "X"))); }, "ErrNoIndex"},
      {"insert, empty column", [&] { return ErrorOf(t->Insert(rec("new", ""))); }, "ErrNoIndex"},
      {"insert, same key", [&] { return ErrorOf(t->Insert(rec("k", "x", R"({"v":2})"))); },
       "ErrRecordExists"},
      {"detached batch", [&] { return BatchErrorOf(*detached, {rec("k", "none")}); }, "ErrNoTable"},
      {"batch, other column", [&] { return BatchErrorOf(*t, {rec("new", "z")}); }, "ErrNoIndex"},
      {"batch, same key", [&] { return BatchErrorOf(*t, {rec("k", "x")}); }, "ErrRecordExists"},
      {"batch, key twice",
       [&] {
         // The first k2 is filed before the second is refused, so this case does change the table.
         // No other case uses that key.
         return BatchErrorOf(*t, {rec("k2", "y"), rec("k2", "y")});
       },
       "ErrRecordExists"},
      {"detached page", [&] { return ErrorOf(detached->SelectPage("x", std::nullopt, 1)); },
       "ErrNoTable"},
      {"page, not an index", [&] { return ErrorOf(t->SelectPage("z", 0, 0)); }, "ErrNoIndex"},
      {"detached count", [&] { return ErrorOf(detached->Count("x")); }, "ErrNoTable"},
      {"count, column case", [&] { return ErrorOf(t->Count("X")); }, "ErrNoIndex"},
      {"get, column case", [&] { return ErrorOf(t->Get("X", "k")); }, "ErrNoIndex"},
      {"get, not an index", [&] { return ErrorOf(t->Get("z", "k")); }, "ErrNoIndex"},
      {"get, missing key", [&] { return ErrorOf(t->Get("x", "missing")); }, "ErrNoRecord"},
      {"get, key case", [&] { return ErrorOf(t->Get("x", "K")); }, "ErrNoRecord"},
      {"get, other index", [&] { return ErrorOf(t->Get("y", "k")); }, "ErrNoRecord"},
      {"select, column case", [&] { return ErrorOf(t->Select("X")); }, "ErrNoIndex"},
      {"select, empty column", [&] { return ErrorOf(t->Select("")); }, "ErrNoIndex"},
      {"delete, not an index", [&] { return ErrorOf(t->Delete(rec("k", "z"))); }, "ErrNoIndex"},
      {"delete, missing key", [&] { return ErrorOf(t->Delete(rec("missing", "x"))); },
       "ErrNoRecord"},
      {"delete, other index", [&] { return ErrorOf(t->Delete(rec("k", "y"))); }, "ErrNoRecord"},
  };
  for (const Case& c : cases) EXPECT_EQ(NameOf(c.op()), c.error) << c.name;

  // None of the failures changed anything; the batch with a key twice stored
  // its first record.
  EXPECT_EQ(*t->Select("x"), std::vector<RecordPtr>{stored});
  EXPECT_EQ(KeysOf(*t->Select("y")), std::vector<std::string>{"k2"});
  EXPECT_FALSE(t->HasIndex("z"));
}

TEST(TableTest, CreateIndexAndHasIndex) {
  std::unique_ptr<Database> db = NewDatabase();
  ASSERT_TRUE(db->CreateTable("t", {"x"}));
  std::shared_ptr<Table> t = db->From("t");
  RecordPtr stored = rec("k", "x");
  ASSERT_TRUE(t->Insert(stored));

  EXPECT_EQ(NameOf(ErrorOf(t->CreateIndex(""))), "ErrInvalidIndex");
  EXPECT_EQ(NameOf(ErrorOf(t->CreateIndex("x"))), "ErrIndexExists");
  EXPECT_EQ(*t->Get("x", "k"), stored) << "the existing index was replaced";
  EXPECT_TRUE(t->CreateIndex("X"));

  struct Case {
    const char* column;
    bool has;
  };
  // Columns are matched character by character: x and X are two indexes by now, and x with a
  // trailing space is none.
  for (const Case& c :
       {Case{"x", true}, Case{"X", true}, Case{"", false}, Case{"x ", false}, Case{"y", false}}) {
    EXPECT_EQ(t->HasIndex(c.column), c.has) << "'" << c.column << "'";
  }
  // The new index is separate: the record lives only in x.
  EXPECT_TRUE(t->Select("X")->empty());
}

// gtest builds a new fixture object for each test, so every test starts with an empty table and no
// record carries over.
class ProduceTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise use a
    // null table_.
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
  // RecordPtr equality is of the pointers, not of the contents, so a copy with the same key and
  // value would fail here.
  EXPECT_EQ(*got, apple);
  EXPECT_EQ((*got)->Value(), R"({"code":"apple"})");
}

TEST_F(ProduceTableTest, SameKeyIsOneRecord) {
  RecordPtr first = item("k", R"({"v":1})");
  ASSERT_TRUE(table_->Insert(first));
  EXPECT_EQ(NameOf(ErrorOf(table_->Insert(item("k", R"({"v":2})")))), "ErrRecordExists");
  EXPECT_EQ(*table_->Get("produce_code", "k"), first);
  EXPECT_EQ(table_->Select("produce_code")->size(), 1u);

  // Deleting goes by id: a record of the same key with other data removes it.
  EXPECT_TRUE(table_->Delete(item("k", R"({"other":true})")));
  EXPECT_EQ(NameOf(ErrorOf(table_->Get("produce_code", "k"))), "ErrNoRecord");
  EXPECT_EQ(NameOf(ErrorOf(table_->Delete(item("k")))), "ErrNoRecord");
  EXPECT_TRUE(table_->Select("produce_code")->empty());
  // Deleting the record frees its id, so the same key goes in again without ErrRecordExists.
  EXPECT_TRUE(table_->Insert(item("k", R"({"v":3})")));
}

TEST_F(ProduceTableTest, SelectListsAscendingIdsWhateverTheInsertOrder) {
  EXPECT_TRUE(table_->Select("produce_code")->empty());
  // The list must start sorted: next_permutation answers false after the last order, c, b, a, so
  // only from a, b, c does the loop pass through all six.
  std::vector<std::string> order = {"a", "b", "c"};
  do {
    std::unique_ptr<Database> db = NewDatabase();
    ASSERT_TRUE(db->CreateTable("produce", {"produce_code"}));
    std::shared_ptr<Table> t = db->From("produce");
    for (const std::string& key : order) ASSERT_TRUE(t->Insert(item(key)));
    // The order is that of the ids, and an id is the hash of the key, as Table::keyLookup shows,
    // so it need not be alphabetical. For these three keys the hash gives c, b, a; another hash
    // function could change this expectation.
    EXPECT_EQ(KeysOf(*t->Select("produce_code")), (std::vector<std::string>{"c", "b", "a"}));
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(ProduceTableTest, SelectedListIsTheCallersOwn) {
  RecordPtr a = item("a");
  RecordPtr b = item("b");
  ASSERT_TRUE(table_->Insert(a));
  ASSERT_TRUE(table_->Insert(b));
  // The list holds its own references, so deleting a and adding c leaves it at b, a, while a new
  // Select gives c, b.
  std::vector<RecordPtr> listed = *table_->Select("produce_code");
  ASSERT_TRUE(table_->Delete(a));
  ASSERT_TRUE(table_->Insert(item("c")));
  EXPECT_EQ(listed, (std::vector<RecordPtr>{b, a}));
  // The records are shared, not copied.
  EXPECT_EQ(listed[0], *table_->Get("produce_code", "b"));
  EXPECT_EQ(KeysOf(*table_->Select("produce_code")), (std::vector<std::string>{"c", "b"}));
}

TEST_F(ProduceTableTest, ManyRecordsStayFindableAndOrdered) {
  std::mt19937_64 rng(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 20000; ++i) keys.push_back("code-" + std::to_string(i));
  std::shuffle(keys.begin(), keys.end(), rng);
  for (const std::string& key : keys)
    ASSERT_TRUE(table_->Insert(item(key, "{\"k\":\"" + key + "\"}")));
  // Even positions go and odd ones stay, 10000 of each, and the last loop asks for every key again
  // by the same parity. The list was shuffled, so positions say nothing about the numbers in the
  // keys. Each deletion passes a newly made record, which matches the stored one by id.
  for (std::size_t i = 0; i < keys.size(); i += 2) ASSERT_TRUE(table_->Delete(item(keys[i])));

  std::vector<RecordPtr> listed = *table_->Select("produce_code");
  ASSERT_EQ(listed.size(), keys.size() / 2);
  for (std::size_t i = 1; i < listed.size(); ++i) {
    // Strictly less, so this also rules out an id that is listed twice.
    ASSERT_LT(listed[i - 1]->Id(), listed[i]->Id());
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    errors::Result<RecordPtr> got = table_->Get("produce_code", keys[i]);
    if (i % 2 == 0) {
      ASSERT_EQ(NameOf(ErrorOf(got)), "ErrNoRecord") << keys[i];
    } else {
      ASSERT_TRUE(got) << keys[i];
      ASSERT_EQ((*got)->Key(), keys[i]);
    }
  }
}

TEST_F(ProduceTableTest, DeletedRecordOutlivesItsIndexWhileShared) {
  RecordPtr held = item("k", R"({"kept":true})");
  ASSERT_TRUE(table_->Insert(held));
  RecordPtr got = *table_->Get("produce_code", "k");
  // Three references exist before this line: held, got and the index's. Dropping held leaves two,
  // and Delete must give back the index's, so that got is the last owner and still reads the
  // value.
  held.reset();
  ASSERT_TRUE(table_->Delete(item("k")));
  EXPECT_EQ(got.use_count(), 1) << "the index kept a reference after Delete";
  EXPECT_EQ(got->Value(), R"({"kept":true})");
}

// The index holds exactly one reference of each record it files, through
// every way in and out: a leaked or a lost count shows in use_count (a lost
// one, under ASan, as a use after free too).
TEST(TableReferenceTest, IndexHoldsOneReferencePerFiledRecord) {
  // This list keeps one reference of each record outside the table. In the counts below, 2
  // therefore means the list and the index, and 1 means the list alone.
  std::vector<RecordPtr> held;
  for (int i = 0; i < 300; ++i) held.push_back(NewRecord(std::to_string(i), "x", "v"));
  // The keys 7 and 8 repeat those of held[7] and held[8], so these two records have the same ids
  // as stored ones: the first is to be refused, the second to take the place of its twin.
  RecordPtr refused = NewRecord("7", "x", "again");
  RecordPtr replacement = NewRecord("8", "x", "new");
  {
    // Both db and t own the table, so both must live inside this block. At its closing brace the
    // index is destroyed, before the final counts are taken.
    std::unique_ptr<Database> db = NewDatabase();
    ASSERT_TRUE(db->CreateTable("t", {"x"}));
    std::shared_ptr<Table> t = db->From("t");
    ASSERT_TRUE(t->Insert(held[0]));
    // The batch is held[1] to held[299] followed by the refused record, whose id was filed earlier
    // in the same batch: 299 are stored. The refused one stays in the list with its reference, so
    // the list is cleared before the counts.
    std::vector<RecordPtr> batch(held.begin() + 1, held.end());
    batch.push_back(refused);
    EXPECT_EQ(t->InsertBatch(batch).stored, held.size() - 1);
    batch.clear();
    for (const RecordPtr& r : held) ASSERT_EQ(r.use_count(), 2) << r->Key();
    EXPECT_EQ(refused.use_count(), 1);
    // Insert takes its record by value, so a refused call must let go of the reference it was
    // passed; the count is back at 1 afterwards.
    EXPECT_EQ(NameOf(ErrorOf(t->Insert(refused))), "ErrRecordExists");
    EXPECT_EQ(refused.use_count(), 1);

    // Reads share the stored records and give their references back.
    std::vector<RecordPtr> listed = *t->Select("x");
    // The three are held, the index and the list just selected.
    EXPECT_EQ(held[5].use_count(), 3);
    listed.clear();
    std::size_t seen = 0;
    ASSERT_TRUE(t->Scan("x", std::nullopt, [&](const RecordPtr& r) {
      // The visitor is lent the index's own reference, with no count taken for the visit, so it
      // sees 2. A reference copied for each visit would show 3.
      seen += r.use_count() == 2 ? 1 : 0;
      return true;
    }));
    EXPECT_EQ(seen, held.size());
    {
      RecordPtr got = *t->Get("x", "5");
      EXPECT_EQ(got, held[5]);
      EXPECT_EQ(held[5].use_count(), 3);
    }
    EXPECT_EQ(held[5].use_count(), 2);

    // A replacement hands the replaced record's reference to the caller.
    errors::Result<RecordPtr> replaced =
        t->ReplaceIf(replacement, [](const Record* stored) { return stored != nullptr; });
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, held[8]);
    EXPECT_EQ(held[8].use_count(), 2);  // held and *replaced
    // The local variable and the index. The index gave its reference to held[8] away with the
    // result, so destroying the index must not give that one back a second time.
    EXPECT_EQ(replacement.use_count(), 2);
    replaced->reset();
    EXPECT_EQ(held[8].use_count(), 1);

    ASSERT_TRUE(t->Delete(held[3]));
    EXPECT_EQ(held[3].use_count(), 1);
  }
  // The index gave back the references of the records it still held.
  for (const RecordPtr& r : held) EXPECT_EQ(r.use_count(), 1) << r->Key();
  EXPECT_EQ(replacement.use_count(), 1);
  EXPECT_EQ(held[299]->Value(), "v");
}

TEST_F(ProduceTableTest, MissingRecordArgumentIsAProgrammingError) {
  EXPECT_DEATH((void)table_->Insert(nullptr), "null record");
  EXPECT_DEATH((void)table_->Delete(nullptr), "null record");
  std::vector<RecordPtr> batch = {item("a"), nullptr};
  EXPECT_DEATH((void)table_->InsertBatch(batch), "null record");
}

// Random batches into a table with the indexes x and y, checked against a
// second table that gets the same records by Insert one at a time until the
// first failure. Keys come from a small range so that batches repeat keys
// within themselves and against stored records; a few records name the
// column z, which has no index, or the column x with its name made anew.
TEST(TableBatchTest, BatchesMatchInsertingOneByOne) {
  std::mt19937_64 rng(11);
  std::unique_ptr<Database> db = NewDatabase();
  ASSERT_TRUE(db->CreateTable("batched", {"x", "y"}));
  ASSERT_TRUE(db->CreateTable("single", {"x", "y"}));
  std::shared_ptr<Table> batched = db->From("batched");
  std::shared_ptr<Table> single = db->From("single");
  // Records made with these share one copy of the name, while a record made from the text "x" has
  // its own. SameAs tells the two apart, yet both belong in the same index, so a batch has to file
  // them alike.
  const ColumnName x("x");
  const ColumnName y("y");
  std::uniform_int_distribution<int> keys(0, 3000);
  std::uniform_int_distribution<int> sizes(0, 300);
  std::uniform_int_distribution<int> percent(0, 99);
  std::size_t refused = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<RecordPtr> records;
    for (int n = sizes(rng); n > 0; --n) {
      std::string key = std::to_string(keys(rng));
      // Of the 100 rolls, 0 picks the column z, 1 and 2 an x named anew, 3 to 69 the shared x and
      // 70 to 99 the shared y. Refusals by a missing index thus stay rare beside those by a
      // repeated key.
      int roll = percent(rng);
      if (roll < 1) {
        records.push_back(NewRecord(key, "z", key));
      } else if (roll < 3) {
        records.push_back(NewRecord(key, "x", key));
      } else {
        records.push_back(NewRecord(key, roll < 70 ? x : y, key));
      }
    }
    // InsertBatch moves the filed records out of the list, so the references for the second table,
    // and for the comparison after a refusal, are copied first.
    std::vector<RecordPtr> copies = records;
    BatchOutcome got = batched->InsertBatch(records);

    std::size_t want = 0;
    std::optional<errors::Error> wantError;
    for (const RecordPtr& r : copies) {
      errors::Status inserted = single->Insert(r);
      if (!inserted) {
        wantError = inserted.error();
        // A batch stops at its first refusal, so the second table must too, or it would go on to
        // hold records that the batch never tried.
        break;
      }
      ++want;
    }
    ASSERT_EQ(got.stored, want);
    ASSERT_EQ(NameOf(got.status ? std::nullopt : std::optional(got.status.error())),
              NameOf(wantError));
    if (wantError) {
      ++refused;
      // The refused record and those after it are the caller's still.
      for (std::size_t i = want; i < records.size(); ++i) ASSERT_EQ(records[i], copies[i]);
    }
    // Deleting now and then keeps the table from filling the key range.
    if (round % 10 == 9) {
      // The keys are drawn without asking whether they are stored, and an absent one must give
      // ErrNoRecord from both tables. The empty value does not matter, as deletion goes by id.
      for (int n = 0; n < 300; ++n) {
        RecordPtr gone = NewRecord(std::to_string(keys(rng)), x, "");
        ASSERT_EQ(NameOf(ErrorOf(batched->Delete(gone))), NameOf(ErrorOf(single->Delete(gone))));
      }
    }
  }
  EXPECT_GT(refused, 100u) << "too few batches met a refusal to test it";
  for (const char* column : {"x", "y"}) {
    SCOPED_TRACE(column);
    std::vector<RecordPtr> b = *batched->Select(column);
    std::vector<RecordPtr> s = *single->Select(column);
    ASSERT_EQ(b.size(), s.size());
    // Both tables were given the same record objects, so this compares identity and order, not
    // just keys.
    EXPECT_EQ(b, s) << "the two tables hold different records";
    EXPECT_EQ(*batched->Count(column), b.size());
  }
}

TEST(TableBatchTest, EmptyBatchSucceedsAndStoresNothing) {
  std::unique_ptr<Database> db = NewDatabase();
  ASSERT_TRUE(db->CreateTable("t", {"x"}));
  // The second name is never created, so From gives a detached table for it. An empty batch
  // succeeds even there, whereas a batch with a record in it answers ErrNoTable.
  for (const char* name : {"t", "detached"}) {
    SCOPED_TRACE(name);
    BatchOutcome outcome = db->From(name)->InsertBatch({});
    EXPECT_EQ(outcome.stored, 0u);
    EXPECT_TRUE(outcome.status);
  }
  EXPECT_EQ(*db->From("t")->Count("x"), 0u);
}

TEST(TableBatchTest, BatchOfManyRunsAcrossColumnsAndGroups) {
  std::unique_ptr<Database> db = NewDatabase();
  ASSERT_TRUE(db->CreateTable("t", {"x", "y"}));
  std::shared_ptr<Table> t = db->From("t");
  // Longer than one walked group, alternating columns in runs of 50.
  std::vector<RecordPtr> records;
  for (int i = 0; i < 1000; ++i) {
    // i / 50 numbers the runs: 0 to 49 go to x, 50 to 99 to y, and so on. That makes 20 runs, ten
    // for each column, hence the 500 records counted in each index below.
    records.push_back(NewRecord(std::to_string(i), (i / 50) % 2 == 0 ? "x" : "y", "v"));
  }
  // Key 7 was filed in x by the first run, so this record is refused after 1000 are stored and the
  // one behind it is not tried. Get still finds the value "v", not "again".
  records.push_back(NewRecord("7", "x", "again"));
  records.push_back(NewRecord("after", "x", "never"));
  BatchOutcome outcome = t->InsertBatch(records);
  EXPECT_EQ(outcome.stored, 1000u);
  EXPECT_EQ(NameOf(outcome.status ? std::nullopt : std::optional(outcome.status.error())),
            "ErrRecordExists");
  EXPECT_EQ(*t->Count("x"), 500u);
  EXPECT_EQ(*t->Count("y"), 500u);
  EXPECT_EQ((*t->Get("x", "7"))->Value(), "v");
  EXPECT_EQ(NameOf(ErrorOf(t->Get("x", "after"))), "ErrNoRecord");
}

TEST(TableBatchTest, PagesWalkTheIndexInOrder) {
  std::unique_ptr<Database> db = NewDatabase();
  ASSERT_TRUE(db->CreateTable("t", {"x"}));
  std::shared_ptr<Table> t = db->From("t");
  std::vector<RecordPtr> records;
  for (int i = 0; i < 2500; ++i) records.push_back(NewRecord(std::to_string(i), "x", "v"));
  ASSERT_TRUE(t->InsertBatch(records).status);
  // The batch moved its records out of the list and the pages come in id order, so the expected
  // walk is taken from Select.
  const std::vector<RecordPtr> all = *t->Select("x");
  ASSERT_EQ(all.size(), 2500u);

  for (std::size_t limit : {1, 7, 9, 10, 100, 2499, 2500, 5000}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::vector<RecordPtr> walked;
    std::optional<std::uint64_t> after;
    while (true) {
      std::vector<RecordPtr> page = *t->SelectPage("x", after, limit);
      ASSERT_LE(page.size(), limit);
      walked.insert(walked.end(), page.begin(), page.end());
      // A short page ends the walk. Where the limit divides 2500, as 1, 10, 100 and 2500 do, the
      // last full page is followed by an empty one. Leaving here also keeps back() from being
      // called on an empty page, since every limit is above 0.
      if (page.size() < limit) break;
      // The next page starts above this id, not at it, so no record is repeated between pages.
      after = page.back()->Id();
    }
    EXPECT_EQ(walked, all);
  }

  // Starting after an id that is not stored gives the records above it.
  for (std::size_t i : {0, 1, 500, 2498}) {
    SCOPED_TRACE("after record " + std::to_string(i));
    std::uint64_t between = all[i]->Id() + 1;
    // Makes sure that the number is not a stored id: ids ascend strictly, so only the next record
    // could have it. The largest i is 2498 because all[i + 1] must exist.
    ASSERT_LT(between, all[i + 1]->Id());
    std::vector<RecordPtr> page = *t->SelectPage("x", between, 3);
    // The three records after i, cut at the end of the list: for i = 2498 the range runs from 2499
    // to min(2502, 2500), which is one record.
    std::vector<RecordPtr> want(all.begin() + i + 1,
                                all.begin() + std::min<std::size_t>(i + 4, all.size()));
    EXPECT_EQ(page, want);
  }
  EXPECT_EQ(*t->SelectPage("x", 0, 2),
            (std::vector<RecordPtr>{all[0], all[1]}));  // no stored id is 0 here
  EXPECT_TRUE(t->SelectPage("x", all.back()->Id(), 10)->empty());
  // Nothing lies above the largest 64-bit number. A search that started at this id plus one would
  // wrap to 0 and list the index from its beginning.
  EXPECT_TRUE(t->SelectPage("x", ~std::uint64_t{0}, 10)->empty());
  EXPECT_TRUE(t->SelectPage("x", std::nullopt, 0)->empty());
  EXPECT_EQ(*t->Count("x"), 2500u);
}

// A scan's done runs once, after the visits and under the same hold, so it
// sees every record visited; a refused scan runs neither.
TEST(TableBatchTest, ScanRunsDoneOnceAfterTheVisits) {
  std::unique_ptr<Database> db = NewDatabase();
  ASSERT_TRUE(db->CreateTable("t", {"x"}));
  std::shared_ptr<Table> t = db->From("t");
  std::vector<RecordPtr> records;
  for (int i = 0; i < 100; ++i) records.push_back(NewRecord(std::to_string(i), "x", "v"));
  ASSERT_TRUE(t->InsertBatch(records).status);
  const std::vector<RecordPtr> all = *t->Select("x");
  struct Case {
    std::optional<std::uint64_t> after;
    std::size_t most;
    std::vector<RecordPtr> want;
  };
  // The first two cases end because the visitor answers false, the third because the index runs
  // out after two of ten records. The last starts after the largest id and visits nothing.
  const Case cases[] = {
      {std::nullopt, 3, {all[0], all[1], all[2]}},
      {all[9]->Id(), 2, {all[10], all[11]}},
      {all[97]->Id(), 10, {all[98], all[99]}},
      {all[99]->Id(), 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.most);
    std::vector<RecordPtr> visited;
    std::vector<std::size_t> doneSaw;
    errors::Status scanned = t->Scan(
        "x", c.after,
        [&](const RecordPtr& r) {
          EXPECT_TRUE(doneSaw.empty()) << "no visit after done";
          visited.push_back(r);
          // The record on which this answers false has been visited already, so with most = 3 the
          // scan stops after three visits, not two.
          return visited.size() < c.most;
        },
        [&] { doneSaw.push_back(visited.size()); });
    ASSERT_TRUE(scanned);
    EXPECT_EQ(visited, c.want);
    // The braces make a list of one element, not a vector of that size. One entry means done ran
    // once, and its value that the visits were over by then; in the last case it is a single 0, so
    // done runs even when nothing was visited.
    EXPECT_EQ(doneSaw, std::vector<std::size_t>{c.want.size()});
  }
  // Both callbacks count here, so a call of either one would show.
  int calls = 0;
  errors::Status missing = t->Scan(
      "y", std::nullopt, [&](const RecordPtr&) { return ++calls > 0; }, [&] { ++calls; });
  EXPECT_EQ(missing.error(), ErrNoIndex);
  EXPECT_EQ(calls, 0);
}

// Conditional replaces and deletes against a std::map model: the condition
// is whether the stored value (none when absent) equals the one expected, so
// every outcome, every record replaced or removed and the final contents
// are those of the model.
TEST(TableConditionalTest, ReplaceIfAndDeleteIfMatchAMapModel) {
  std::mt19937_64 rng(7);
  std::unique_ptr<Database> db = NewDatabase();
  ASSERT_TRUE(db->CreateTable("t", {"x"}));
  std::shared_ptr<Table> table = db->From("t");
  std::map<std::string, std::string> model;
  std::uniform_int_distribution<int> keys(0, 40);
  // Few values and few keys let random expectations come true often: the draw below expects no
  // record one time in four, and each of the values 0 to 3 three times in sixteen.
  std::uniform_int_distribution<int> values(0, 3);
  std::uniform_int_distribution<int> ops(0, 2);
  int applied = 0;
  int refused = 0;
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string key = std::to_string(keys(rng));
    // "-" expects no record; any other text expects that value.
    const std::string expect = values(rng) == 0 ? "-" : std::to_string(values(rng));
    auto allow = [&expect](const Record* stored) {
      return stored == nullptr ? expect == "-" : expect == stored->Value();
    };
    auto it = model.find(key);
    const std::optional<std::string> before =
        it == model.end() ? std::nullopt : std::optional(it->second);
    // Worked out from the model before the call, so it is independent of what the table passes to
    // the condition.
    const bool holds = before ? expect == *before : expect == "-";
    // Two steps in three replace and one deletes, so keys keep coming back after they are removed.
    if (ops(rng) != 0) {
      const std::string value = std::to_string(values(rng));
      errors::Result<RecordPtr> got = table->ReplaceIf(NewRecord(key, "x", value), allow);
      ASSERT_EQ(NameOf(ErrorOf(got)), holds ? "ok" : "ErrConditionFailed");
      if (!holds) {
        ++refused;
        continue;
      }
      ++applied;
      // A replace that filed the record anew succeeds with a null pointer, as there was nothing to
      // replace.
      ASSERT_EQ(*got == nullptr, !before.has_value());
      if (before) {
        ASSERT_EQ((*got)->Value(), *before);
      }
      model[key] = value;
    } else {
      errors::Result<RecordPtr> got = table->DeleteIf(NewRecord(key, "x", ""), allow);
      // Absence is tested before the condition, so deleting a missing record answers ErrNoRecord
      // even when expect is "-" and the condition would have held.
      const char* want = !before ? "ErrNoRecord" : holds ? "ok" : "ErrConditionFailed";
      ASSERT_EQ(NameOf(ErrorOf(got)), want);
      if (!got) continue;
      ++applied;
      ASSERT_EQ((*got)->Value(), *before);
      model.erase(key);
    }
  }
  // Guards against draws that hardly reach one of the outcomes. Successful replaces and deletes
  // both count as applied, but only replaces count as refused.
  EXPECT_GT(applied, 1000);
  EXPECT_GT(refused, 1000);
  std::vector<RecordPtr> stored = *table->Select("x");
  // Keys are distinct on both sides, so with equal sizes, finding each stored key in the model
  // also shows that the table lacks none of the model's entries.
  ASSERT_EQ(stored.size(), model.size());
  for (const RecordPtr& r : stored) {
    auto it = model.find(std::string(r->Key()));
    ASSERT_NE(it, model.end()) << r->Key();
    EXPECT_EQ(r->Value(), it->second);
  }
}

TEST(TableConditionalTest, ErrorPrecedenceAndNoCallWhenRefusedEarly) {
  std::unique_ptr<Database> db = NewDatabase();
  ASSERT_TRUE(db->CreateTable("t", {"x"}));
  std::shared_ptr<Table> table = db->From("t");
  int calls = 0;
  // Counts its calls and refuses, so the test can tell an error given before the condition was
  // asked from one that the condition caused.
  auto never = [&calls](const Record*) {
    ++calls;
    return false;
  };
  EXPECT_EQ(NameOf(ErrorOf(db->From("none")->ReplaceIf(rec("k", "x"), never))), "ErrNoTable");
  EXPECT_EQ(NameOf(ErrorOf(table->ReplaceIf(rec("k", "y"), never))), "ErrNoIndex");
  EXPECT_EQ(NameOf(ErrorOf(table->DeleteIf(rec("k", "y"), never))), "ErrNoIndex");
  EXPECT_EQ(NameOf(ErrorOf(table->DeleteIf(rec("k", "x"), never))), "ErrNoRecord");
  EXPECT_EQ(calls, 0);
  // Unlike DeleteIf, ReplaceIf does ask about a missing record, passing null, because it may file
  // one anew. The refusal leaves the index empty.
  EXPECT_EQ(NameOf(ErrorOf(table->ReplaceIf(rec("k", "x"), never))), "ErrConditionFailed");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*table->Count("x"), 0u);
}

}  // namespace
}  // namespace catalogue::ramdb
