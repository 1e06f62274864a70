// DATAFILE through the real binary: what was acknowledged survives kill -9,
// a torn tail is dropped with a warning, damage in the middle stops start-up,
// one file serves one process, a full disk refuses writes until space returns,
// and a snapshot replays to the same catalogue.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/store_env.h"

namespace catalogue::e2e::journal_test {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string Item(std::string_view code, std::size_t name_bytes = 4) {
  return fmt::format(R"({{"code":"{}","name":"{}","price":{{"amount":7,"currency":"EUR"}}}})", code,
                     std::string(name_bytes, 'n'));
}

std::string Batch(const std::vector<std::string>& codes, std::size_t name_bytes = 4) {
  std::string body = "[";
  for (const std::string& code : codes) {
    if (body.size() > 1) body += ',';
    body += Item(code, name_bytes);
  }
  return body + "]";
}

int Status(const std::optional<Response>& r) { return r ? r->status : 0; }

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "api-journal-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string DataFile() const { return dir_ + "/produce"; }
  std::string LogFile(int generation) const {
    return fmt::format("{}.{:06d}.log", DataFile(), generation);
  }

  std::unique_ptr<Server> Start(std::map<std::string, std::string> env = {}, bool ready = true) {
    ServerOptions o;
    o.env = {{"DATAFILE", DataFile()}, {"READAPI", "true"}};
    for (auto& [k, v] : env) o.env[k] = v;
    o.wait_ready = ready;
    auto s = Server::Start(std::move(o));
    if (ready) {
      EXPECT_TRUE(s && WaitReady(*s)) << (s ? s->Stderr() : "no server");
    }
    return s;
  }

  // Every stored code, lower-cased as the catalogue keys them, from the list pages.
  static std::set<std::string> Codes(const Server& s) {
    std::set<std::string> codes;
    std::string target = "/v1/produce?limit=10000";
    for (;;) {
      auto r = Request(s.Port(), "GET", target);
      EXPECT_EQ(Status(r), 200);
      if (!r) return codes;
      std::size_t at = 0;
      while ((at = r->body.find("\"code\":\"", at)) != std::string::npos) {
        at += 8;
        std::string code = r->body.substr(at, r->body.find('"', at) - at);
        std::transform(code.begin(), code.end(), code.begin(), ::tolower);
        codes.insert(code);
      }
      auto link = r->Header("Link");
      if (!link) return codes;
      target = link->substr(1, link->find('>') - 1);
    }
  }

  std::string dir_;
};

// Writers post fresh codes, batches that stop at a stored code (the items
// after it refused) and deletions, each remembering what was answered; the
// process is killed at a random moment, and the restarted one holds every
// acknowledged item and no refused or acknowledged-deleted one.
TEST_F(JournalTest, KillUnderLoadKeepsExactlyWhatWasAcknowledged) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto s = Start();
    ASSERT_TRUE(s);
    std::mutex mu;
    std::set<std::string> acked, refused, deleted;
    std::atomic<bool> stop = false;
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
      writers.emplace_back([&, w] {
        auto conn = Connection::Open(s->Port());
        for (int n = 0; !stop && conn; ++n) {
          const std::string fresh = fmt::format("r{}-w{}-{}", round, w, n);
          std::string raw;
          int kind = n % 4;
          std::string prior = fmt::format("r{}-w{}-{}", round, w, n - 1);
          if (kind == 1) {  // a fresh item, a stored one, a refused one
            const std::string body = Batch({fresh, prior, fresh + "-late"});
            raw =
                fmt::format("POST /v1/produce HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                            body.size(), body);
          } else if (kind == 3) {  // delete the item of the previous step
            // Sent but not answered, a deletion may or may not have happened.
            std::lock_guard lock(mu);
            acked.erase(prior);
            raw = fmt::format("DELETE /v1/produce/{} HTTP/1.1\r\nHost: x\r\n\r\n", prior);
          } else {
            const std::string body = Batch({fresh});
            raw =
                fmt::format("POST /v1/produce HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                            body.size(), body);
          }
          if (!conn->Send(raw)) break;
          auto r = conn->Read(5s);
          if (!r) break;
          std::lock_guard lock(mu);
          if (kind == 1 && r->status == 500) {
            acked.insert(fresh);
            refused.insert(fresh + "-late");
          } else if (kind == 3) {
            if (r->status == 204) deleted.insert(prior);
            if (r->status != 204) acked.insert(prior);
          } else if (kind != 3 && r->status == 201) {
            acked.insert(fresh);
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
    s->Signal(SIGKILL);
    stop = true;
    for (auto& t : writers) t.join();
    ASSERT_EQ(s->WaitExit(5s), 128 + SIGKILL);
    s.reset();

    auto again = Start();
    ASSERT_TRUE(again);
    const std::set<std::string> codes = Codes(*again);
    EXPECT_GT(acked.size(), 0u);
    for (const std::string& code : acked) EXPECT_TRUE(codes.contains(code)) << code;
    for (const std::string& code : refused) EXPECT_FALSE(codes.contains(code)) << code;
    for (const std::string& code : deleted) EXPECT_FALSE(codes.contains(code)) << code;
  }
}

// Bytes after the last whole record (a write the crash cut short) are
// dropped with one warning naming where they started and how many there were.
TEST_F(JournalTest, TornLastRecordIsDroppedWithOneWarning) {
  {
    auto s = Start();
    ASSERT_TRUE(s);
    ASSERT_EQ(Status(Request(s->Port(), "POST", "/v1/produce", {}, Batch({"a1", "a2"}))), 201);
    s->Signal(SIGTERM);
    ASSERT_EQ(s->WaitExit(5s), 0);
  }
  const std::uintmax_t end = fs::file_size(LogFile(1));
  {
    std::ofstream out(LogFile(1), std::ios::binary | std::ios::app);
    out << std::string("\x30\x00\x00\x00\x01\x02", 6);  // a frame header cut short
  }
  auto s = Start();
  ASSERT_TRUE(s);
  EXPECT_EQ(Codes(*s), (std::set<std::string>{"a1", "a2"}));
  const std::string warning = fmt::format("torn last record dropped: 6 bytes at offset {}", end);
  const std::string err = s->Stderr();
  EXPECT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
  EXPECT_NE(err.find("level=warning"), std::string::npos) << err;
}

// A flipped byte in a record that has good records after it is damage, not a
// torn tail: start-up ends with status 1 naming the file and the offset.
TEST_F(JournalTest, FlippedByteInTheMiddleEndsStartUpNamingFileAndOffset) {
  {
    auto s = Start();
    ASSERT_TRUE(s);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(
          Status(Request(s->Port(), "POST", "/v1/produce", {}, Batch({fmt::format("b{}", i)}))),
          201);
    }
    s->Signal(SIGTERM);
    ASSERT_EQ(s->WaitExit(5s), 0);
  }
  {
    std::fstream f(LogFile(1), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(12);  // inside the first record's payload
    f.put('\x7f');
  }
  auto s = Start({}, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->WaitExit(5s), 1);
  const std::string err = s->Stderr();
  EXPECT_NE(err.find(LogFile(1)), std::string::npos) << err;
  EXPECT_NE(err.find("at offset 0"), std::string::npos) << err;
}

TEST_F(JournalTest, SecondProcessOnOneFileFailsAtStart) {
  auto first = Start();
  ASSERT_TRUE(first);
  auto second = Start({}, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->WaitExit(5s), 1);
  EXPECT_NE(second->Stderr().find(DataFile() + " is in use by another process"), std::string::npos)
      << second->Stderr();
  EXPECT_EQ(Status(Request(first->Port(), "POST", "/v1/produce", {}, Batch({"c1"}))), 201);
}

TEST_F(JournalTest, SettingsThatCannotBeUsedEndStartUp) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {"with a Redis store",
       {{"STOREURL", "redis://127.0.0.1:1"}},
       "load settings: DATAFILE (DataFile): '" + DataFile() +
           "' keeps the in-memory store, and STOREURL is set"},
      {"unknown sync mode",
       {{"FSYNC", "sometimes"}},
       "load settings: FSYNC (Fsync): must be always, everysec or off, not 'sometimes'"},
      {"directory missing", {{"DATAFILE", dir_ + "/none/produce"}}, dir_ + "/none/produce"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Start(c.env, false);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->WaitExit(5s), 1);
    EXPECT_NE(s->Stderr().find(c.message), std::string::npos) << s->Stderr();
  }
}

// Deleting most of what was posted leaves a journal far larger than the live
// data: a snapshot is written and the old journal goes, and a restart (under
// each sync mode) gives the same catalogue.
TEST_F(JournalTest, SnapshotThenRestartGivesTheSameCatalogue) {
  for (const char* mode : {"always", "everysec", "off"}) {
    SCOPED_TRACE(mode);
    TearDown();
    SetUp();
    std::set<std::string> before;
    {
      auto s = Start({{"FSYNC", mode}});
      ASSERT_TRUE(s);
      std::vector<std::string> codes;
      for (int i = 0; i < 1500; ++i) codes.push_back(fmt::format("s{}", i));
      for (std::size_t at = 0; at < codes.size(); at += 100) {
        std::vector<std::string> part(codes.begin() + at, codes.begin() + at + 100);
        ASSERT_EQ(Status(Request(s->Port(), "POST", "/v1/produce", {}, Batch(part, 1000))), 201);
      }
      auto conn = Connection::Open(s->Port());
      ASSERT_TRUE(conn);
      for (int i = 0; i < 1400; ++i) {
        ASSERT_TRUE(
            conn->Send(fmt::format("DELETE /v1/produce/s{} HTTP/1.1\r\nHost: x\r\n\r\n", i)));
        ASSERT_EQ(Status(conn->Read()), 204);
      }
      ASSERT_TRUE(s->WaitForStderr("journal: snapshot written", 10s)) << s->Stderr();
      before = Codes(*s);
      ASSERT_EQ(before.size(), 100u);
      s->Signal(SIGKILL);
      s->WaitExit(5s);
    }
    EXPECT_FALSE(fs::exists(LogFile(1)));
    auto s = Start({{"FSYNC", mode}});
    ASSERT_TRUE(s);
    EXPECT_EQ(Codes(*s), before);
  }
}

// A full file system (a small tmpfs, filled by a ballast file) makes writes
// answer 503 and /ready 503 while reads go on; deleting the ballast brings
// writes back by themselves, and what was acknowledged survives a restart.
TEST_F(JournalTest, FullDiskRefusesWritesUntilSpaceReturns) {
  const std::string mnt = dir_ + "/small";
  fs::create_directories(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string data = mnt + "/produce";
  auto s = Start({{"DATAFILE", data}});
  ASSERT_TRUE(s);
  ASSERT_EQ(Status(Request(s->Port(), "POST", "/v1/produce", {}, Batch({"d0"}))), 201);
  {
    std::ofstream ballast(mnt + "/ballast", std::ios::binary);
    const std::string block(4096, 'x');
    while (ballast.write(block.data(), block.size())) {
    }
  }
  std::set<std::string> acked = {"d0"};
  int status = 0;
  for (int i = 1; i < 200 && status != 503; ++i) {
    const std::string code = fmt::format("d{}", i);
    auto r = Request(s->Port(), "POST", "/v1/produce", {}, Batch({code}, 2000));
    status = Status(r);
    if (status == 201) acked.insert(code);
    if (status == 503) {
      EXPECT_EQ(r->body, "{\"message\":\"Service Unavailable\"}\n");
    }
  }
  ASSERT_EQ(status, 503);
  EXPECT_EQ(Status(Request(s->Port(), "GET", "/ready")), 503);
  EXPECT_EQ(Status(Request(s->Port(), "GET", "/v1/produce/d0")), 200);
  EXPECT_EQ(Status(Request(s->Port(), "POST", "/v1/produce", {}, Batch({"late"}))), 503);
  EXPECT_TRUE(s->WaitForStderr("journal unavailable", 1s)) << s->Stderr();

  fs::remove(mnt + "/ballast");
  EXPECT_TRUE(WaitReady(*s, 10s)) << s->Stderr();
  EXPECT_TRUE(s->WaitForStderr("journal available", 1s)) << s->Stderr();
  ASSERT_EQ(Status(Request(s->Port(), "POST", "/v1/produce", {}, Batch({"after"}))), 201);
  acked.insert("after");
  const std::string err = s->Stderr();
  std::size_t unavailable = 0;
  for (std::size_t at = 0; (at = err.find("journal unavailable", at)) != std::string::npos; ++at)
    ++unavailable;
  EXPECT_EQ(unavailable, 1u) << err;
  s->Signal(SIGKILL);
  s->WaitExit(5s);
  s.reset();

  auto again = Start({{"DATAFILE", data}});
  ASSERT_TRUE(again);
  const std::set<std::string> codes = Codes(*again);
  for (const std::string& code : acked) EXPECT_TRUE(codes.contains(code)) << code;
  EXPECT_FALSE(codes.contains("late"));
}

}  // namespace
}  // namespace catalogue::e2e::journal_test

namespace catalogue::e2e::journal_test {
namespace {

// The manual trigger: with READAPI and DATAFILE a POST begins a snapshot,
// after which the first journal is gone and a restart gives the same
// catalogue; without DATAFILE there is no such route.
TEST_F(JournalTest, SnapshotOnRequestReplaysToTheSameCatalogue) {
  std::set<std::string> before;
  {
    auto s = Start();
    ASSERT_TRUE(s);
    ASSERT_EQ(Status(Request(s->Port(), "POST", "/v1/produce", {}, Batch({"m1", "m2", "m3"}))),
              201);
    ASSERT_EQ(Status(Request(s->Port(), "DELETE", "/v1/produce/m2")), 204);
    EXPECT_EQ(Status(Request(s->Port(), "POST", "/v1/admin/snapshot")), 202);
    ASSERT_TRUE(s->WaitForStderr("journal: snapshot written", 10s)) << s->Stderr();
    ASSERT_EQ(Status(Request(s->Port(), "POST", "/v1/produce", {}, Batch({"m4"}))), 201);
    before = Codes(*s);
    s->Signal(SIGKILL);
    s->WaitExit(5s);
  }
  EXPECT_FALSE(fs::exists(LogFile(1)));
  EXPECT_TRUE(fs::exists(DataFile() + ".000002.snap"));
  auto s = Start();
  ASSERT_TRUE(s);
  EXPECT_EQ(Codes(*s), (std::set<std::string>{"m1", "m3", "m4"}));
  EXPECT_EQ(Codes(*s), before);

  ServerOptions memory;
  memory.env = {{"READAPI", "true"}};
  auto plain = Server::Start(memory);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Status(Request(plain->Port(), "POST", "/v1/admin/snapshot")), 404);
}

// Replacements and conditional removals are journalled like batches: after a
// kill, the restarted process holds each item as last acknowledged, whether
// the change is replayed from the journal or from a snapshot taken after it.
TEST_F(JournalTest, ChangedItemsComeBackAsLastAcknowledged) {
  for (const bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot ? "through a snapshot" : "from the journal");
    TearDown();
    SetUp();
    std::map<std::string, std::string> before;
    {
      auto s = Start();
      ASSERT_TRUE(s);
      ASSERT_EQ(Status(Request(s->Port(), "POST", "/v1/produce", {}, Batch({"c1", "c2", "c3"}))),
                201);
      const Headers json{{"Content-Type", "application/json"}};
      const Headers patch{{"Content-Type", "application/merge-patch+json"}};
      ASSERT_EQ(
          Status(Request(s->Port(), "PUT", "/v1/produce/c1", json,
                         R"({"code":"C1","name":"put","price":{"amount":5,"currency":"USD"}})")),
          200);
      ASSERT_EQ(
          Status(Request(s->Port(), "PUT", "/v1/produce/c4", json,
                         R"({"code":"c4","name":"new","price":{"amount":6,"currency":"USD"}})")),
          201);
      ASSERT_EQ(
          Status(Request(s->Port(), "PATCH", "/v1/produce/c2", patch, R"({"name":"patched"})")),
          200);
      auto c3 = Request(s->Port(), "GET", "/v1/produce/c3");
      ASSERT_EQ(Status(c3), 200);
      ASSERT_EQ(Status(Request(s->Port(), "DELETE", "/v1/produce/c3",
                               {{"If-Match", c3->Header("ETag").value_or("")}})),
                204);
      if (snapshot) {
        ASSERT_EQ(Status(Request(s->Port(), "POST", "/v1/admin/snapshot")), 202);
        ASSERT_TRUE(s->WaitForStderr("journal: snapshot written", 10s)) << s->Stderr();
      }
      for (const char* code : {"c1", "c2", "c4"}) {
        auto r = Request(s->Port(), "GET", std::string("/v1/produce/") + code);
        ASSERT_EQ(Status(r), 200);
        before[code] = r->body;
      }
      s->Signal(SIGKILL);
      s->WaitExit(5s);
    }
    auto s = Start();
    ASSERT_TRUE(s);
    EXPECT_EQ(Codes(*s), (std::set<std::string>{"c1", "c2", "c4"}));
    for (const auto& [code, body] : before) {
      SCOPED_TRACE(code);
      auto r = Request(s->Port(), "GET", "/v1/produce/" + code);
      ASSERT_EQ(Status(r), 200);
      EXPECT_EQ(r->body, body);
    }
    EXPECT_NE(before["c1"].find(R"("name":"put")"), std::string::npos);
    EXPECT_NE(before["c2"].find(R"("name":"patched")"), std::string::npos);
  }
}

}  // namespace
}  // namespace catalogue::e2e::journal_test

namespace catalogue::e2e::journal_test {
namespace {

// A catalogue replayed at start, from the journal or from a snapshot, is
// searchable as it was: q finds a name put before the restart and not the one
// it replaced, sort=name follows the replayed names, and the item's ETag is
// the one answered before the restart.
TEST_F(JournalTest, AReplayedCatalogueIsSearchable) {
  for (const bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot ? "through a snapshot" : "from the journal");
    TearDown();
    SetUp();
    std::string tag;
    {
      auto s = Start();
      ASSERT_TRUE(s);
      ASSERT_EQ(Status(Request(s->Port(), "POST", "/v1/produce", {}, Batch({"s1", "s2", "s3"}))),
                201);
      auto put =
          Request(s->Port(), "PUT", "/v1/produce/s2", {{"Content-Type", "application/json"}},
                  R"({"code":"S2","name":"Aardvark","price":{"amount":9,"currency":"USD"}})");
      ASSERT_EQ(Status(put), 200);
      ASSERT_TRUE(put->Header("ETag"));
      tag = *put->Header("ETag");
      if (snapshot) {
        ASSERT_EQ(Status(Request(s->Port(), "POST", "/v1/admin/snapshot")), 202);
        ASSERT_TRUE(s->WaitForStderr("journal: snapshot written", 10s)) << s->Stderr();
      }
      s->Signal(SIGKILL);
      s->WaitExit(5s);
    }
    auto s = Start();
    ASSERT_TRUE(s);
    const struct {
      const char* target;
      std::string want;
    } cases[] = {
        {"/v1/produce?q=aardvark",
         R"([{"code":"S2","name":"Aardvark","price":{"amount":9,"currency":"USD"}}])"
         "\n"},
        {"/v1/produce?q=nnnn&sort=code", fmt::format("[{},{}]\n", Item("s1"), Item("s3"))},
        {"/v1/produce?currency=USD&limit=1&sort=name",
         R"([{"code":"S2","name":"Aardvark","price":{"amount":9,"currency":"USD"}}])"
         "\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      auto r = Request(s->Port(), "GET", c.target);
      ASSERT_EQ(Status(r), 200);
      EXPECT_EQ(r->body, c.want);
    }
    auto named = Request(s->Port(), "GET", "/v1/produce?sort=name&limit=1");
    ASSERT_EQ(Status(named), 200);
    EXPECT_NE(named->body.find("\"S2\""), std::string::npos) << named->body;
    auto got = Request(s->Port(), "GET", "/v1/produce/s2");
    ASSERT_EQ(Status(got), 200);
    EXPECT_EQ(got->Header("ETag").value_or(""), tag);
  }
}

}  // namespace
}  // namespace catalogue::e2e::journal_test
