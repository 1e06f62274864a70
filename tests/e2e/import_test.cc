// POST /v1/produce with an NDJSON body (READAPI) through the real binary: an
// export imported into an empty catalogue gives the same catalogue, the
// import stops at a refused or bad line with every line before it stored and
// none after, and a body larger than a batch's cap is taken. Run over the
// memory store, the memory store with a journal (DATAFILE) and Redis.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/store_env.h"

namespace catalogue::e2e {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kNDJSON = {{"Content-Type", "application/x-ndjson"}};
const Headers kExport = {{"Accept", "application/x-ndjson"}};

std::string Item(std::string_view code, std::size_t name_bytes = 4) {
  return fmt::format(R"({{"code":"{}","name":"{}","price":{{"amount":7,"currency":"EUR"}}}})", code,
                     std::string(name_bytes, 'n'));
}

// The lines of items of the codes, each with its line feed.
std::string Lines(const std::vector<std::string>& codes) {
  std::string body;
  for (const std::string& code : codes) body += Item(code) + "\n";
  return body;
}

std::vector<std::string> Codes(std::string_view prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("{}-{}", prefix, i));
  return out;
}

// A catalogue over one store: "memory", "datafile" (memory with a journal)
// or "redis"; each instance is a catalogue of its own.
class Catalogue {
 public:
  explicit Catalogue(const std::string& store) : env_(store == "redis" ? "redis" : "memory") {
    if (store == "datafile") {
      std::string tmpl = (fs::temp_directory_path() / "api-import-XXXXXX").string();
      EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
      dir_ = tmpl;
    }
    Start();
  }
  ~Catalogue() {
    server_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Starts the server (again, after Stop).
  void Start() {
    ServerOptions o;
    o.env = env_.Env();
    o.env["READAPI"] = "true";
    if (!dir_.empty()) o.env["DATAFILE"] = dir_ + "/produce";
    server_ = Server::Start(std::move(o));
    ASSERT_TRUE(server_ && WaitReady(*server_)) << (server_ ? server_->Stderr() : "no server");
  }
  void Stop() {
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitExit(10s), 0);
    server_.reset();
  }
  bool Journaled() const { return !dir_.empty(); }

  Server& server() { return *server_; }
  int Port() const { return server_->Port(); }

  std::optional<Response> Import(std::string_view body, Headers headers = kNDJSON) {
    return Request(Port(), "POST", "/v1/produce", std::move(headers), body);
  }
  std::string Export() {
    auto r = Request(Port(), "GET", "/v1/produce", kExport);
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->body : "";
  }

 private:
  StoreEnv env_;
  std::string dir_;
  std::unique_ptr<Server> server_;
};

class ImportTest : public ::testing::TestWithParam<std::string> {};

// Items posted in batches, exported, imported into an empty catalogue: the
// second catalogue's export is the first's, byte for byte, and (with a
// journal) so it is after a restart.
TEST_P(ImportTest, AnExportImportedIntoAnEmptyCatalogueGivesTheSameCatalogue) {
  Catalogue from(GetParam());
  const std::vector<std::string> codes = Codes("Round", 2500);
  for (std::size_t at = 0; at < codes.size(); at += 500) {
    std::string body = "[";
    for (std::size_t i = at; i < at + 500; ++i) {
      if (i > at) body += ',';
      body += Item(codes[i], i % 7);
    }
    auto r = Request(from.Port(), "POST", "/v1/produce", {}, body + "]");
    ASSERT_TRUE(r && r->status == 201);
  }
  const std::string exported = from.Export();
  ASSERT_EQ(std::count(exported.begin(), exported.end(), '\n'), 2500);

  Catalogue into(GetParam());
  auto imported = into.Import(exported);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->status, 201);
  EXPECT_EQ(imported->body, "{\"stored\":2500}\n");
  EXPECT_EQ(imported->Header("Content-Type"), "application/json");
  EXPECT_TRUE(into.Export() == exported);
  if (into.Journaled()) {
    into.Stop();
    into.Start();
    EXPECT_TRUE(into.Export() == exported);
  }
}

// A line whose code is stored (in any letter case) stops the import: the
// lines before it are stored, none after, and the answer names the line, in
// the first batch of the store or a later one.
TEST_P(ImportTest, ARefusedLineStopsTheImportWithTheLinesBeforeItStored) {
  struct Case {
    const char* name;
    int lines;
    int refused;  // the line, from 1, whose code is stored
  };
  const Case kCases[] = {{"first line", 5, 1},
                         {"middle of the first batch", 5, 3},
                         {"last line", 5, 5},
                         {"in the second batch", 1600, 1500}};
  Catalogue c(GetParam());
  int round = 0;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> codes = Codes(fmt::format("refuse{}", round++), k.lines);
    auto first = Request(c.Port(), "POST", "/v1/produce", {},
                         std::string("[") + Item(codes[k.refused - 1]) + "]");
    ASSERT_TRUE(first && first->status == 201);
    const std::string before = c.Export();
    codes[k.refused - 1][0] = 'R';  // the same code in another letter case
    auto r = c.Import(Lines(codes));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, fmt::format(R"({{"message":"Internal Server Error","stored":{},"line":{}}})",
                                   k.refused - 1, k.refused) +
                           "\n");
    EXPECT_TRUE(c.server().WaitForStderr(
        fmt::format("request failed: line {}: record already exists", k.refused), 2s));
    const std::string after = c.Export();
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'),
              std::count(before.begin(), before.end(), '\n') + k.refused - 1);
    for (int i = 0; i < k.lines; ++i) {
      auto got = Request(c.Port(), "GET", "/v1/produce/" + codes[i]);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, i < k.refused ? 200 : 404) << "line " << i + 1;
    }
  }
}

// A line that is not an item stops the import the same way: 400 naming the
// line, the lines before it stored. Empty and blank lines, CR LF line ends
// and a last line without its line feed are taken.
TEST_P(ImportTest, ABadLineStopsTheImportAndBlankLinesAreSkipped) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    int stored;
  };
  const std::vector<Case> kCases = {
      {"not JSON", Item("bad0-a") + "\n{\"code\":\n" + Item("bad0-c") + "\n", 400,
       R"({"message":"Bad Request","stored":1,"line":2})", 1},
      {"an array, not an item", Item("bad1-a") + "\n" + Item("bad1-b") + "\n[]\n", 400,
       R"({"message":"Bad Request","stored":2,"line":3})", 2},
      {"a price without its amount",
       std::string(R"({"code":"bad2-a","name":"x","price":{"currency":"EUR"}})") + "\n" +
           Item("bad2-b") + "\n",
       400, R"({"message":"Bad Request","stored":0,"line":1})", 0},
      {"two items on one line", Item("bad3-a") + Item("bad3-b") + "\n", 400,
       R"({"message":"Bad Request","stored":0,"line":1})", 0},
      {"blank lines, CR LF, no last line feed",
       std::string("\n") + Item("ok4-a") + "\r\n  \n\t\r\n" + Item("ok4-b") + "\n\n" +
           Item("ok4-c"),
       201, R"({"stored":3})", 3},
      {"an empty body", "", 201, R"({"stored":0})", 0},
      {"only line feeds", "\n\n\n", 201, R"({"stored":0})", 0},
  };
  Catalogue c(GetParam());
  std::size_t total = 0;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto r = c.Import(k.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.answer + "\n");
    total += static_cast<std::size_t>(k.stored);
    const std::string all = c.Export();
    EXPECT_EQ(static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')), total);
  }
}

// A body far over the 16 MiB cap of a posted array is imported whole, sent
// with a length or in chunks; a posted array of that size is still refused.
TEST_P(ImportTest, ABodyLargerThanTheBatchCapIsImported) {
  Catalogue c(GetParam());
  constexpr int kItems = 20000;
  constexpr std::size_t kName = 1000;
  std::string body;
  for (int i = 0; i < kItems; ++i) body += Item(fmt::format("big-{}", i), kName) + "\n";
  ASSERT_GT(body.size(), std::size_t{18} << 20);
  auto r = c.Import(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, fmt::format(R"({{"stored":{}}})", kItems) + "\n");

  // The same again in chunks on one connection, as other codes: the
  // connection stays open after the import.
  std::string other = body;
  for (std::size_t p = 0; (p = other.find("big-", p)) != std::string::npos; p += 4) {
    other.replace(p, 4, "chk-");
  }
  std::string chunked;
  for (std::size_t at = 0; at < other.size(); at += 100000) {
    const std::string_view piece = std::string_view(other).substr(at, 100000);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  auto conn = Connection::Open(c.Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->Send("POST /v1/produce HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-ndjson\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n" +
                 chunked + "0\r\n\r\n"));
  auto second = conn->Read(60s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 201);
  EXPECT_EQ(second->body, fmt::format(R"({{"stored":{}}})", kItems) + "\n");
  ASSERT_TRUE(conn->Send("GET /v1/produce/chk-19999 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got = conn->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);

  const std::string all = c.Export();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2 * kItems);
  std::string array = std::string("[") + std::string(body.size(), ' ') + "]";
  auto capped = Request(c.Port(), "POST", "/v1/produce", {}, array);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->status, 400);
}

INSTANTIATE_TEST_SUITE_P(Stores, ImportTest,
                         ::testing::Values(std::string("memory"), std::string("datafile"),
                                           std::string("redis")),
                         StoreName);

// Under STRICT an import takes no application/json Content-Type, and its
// failures use the strict shapes with the position added.
TEST(ImportStrictTest, StrictFailuresNameTheLineInTheStrictShape) {
  ServerOptions o;
  o.env = {{"READAPI", "true"}, {"STRICT", "true"}};
  auto s = Server::Start(std::move(o));
  ASSERT_TRUE(s);
  auto first = Request(s->Port(), "POST", "/v1/produce", {{"Content-Type", "application/json"}},
                       std::string("[") + Item("strict-2") + "]");
  ASSERT_TRUE(first && first->status == 201);
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> kCases = {
      {"a stored code", Item("strict-1") + "\n" + Item("STRICT-2") + "\n" + Item("strict-3"), 409,
       R"({"message":"Conflict","code":"STRICT-2","stored":1,"line":2})"},
      {"a fractional amount",
       std::string(R"({"code":"strict-4","price":{"amount":1.5,"currency":"EUR"}})") + "\n", 400,
       R"({"message":"Bad Request","errors":[{"field":"price.amount","reason":"not an integer"}],)"
       R"("stored":0,"line":1})"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto r = Request(s->Port(), "POST", "/v1/produce", kNDJSON, k.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.answer + "\n");
  }
  auto stored = Request(s->Port(), "GET", "/v1/produce/strict-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  auto after = Request(s->Port(), "GET", "/v1/produce/strict-3");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
}

// Without READAPI an NDJSON body is read as a posted array, as before: 400.
TEST(ImportOffTest, WithoutReadAPIAnNDJSONBodyIsABadBatch) {
  auto s = Server::Start();
  ASSERT_TRUE(s);
  auto r = Request(s->Port(), "POST", "/v1/produce", kNDJSON, Item("off-1") + "\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"message\":\"Bad Request\"}\n");
  auto one =
      Request(s->Port(), "POST", "/v1/produce", kNDJSON, std::string("[") + Item("off-1") + "]");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 201);
}

}  // namespace
}  // namespace catalogue::e2e
