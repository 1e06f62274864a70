// The bound on request body bytes held at once (BODYMEMORY), through the
// real binary: a body that would pass it while another is held is answered
// 503 with Retry-After and left unread, and once the held body is answered
// the next one is read and stored; a body larger than the bound alone is
// still read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "tests/e2e/harness.h"

namespace catalogue::e2e {
namespace {

constexpr std::size_t kBound = 1 << 20;
constexpr std::size_t kBody = 700000;  // two of them pass the bound, one does not

// A batch of one item of the code, padded with white space inside the array
// to exactly size bytes.
std::string Batch(const std::string& code, std::size_t size) {
  const std::string item = fmt::format(
      R"({{"code":"{}","name":"Kale","price":{{"amount":199,"currency":"USD"}}}})", code);
  std::string body = "[";
  body.append(size - item.size() - 2, ' ');
  return body + item + "]";
}

std::string PostHead(std::size_t length, bool expectContinue) {
  return fmt::format(
      "POST /v1/produce HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n{}\r\n",
      length, expectContinue ? "Expect: 100-continue\r\n" : "");
}

std::string Chunked(const std::string& body) {
  return fmt::format(
      "POST /v1/produce HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      body.size(), body);
}

std::unique_ptr<Server> Start(const std::string& strict) {
  ServerOptions o;
  o.env = {{"BODYMEMORY", std::to_string(kBound)}, {"READAPI", "true"}, {"STRICT", strict}};
  return Server::Start(std::move(o));
}

TEST(BodyMemoryTest, BodyBeyondTheBoundWhileAnotherIsHeldGets503ThenTheNextIsStored) {
  const struct {
    const char* name;
    bool chunked;  // how the refused body comes: its length declared, or in chunks
    const char* strict;
  } cases[] = {
      {"declared length", false, "false"},
      {"chunked", true, "false"},
      {"declared length, strict", false, "true"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Start(c.strict);
    ASSERT_TRUE(s);
    const std::string held = Batch(fmt::format("HELD-{}", n), kBody);
    const std::string refused = Batch(fmt::format("REFUSED-{}", n), kBody);
    const std::string next = Batch(fmt::format("NEXT-{}", n++), kBody);

    // The go-ahead comes once the server holds room for the whole body.
    auto first = Connection::Open(s->Port());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->Send(PostHead(held.size(), true)));
    ASSERT_NE(first->ReadRaw(500ms).find("HTTP/1.1 100 Continue"), std::string::npos);

    auto second = Connection::Open(s->Port());
    ASSERT_TRUE(second);
    (void)second->Send(c.chunked ? Chunked(refused) : PostHead(refused.size(), false) + refused);
    auto r = second->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "{\"message\":\"Service Unavailable\"}\n");
    EXPECT_EQ(r->Header("Retry-After"), "1");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*");

    ASSERT_TRUE(first->Send(held));
    auto stored = first->Read();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 201);

    // Nothing is held now: the next body of the same size is read.
    auto again =
        Request(s->Port(), "POST", "/v1/produce", {{"Content-Type", "application/json"}}, next);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 201);
    auto refusedItem = Request(s->Port(), "GET", fmt::format("/v1/produce/REFUSED-{}", n - 1));
    ASSERT_TRUE(refusedItem);
    EXPECT_EQ(refusedItem->status, 404);
    auto nextItem = Request(s->Port(), "GET", fmt::format("/v1/produce/NEXT-{}", n - 1));
    ASSERT_TRUE(nextItem);
    EXPECT_EQ(nextItem->status, 200);
    EXPECT_TRUE(s->WaitForStderr("request failed: http: request bodies in memory", 2s))
        << s->Stderr();
  }
}

TEST(BodyMemoryTest, BodyLargerThanTheBoundAloneIsStored) {
  auto s = Start("false");
  ASSERT_TRUE(s);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared length");
    const std::string code = chunked ? "ALONE-CHUNKED" : "ALONE";
    const std::string body = Batch(code, kBound + kBody);
    auto conn = Connection::Open(s->Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(chunked ? Chunked(body) : PostHead(body.size(), false) + body));
    auto r = conn->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
  }
}

}  // namespace
}  // namespace catalogue::e2e
