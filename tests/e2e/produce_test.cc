// POST "/v1/produce" through the real binary: the answer for each kind of
// body, what gets stored, the "request failed" log lines, and concurrent
// posts of one code.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/store_env.h"

namespace catalogue::e2e::produce_test {
namespace {

// The newline at the end belongs to the answer, because the bodies are compared exactly.
const char kBadRequest[] = "{\"message\":\"Bad Request\"}\n";
const char kInternal[] = "{\"message\":\"Internal Server Error\"}\n";

// The doubled braces stand for single ones in the format string. The code goes in unescaped, so it
// must not contain quotes or backslashes.
std::string Item(std::string_view code) {
  return fmt::format(
      R"({{"code":"{}","name":"Lettuce","price":{{"amount":346,"currency":"usd"}}}})", code);
}

std::string List(std::initializer_list<std::string_view> codes) {
  std::string out = "[";
  for (std::string_view code : codes) {
    // More than the opening bracket means that an item is already there and needs a comma after
    // it. An empty list gives "[]".
    if (out.size() > 1) out += ',';
    out += Item(code);
  }
  out += ']';
  return out;
}

std::optional<Response> Post(const Server& s, std::string_view body,
                             std::string_view target = "/v1/produce") {
  return Request(s.Port(), "POST", target, {{"Content-Type", "application/json"}}, body);
}

// Posts and checks the answer: status, the JSON content type and the body.
void ExpectAnswer(const Server& s, std::string_view body, int status, std::string_view want,
                  std::string_view target = "/v1/produce") {
  auto r = Post(s, body, target);
  // A failed assertion leaves just this helper; the test that called it goes on with its next
  // step.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, status) << body;
  EXPECT_EQ(r->body, want) << body;
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*");
}

// The search resumes one character after the last hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A server over the store of the parameter.
class ProduceEndpointTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<Server> StartServer() { return store_.StartServer(); }

  // The test framework builds a new fixture for each test, so this is set up anew each time. The
  // tests hold their server in a local variable, which ends before the store does.
  StoreEnv store_{GetParam()};
};

// The same fixture under a second suite name, so a test filter can run or leave out the concurrent
// test by itself.
class ProduceEndpointConcurrencyTest : public ProduceEndpointTest {};

TEST_P(ProduceEndpointTest, AnswerForEachKindOfBody) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string want_body;
  };
  // The order matters: the last two cases are refused because the first one stored A1 and A2. The
  // number of refused cases also goes into the counts checked at the end.
  const Case cases[] = {
      {"two new items", List({"A1", "A2"}), 201, ""},
      {"empty array", "[]", 201, ""},
      {"null", "null", 201, ""},
      {"empty body", "", 400, kBadRequest},
      {"object", R"({"code":"B1"})", 400, kBadRequest},
      {"string", R"("text")", 400, kBadRequest},
      {"number", "12", 400, kBadRequest},
      {"text after the array", List({"B2"}) + " []", 400, kBadRequest},
      {"malformed", "[{", 400, kBadRequest},
      {"code of the wrong type", R"([{"code":5,"name":"x"}])", 400, kBadRequest},
      {"code already stored", List({"A1"}), 500, kInternal},
      {"code stored in other letter case", List({"a2"}), 500, kInternal},
  };
  auto s = StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAnswer(*s, c.body, c.status, c.want_body);
  }
  // The trailing-slash route is the same endpoint.
  ExpectAnswer(*s, List({"C1"}), 201, "", "/v1/produce/");
  // Refused because C1 was stored just before, and codes that differ in letter case are the same
  // code.
  ExpectAnswer(*s, List({"c1"}), 500, kInternal, "/v1/produce/");

  ASSERT_TRUE(s->WaitForStderr("record already exists", 5s));
  const std::string err = s->Stderr();
  // One error line per 400 and 500 answer above, each with its cause.
  EXPECT_EQ(Count(err, "level=error msg=\"request failed: "), 10u) << err;
  // The three are A1, a2 and c1. The other seven of the ten lines belong to the 400 answers of the
  // table.
  EXPECT_EQ(Count(err, "request failed: record already exists"), 3u) << err;
  EXPECT_NE(err.find("request failed: json: the produce list is not an array"), std::string::npos)
      << err;
}

TEST_P(ProduceEndpointTest, NothingOfARefusedBodyIsStored) {
  auto s = StartServer();
  // Each body starts with a good D1, which would stay behind if items were stored while the rest
  // was still being read.
  const std::string refused[] = {
      List({"D1", "D2"}) + "x",                             // text after the array
      fmt::format(R"([{},{{"code":7}}])", Item("D1")),      // a later item of the wrong type
      fmt::format(R"([{},{{"price":{{}}}}])", Item("D1")),  // a price that unwinds
  };
  for (const std::string& body : refused) {
    auto r = Post(*s, body);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status == 400 || r->status == 500) << r->status;
  }
  // This is the actual proof: had D1 or D2 been kept from a refused body, the answer would be 500.
  ExpectAnswer(*s, List({"D1", "D2"}), 201, "");
}

// Unlike a body that cannot be read, a list refused by the store keeps the items added before the
// refusal.
TEST_P(ProduceEndpointTest, AddStopsAtTheFirstRefusedItem) {
  auto s = StartServer();
  ExpectAnswer(*s, List({"E1"}), 201, "");
  // E2 goes in before E1 is refused; E3 is never reached.
  ExpectAnswer(*s, List({"E2", "E1", "E3"}), 500, kInternal);
  // E2 is refused now because the failed request stored it, while E3 below is accepted because
  // that request stopped before it.
  ExpectAnswer(*s, List({"E2"}), 500, kInternal);
  ExpectAnswer(*s, List({"E3"}), 201, "");
}

TEST_P(ProduceEndpointTest, BodyOverTheCapAnswers400) {
  auto s = StartServer();
  // Two bytes more than 16 MiB. Blanks between the brackets are valid JSON and "[]" answers 201,
  // so it is the size that gets this body refused.
  std::string body(16 * 1024 * 1024 + 2, ' ');
  body.front() = '[';
  body.back() = ']';
  auto r = Post(*s, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, kBadRequest);
  EXPECT_TRUE(s->WaitForStderr("request failed: ", 5s)) << s->Stderr();
}

TEST_P(ProduceEndpointConcurrencyTest, OneCodeFromSixteenClients) {
  auto s = StartServer();
  constexpr int kClients = 16;
  const std::string body = List({"SAME-CODE"});
  // The connections are opened before any thread exists. That keeps connecting out of the race,
  // and a failed assertion can still return without leaving a thread unjoined.
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kClients; ++i) {
    connections.push_back(Connection::Open(s->Port()));
    ASSERT_TRUE(connections.back());
  }
  const std::string raw = fmt::format(
      "POST /v1/produce HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  std::atomic<bool> go{false};
  // Each thread writes its own element, so no lock is needed. A client without an answer leaves 0,
  // which counts neither as created nor as refused.
  std::vector<int> statuses(kClients, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it. The rest is captured by
    // reference and stays valid, since the threads are joined before the test ends.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      if (!connections[i]->Send(raw)) return;
      if (auto r = connections[i]->Read(10s)) statuses[i] = r->status;
    });
  }
  go = true;
  // The joins also make the statuses written by the threads visible to the loop below.
  for (auto& t : threads) t.join();
  int created = 0, refused = 0;
  for (int status : statuses) {
    if (status == 201) ++created;
    if (status == 500) ++refused;
  }
  EXPECT_EQ(created, 1);
  // With the one created, this accounts for all sixteen clients, so a lost answer fails the test
  // as well.
  EXPECT_EQ(refused, kClients - 1);
  // A sanitizer build of the server reports races on its standard error.
  EXPECT_EQ(s->Stderr().find("ThreadSanitizer"), std::string::npos) << s->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Stores, ProduceEndpointTest, AllStores(), StoreName);
// The derived fixture is a suite of its own and needs its own line to run over the stores.
INSTANTIATE_TEST_SUITE_P(Stores, ProduceEndpointConcurrencyTest, AllStores(), StoreName);

}  // namespace
}  // namespace catalogue::e2e::produce_test
