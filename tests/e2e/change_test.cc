// Changing items through the real binary: PUT and PATCH of one item, ETag
// and the conditional requests, the race of many clients holding one
// version, the change counters and the log of a lookup that finds nothing.
// Run against every store the service can use.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/store_env.h"

namespace catalogue::e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Answers are compared with this text byte for byte plus a newline, so member order and spacing
// matter: it must be written just as the service stores it.
const std::string kLettuce =
    R"({"code":"A12T-4GH7","name":"Lettuce","price":{"amount":346,"currency":"USD"}})";
// Lower case on purpose, while the stored code is upper case, so the requests sent here also rely
// on codes matching in any letter case.
constexpr char kPath[] = "/v1/produce/a12t-4gh7";
constexpr char kPatchType[] = "application/merge-patch+json";

// The stored item's answer to GET (status, body and ETag).
Response Read(const Server& s, std::string_view path = kPath) {
  // A request without an answer marks the test failed and yields an empty Response, so callers can
  // go on comparing without a check of their own.
  auto r = Request(s.Port(), "GET", path);
  EXPECT_TRUE(r);
  return r.value_or(Response{});
}

// The parameter names the store. GoogleTest builds a new fixture for each test, so every test gets
// its own StoreEnv, and servers held in a test's locals are destroyed before it.
class ChangeTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<Server> Start(std::map<std::string, std::string> env = {}) {
    // emplace keeps a READAPI the caller has already put in the map, so a test can override this
    // default.
    env.emplace("READAPI", "true");
    return store_.StartServer(std::move(env));
  }

  StoreEnv store_{GetParam()};
};

// Each case starts from the lettuce stored (or nothing) and sends one
// request; "$TAG" in a header stands for the stored item's ETag. After it,
// the item stored is the answer's body on success and what was there before
// on any refusal.
TEST_P(ChangeTest, PutPatchAndTheirConditionsOverEachStore) {
  // Only the amount differs from the lettuce: a merge patch goes into nested objects, so
  // {"price":{"amount":299}} keeps the currency and the name.
  const std::string patched =
      R"({"code":"A12T-4GH7","name":"Lettuce","price":{"amount":299,"currency":"USD"}})";
  // The code differs from the stored one in letter case alone. That passes as the same code, and
  // the item is then stored with the case of the body.
  const std::string renamed = R"({"code":"a12t-4gh7","name":"Romaine"})";
  // An item without a price is stored with a null one.
  const std::string renamedStored = R"({"code":"a12t-4gh7","name":"Romaine","price":null})";
  // The tag "0" is well formed but can never match, since a stored tag is 40 hex digits in quotes.
  // W/$TAG fails although the digits agree, because If-Match compares strongly and a weak tag
  // never matches there.
  const struct {
    const char* name;
    bool stored;
    const char* method;
    Headers headers;
    std::string body;
    int status;
    std::string answer;  // the body of a success; a refusal's is checked by status alone
  } kCases[] = {
      {"PUT of a new code creates it", false, "PUT", {}, kLettuce, 201, kLettuce},
      {"PUT over a stored code replaces it", true, "PUT", {}, renamed, 200, renamedStored},
      {"PUT with the stored tag replaces",
       true,
       "PUT",
       {{"If-Match", "$TAG"}},
       renamed,
       200,
       renamedStored},
      {"PUT with a list holding the stored tag replaces",
       true,
       "PUT",
       {{"If-Match", R"("0", $TAG)"}},
       renamed,
       200,
       renamedStored},
      {"PUT with If-Match * replaces a stored item",
       true,
       "PUT",
       {{"If-Match", "*"}},
       renamed,
       200,
       renamedStored},
      {"PUT with If-Match * of a new code fails",
       false,
       "PUT",
       {{"If-Match", "*"}},
       kLettuce,
       412,
       ""},
      {"PUT with another tag fails", true, "PUT", {{"If-Match", R"("0")"}}, renamed, 412, ""},
      {"PUT with the stored tag made weak fails",
       true,
       "PUT",
       {{"If-Match", "W/$TAG"}},
       renamed,
       412,
       ""},
      {"PUT with If-None-Match * creates a new code",
       false,
       "PUT",
       {{"If-None-Match", "*"}},
       kLettuce,
       201,
       kLettuce},
      {"PUT with If-None-Match * of a stored code fails",
       true,
       "PUT",
       {{"If-None-Match", "*"}},
       renamed,
       412,
       ""},
      {"PUT of the same bytes with the stored tag succeeds",
       true,
       "PUT",
       {{"If-Match", "$TAG"}},
       kLettuce,
       200,
       kLettuce},
      {"PUT of another code is a bad request", false, "PUT", {}, R"({"code":"B1"})", 400, ""},
      {"PUT of a body that is not an item is a bad request", true, "PUT", {}, "[1]", 400, ""},
      {"PATCH of a price member alone",
       true,
       "PATCH",
       {{"Content-Type", kPatchType}},
       R"({"price":{"amount":299}})",
       200,
       patched},
      {"PATCH as application/json",
       true,
       "PATCH",
       {{"Content-Type", "application/json"}},
       R"({"price":{"amount":299}})",
       200,
       patched},
      {"PATCH with a null name removes it",
       true,
       "PATCH",
       {{"Content-Type", kPatchType}},
       R"({"name":null})",
       200,
       R"({"code":"A12T-4GH7","name":"","price":{"amount":346,"currency":"USD"}})"},
      {"PATCH with the stored tag",
       true,
       "PATCH",
       {{"Content-Type", kPatchType}, {"If-Match", "$TAG"}},
       R"({"price":{"amount":299}})",
       200,
       patched},
      {"PATCH with another tag fails",
       true,
       "PATCH",
       {{"Content-Type", kPatchType}, {"If-Match", R"("0")"}},
       R"({"price":{"amount":299}})",
       412,
       ""},
      {"PATCH with an unknown member is a bad request",
       true,
       "PATCH",
       {{"Content-Type", kPatchType}},
       R"({"colour":"green"})",
       400,
       ""},
      {"PATCH with another code is a bad request",
       true,
       "PATCH",
       {{"Content-Type", kPatchType}},
       R"({"code":"B1"})",
       400,
       ""},
      {"PATCH whose result is not an item is a bad request",
       true,
       "PATCH",
       {{"Content-Type", kPatchType}},
       R"({"price":{"amount":null}})",
       400,
       ""},
      {"PATCH of another media type is refused",
       true,
       "PATCH",
       {{"Content-Type", "text/plain"}},
       R"({"name":"Kale"})",
       415,
       ""},
      {"PATCH without a media type is refused", true, "PATCH", {}, R"({"name":"Kale"})", 415, ""},
      {"PATCH of a code not stored is not found",
       false,
       "PATCH",
       {{"Content-Type", kPatchType}},
       R"({"name":"Kale"})",
       404,
       ""},
      {"DELETE with another tag fails", true, "DELETE", {{"If-Match", R"("0")"}}, "", 412, ""},
      {"DELETE with the stored tag removes", true, "DELETE", {{"If-Match", "$TAG"}}, "", 204, ""},
  };
  // The lookup below uses at(), which throws for a status without an entry, so a case with a new
  // refusal status needs its body added here.
  const std::map<int, std::string> kRefusals = {
      {400, "{\"message\":\"Bad Request\"}\n"},
      {404, "{\"message\":\"Not Found\"}\n"},
      {412, "{\"message\":\"Precondition Failed\"}\n"},
      {415, "{\"message\":\"Unsupported Media Type\"}\n"},
  };
  // One server runs the whole table, so each case must put the store into its own starting state
  // first.
  auto s = Start();
  ASSERT_TRUE(s);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    (void)Request(s->Port(), "DELETE", kPath);
    // The DELETE above may find nothing, so its answer is ignored. The 201 here proves the code
    // was gone, as a PUT over a stored code answers 200.
    if (c.stored) {
      ASSERT_EQ(Request(s->Port(), "PUT", kPath, {}, kLettuce)->status, 201);
    }
    // Taken after the setup and before the request under test. With nothing stored this is a 404
    // without a tag, and tag becomes "none".
    const Response before = Read(*s);
    const std::string tag = before.Header("ETag").value_or("none");
    Headers headers = c.headers;
    for (auto& [name, value] : headers) {
      // The 4 is the length of "$TAG", and only the first one in a value is replaced. The tag
      // brings its own quotes, so W/$TAG becomes W/"<40 hex digits>".
      if (auto at = value.find("$TAG"); at != std::string::npos) value.replace(at, 4, tag);
    }
    auto r = Request(s->Port(), c.method, kPath, headers, c.body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, c.status) << r->body;
    const Response after = Read(*s);
    // Tested before the range below, because 204 is also under 300 but has no body to compare and
    // leaves nothing stored.
    if (c.status == 204) {
      EXPECT_EQ(after.status, 404);
    } else if (c.status < 300) {
      EXPECT_EQ(r->body, c.answer + "\n");
      EXPECT_EQ(after.body, r->body) << "the answer is the stored item";
      // A client can therefore use the tag from its write in the next If-Match without reading the
      // item again.
      EXPECT_EQ(r->Header("ETag"), after.Header("ETag"));
      EXPECT_EQ(r->Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(r->body, kRefusals.at(c.status));
      // For a case that starts with nothing stored, this means 404 before and 404 after: the
      // refused request must not create the item.
      EXPECT_EQ(after.status, before.status) << "a refusal changes nothing";
      EXPECT_EQ(after.body, before.body) << "a refusal changes nothing";
    }
  }
}

TEST_P(ChangeTest, TagsFollowTheStoredBytesAndGetAnswers304ToAKnownOne) {
  auto s = Start();
  ASSERT_TRUE(s);
  ASSERT_EQ(Request(s->Port(), "PUT", kPath, {}, kLettuce)->status, 201);
  const Response first = Read(*s);
  const std::string tag = first.Header("ETag").value_or("");
  // 40 hex digits and two quotes make 42. A missing header became "" above and fails here too.
  ASSERT_EQ(tag.size(), 42u) << "a quoted SHA-1 in hex";
  EXPECT_EQ(Read(*s, "/v1/produce/A12T-4GH7").Header("ETag"), tag) << "any letter case";
  // If-None-Match compares weakly, so W/ before the stored tag still counts as a match, unlike
  // with If-Match. A value that is no tag at all matches nothing and gets the full answer.
  const struct {
    std::string if_none_match;
    int status;
  } kCases[] = {{tag, 304},     {"W/" + tag, 304}, {"*", 304}, {"\"0\", " + tag, 304},
                {"\"0\"", 200}, {"junk", 200}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.if_none_match);
    auto r = Request(s->Port(), "GET", kPath, {{"If-None-Match", c.if_none_match}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("ETag"), tag);
    // A 304 carries the tag but no body; the 200 sends the whole item.
    EXPECT_EQ(r->body, c.status == 304 ? "" : kLettuce + "\n");
  }
  auto patched = Request(s->Port(), "PATCH", kPath, {{"Content-Type", kPatchType}},
                         R"({"price":{"amount":1}})");
  ASSERT_TRUE(patched);
  EXPECT_NE(patched->Header("ETag"), tag) << "other bytes, another tag";
  // Two writes later the tag is the first one again, so it identifies the content and does not
  // count changes.
  auto back = Request(s->Port(), "PUT", kPath, {}, kLettuce);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Header("ETag"), tag) << "the same bytes again, the same tag";
}

// Many clients read one version and all write with If-Match of it: the test
// and the change are one step of the store, so exactly one wins. The names
// are new in every round: a write of the bytes already stored keeps the tag
// (the tag is made from the bytes), so it would not stand in the way of the
// next writer.
void Race(const std::vector<Server*>& servers, const std::string& method, int round) {
  constexpr int kClients = 24;
  auto read = Request(servers[0]->Port(), "GET", kPath);
  ASSERT_TRUE(read);
  const std::string tag = read->Header("ETag").value_or("");
  // Sized before the threads start, so each thread writes only its own element and no lock or
  // reallocation is involved.
  std::vector<int> statuses(kClients);
  std::vector<std::string> names(kClients);
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because all threads are joined before the function returns.
    clients.emplace_back([&, i] {
      names[i] = "Name " + std::to_string(round) + "." + std::to_string(i);
      const std::string body = method == "PUT"
                                   ? fmt::format(R"({{"code":"A12T-4GH7","name":"{}"}})", names[i])
                                   : fmt::format(R"({{"name":"{}"}})", names[i]);
      // The PUT sends the patch media type as well; without STRICT that does not get it refused.
      Headers headers{{"If-Match", tag}, {"Content-Type", kPatchType}};
      while (!go.load()) std::this_thread::yield();
      // With two servers, even clients write through the first and odd ones through the second, 12
      // each, all with the tag read from the first.
      auto r = Request(servers[i % servers.size()]->Port(), method, kPath, headers, body);
      // A request without an answer counts as 0, neither 200 nor 412, so the counts below fail.
      statuses[i] = r ? r->status : 0;
    });
  }
  // The threads spin until this is set, so the requests overlap instead of going out one by one as
  // threads are created.
  go = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 412), kClients - 1);
  const auto winner = std::find(statuses.begin(), statuses.end(), 200) - statuses.begin();
  // Without a winner the index is 24, one past the end of names. The count above has already
  // failed the test.
  if (winner == kClients) return;
  for (Server* s : servers) {
    EXPECT_NE(Read(*s).body.find("\"name\":\"" + names[winner] + "\""), std::string::npos)
        << "every instance reads the winner's change";
  }
}

TEST_P(ChangeTest, OfManyClientsHoldingOneVersionExactlyOneChangesIt) {
  // Over Redis, two instances share the store: the step is the store's.
  auto a = Start();
  auto b = GetParam() == "redis" ? Start() : nullptr;
  ASSERT_TRUE(a);
  std::vector<Server*> servers{a.get()};
  if (b) servers.push_back(b.get());
  for (const char* method : {"PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    (void)Request(a->Port(), "DELETE", kPath);
    ASSERT_EQ(Request(a->Port(), "PUT", kPath, {}, kLettuce)->status, 201);
    // Round numbers start at 0 again for PATCH. The lettuce was put back just before, so no name
    // of that round is already stored.
    for (int round = 0; round < 3; ++round) Race(servers, method, round);
  }
}

TEST_P(ChangeTest, StrictRefusalsNameTheFieldWithoutIndex) {
  auto s = Start({{"STRICT", "true"}});
  ASSERT_TRUE(s);
  // Under STRICT a PUT needs a media type, so without this header the PUT cases would get 415
  // before their fields were looked at.
  const Headers json{{"Content-Type", "application/json"}};
  const struct {
    const char* method;
    std::string body;
    std::string answer;
  } kCases[] = {
      {"PUT", R"({"code":"A12T-4GH7","price":{"amount":1.5,"currency":"USD"}})",
       R"({"message":"Bad Request","errors":[{"field":"price.amount","reason":"not an integer"}]})"},
      {"PUT", R"({"code":"B1"})",
       R"({"message":"Bad Request","errors":[{"field":"code","reason":"not the code in the path"}]})"},
      {"PATCH", R"({"colour":"green"})",
       R"({"message":"Bad Request","errors":[{"field":"colour","reason":"not a member that can change"}]})"},
      {"PATCH", R"({"price":{"currency":"DOLLAR"}})",
       R"({"message":"Bad Request","errors":[{"field":"price.currency","reason":"not three ASCII letters"}]})"},
  };
  ASSERT_EQ(Request(s->Port(), "PUT", kPath, json, kLettuce)->status, 201);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    auto r = Request(s->Port(), c.method, kPath, json, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.answer + "\n");
  }
  // The same body was accepted above with a media type, so the missing header alone causes the
  // 415.
  auto plain = Request(s->Port(), "PUT", kPath, {}, kLettuce);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415) << "under STRICT a PUT names its media type";
  // Four bad requests and the 415 have left the first PUT's bytes in place.
  EXPECT_EQ(Read(*s).body, kLettuce + "\n");
}

TEST_P(ChangeTest, ALookupThatFindsNothingLogsNoErrorLine) {
  auto s = Start();
  ASSERT_TRUE(s);
  for (const char* method : {"GET", "DELETE"}) {
    auto r = Request(s->Port(), method, "/v1/produce/plum");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    // The log is written by another process and may arrive after the answer, hence the wait of up
    // to 2 seconds.
    EXPECT_TRUE(s->WaitForStdout(std::string("\"") + method + " http://", 2s)) << s->Stdout();
  }
  EXPECT_TRUE(s->WaitForStderr("level=info msg=\"request failed: record does not exist\"", 2s))
      << s->Stderr();
  // Looked for only after the info line has arrived, so that its absence is not just a log that is
  // still on its way.
  EXPECT_EQ(s->Stderr().find("level=error"), std::string::npos) << s->Stderr();
  EXPECT_NE(s->Stdout().find(" - 404 "), std::string::npos) << s->Stdout();
}

TEST_P(ChangeTest, ChangesAreCountedInTheirFamilies) {
  const int metricsPort = FreePort();
  auto s = Start({{"METRICSPORT", std::to_string(metricsPort)}});
  ASSERT_TRUE(s);
  // The requests add up to the counters below: one added, two updated (the repeated PUT and the
  // empty PATCH count though the bytes stay the same), one failed precondition and one deleted.
  ASSERT_EQ(Request(s->Port(), "PUT", kPath, {}, kLettuce)->status, 201);
  ASSERT_EQ(Request(s->Port(), "PUT", kPath, {}, kLettuce)->status, 200);
  ASSERT_EQ(Request(s->Port(), "PATCH", kPath, {{"Content-Type", kPatchType}}, "{}")->status, 200);
  ASSERT_EQ(Request(s->Port(), "PUT", kPath, {{"If-Match", "\"0\""}}, kLettuce)->status, 412);
  ASSERT_EQ(Request(s->Port(), "DELETE", kPath)->status, 204);
  std::optional<Response> scrape;
  // Tries up to 100 times, 20 ms apart, so about 2 seconds, and stops at the first answer; the
  // metrics port may not accept connections at once.
  for (int i = 0; i < 100 && !(scrape = Request(metricsPort, "GET", "/metrics")); ++i) {
    usleep(20000);
  }
  ASSERT_TRUE(scrape);
  // The newlines on both sides pin a whole line, so a value of 1 does not also match 12.
  for (const char* line :
       {"\nproduce_items_added_total 1\n", "\nproduce_items_updated_total 2\n",
        "\nproduce_items_deleted_total 1\n", "\nproduce_precondition_failed_total 1\n"}) {
    EXPECT_NE(scrape->body.find(line), std::string::npos) << line << scrape->body;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ChangeTest, AllStores(), StoreName);

}  // namespace
}  // namespace catalogue::e2e
