/*
 * Exercises Script through the fixture's client and compares replies as well as the server's own
 * command counts. The cases move a script between uncached, cached and flushed, so that both the
 * EVALSHA path and the fallback to EVAL are taken. Their steps depend on order, since a fallback
 * leaves the script cached for the next call.
 */
#include "pkg/redis/script.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/redis/client_testing.h"

namespace catalogue::redis {
namespace {

using namespace std::chrono_literals;

// The calls= count of one command in INFO commandstats, or -1.
long Calls(const Reply& info, const std::string& command) {
  // Including ":calls=" in the key keeps "eval" from matching the "cmdstat_evalsha" line.
  const std::string key = "cmdstat_" + command + ":calls=";
  const std::size_t at = info.Text().find(key);
  if (at == std::string::npos) return -1;
  // stol stops at the first character that is not a digit, so the rest of the line does no harm.
  return std::stol(info.Text().substr(at + key.size()));
}

using ScriptTest = RedisClientTest;

TEST_F(ScriptTest, SendsTheScriptOnlyWhenTheServerLacksIt) {
  Client& client = *client_;
  TestLoop& loop = loop_;
  const Script script("return {KEYS[1], ARGV[1], ARGV[2]}");
  EXPECT_EQ(script.Sha1().size(), 40u);
  auto run = [&](std::string_view arg) {
    // Both vectors live until loop.Run has the reply, as Run needs its views valid until the call
    // completes.
    const std::vector<std::string_view> keys = {"key"}, args = {arg, "second"};
    return loop.Run([&] { return script.Run(client, keys, args); });
  };
  // The script must be absent at the start, and the counters zeroed, or the counts checked below
  // would not be those of the three runs.
  ASSERT_EQ(Exec({"SCRIPT", "EXISTS", script.Sha1()}), Reply::Array({Reply::Integer(0)}));
  ASSERT_EQ(Exec({"CONFIG", "RESETSTAT"}), Reply::Status("OK"));

  for (const char* arg : {"first run", "second run", "third run"}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(run(arg),
              Reply::Array({Reply::String("key"), Reply::String(arg), Reply::String("second")}));
  }
  auto info = Exec({"INFO", "commandstats"});
  ASSERT_TRUE(info) << info.error();
  // Each of the three runs tries EVALSHA first, whether or not it then falls back.
  EXPECT_EQ(Calls(*info, "evalsha"), 3) << *info;
  EXPECT_EQ(Calls(*info, "eval"), 1) << *info;  // after the first NOSCRIPT only
  EXPECT_EQ(Exec({"SCRIPT", "EXISTS", script.Sha1()}), Reply::Array({Reply::Integer(1)}));

  // A server that forgot its scripts gets the text again.
  ASSERT_EQ(Exec({"SCRIPT", "FLUSH"}), Reply::Status("OK"));
  EXPECT_EQ(run("after flush"), Reply::Array({Reply::String("key"), Reply::String("after flush"),
                                              Reply::String("second")}));
}

// Arguments written into the command give the call that listed ones give,
// also when the text is sent after NOSCRIPT (the arguments written again).
TEST_F(ScriptTest, WrittenArgumentsGiveTheCallOfListedOnes) {
  Client& client = *client_;
  TestLoop& loop = loop_;
  const Script script("return {KEYS[1], KEYS[2], ARGV[1], ARGV[2], #ARGV}");
  const std::vector<std::string_view> keys = {"k1", "k2"};
  const std::string longer(1000, 'y');
  const std::vector<std::string_view> args = {"first", longer};
  // The rounds build on each other: the first leaves the script cached for the second, and the
  // third flushes it again.
  for (const char* when : {"not cached", "cached", "after flush"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "after flush") {
      ASSERT_EQ(loop.Run([&] { return client.Exec({"SCRIPT", "FLUSH"}); }), Reply::Status("OK"));
    }
    int writes = 0;
    auto written = loop.Run([&] {
      return script.RunWritten(client, keys, args.size(), [&](CommandWriter& w) {
        ++writes;
        w.Add(args[0]);
        w.AddWritten(args[1].size(), [&](std::string& out) { out += args[1]; });
      });
    });
    ASSERT_TRUE(written) << written.error();
    // A cached script needs one command; otherwise the callback runs for EVALSHA and again for
    // EVAL, giving 2.
    EXPECT_EQ(writes, std::string_view(when) == "cached" ? 1 : 2);
    // The listed call comes second because running it first would cache the script and hide the
    // fallback of RunWritten.
    auto listed = loop.Run([&] { return script.Run(client, keys, args); });
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*written, *listed);
    EXPECT_EQ(*written,
              Reply::Array({Reply::String("k1"), Reply::String("k2"), Reply::String("first"),
                            Reply::String(longer), Reply::Integer(2)}));
  }
}

TEST_F(ScriptTest, GivesBackTheErrorReplyOfAFailingScript) {
  Client& client = *client_;
  TestLoop& loop = loop_;
  const Script script("return redis.error_reply('ERR refused by the script')");
  // With the script not yet cached, the first pass gets its error through EVAL and the second
  // through EVALSHA. Both must arrive as a reply, not as a failed Result.
  for (int i = 0; i < 2; ++i) {
    auto got = loop.Run([&] { return script.Run(client, {}, {}); });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, Reply::Error("ERR refused by the script"));
  }
}

}  // namespace
}  // namespace catalogue::redis
