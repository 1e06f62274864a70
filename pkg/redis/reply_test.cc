/*
 * Tests the path from wire bytes to Reply values and from command arguments to wire bytes. ReadAll
 * feeds a ReplyReader and drains it, and the reader tests build on it: with whole replies, streams
 * cut at different places, malformed input and random bytes. The command tests compare
 * FormatCommand with exact bytes and then use it as the reference for CommandWriter. A reader that
 * has failed stays failed, so each case gets a new one.
 */
#include "pkg/redis/reply.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/redis/command.h"

namespace catalogue::redis {
namespace {

using namespace std::literals;

// Every reply that the bytes hold, or the reader's error.
errors::Result<std::vector<Reply>> ReadAll(ReplyReader& reader, std::string_view bytes) {
  // The reader keeps an unfinished reply between calls, so a stream can be passed in pieces with
  // the same reader.
  if (auto fed = reader.Feed(bytes); !fed) return errors::Fail(fed.error());
  std::vector<Reply> replies;
  for (;;) {
    auto next = reader.Next();
    // On an error the replies already read from these bytes are dropped; the caller gets the error
    // alone.
    if (!next) return errors::Fail(next.error());
    if (!next->has_value()) return replies;
    replies.push_back(std::move(**next));
  }
}

// Wire forms, appended piece by piece (operator+ chains trip a false
// -Wrestrict warning of g++ 12 at -O3).
std::string Line(char type, std::string_view text) {
  std::string out(1, type);
  out.append(text).append("\r\n");
  return out;
}

std::string Bulk(std::string_view text) {
  // The length counts the bytes of text without the closing line end: "hello" becomes
  // $5\r\nhello\r\n.
  std::string out = Line('$', std::to_string(text.size()));
  out.append(text).append("\r\n");
  return out;
}

std::vector<Reply> Strings(std::initializer_list<const char*> texts) {
  std::vector<Reply> out;
  for (const char* text : texts) out.push_back(Reply::String(text));
  return out;
}

TEST(ReplyReaderTest, BuildsEachKindOfReply) {
  // A null bulk string ($-1) and a null array (*-1) both read as nil, unlike the empty string and
  // the empty array. The sv literals keep their null byte, at which a plain literal would be cut
  // short.
  const struct {
    std::string bytes;
    Reply want;
  } cases[] = {
      {"+OK\r\n", Reply::Status("OK")},
      {"-ERR unknown command\r\n", Reply::Error("ERR unknown command")},
      {":42\r\n", Reply::Integer(42)},
      {":-9223372036854775808\r\n", Reply::Integer(INT64_MIN)},
      {"$5\r\nhello\r\n", Reply::String("hello")},
      {"$0\r\n\r\n", Reply::String("")},
      {std::string("$3\r\na\0\n\r\n"sv), Reply::String(std::string("a\0\n"sv))},
      {"$-1\r\n", Reply()},
      {"*-1\r\n", Reply()},
      {"*0\r\n", Reply::Array({})},
      {"*2\r\n$1\r\na\r\n$1\r\nb\r\n", Reply::Array(Strings({"a", "b"}))},
      {"*3\r\n:1\r\n*2\r\n+x\r\n$-1\r\n-E\r\n",
       Reply::Array(
           {Reply::Integer(1), Reply::Array({Reply::Status("x"), Reply()}), Reply::Error("E")})},
      {"*1\r\n*1\r\n*1\r\n*0\r\n",
       Reply::Array({Reply::Array({Reply::Array({Reply::Array({})})})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    ReplyReader reader;
    auto got = ReadAll(reader, c.bytes);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0], c.want);
  }
}

TEST(ReplyReaderTest, ReadsARepliesSplitAnywhereAndMany) {
  std::string stream;
  std::vector<Reply> want;
  // Round i adds an array of i strings of lengths 0 to i - 1, then the integer i: round 0 gives an
  // empty array and 0, round 3 gives ["", "x", "xx"] and 3.
  for (int i = 0; i < 50; ++i) {
    std::vector<Reply> elements;
    for (int j = 0; j < i; ++j) elements.push_back(Reply::String(std::string(j, 'x')));
    want.push_back(Reply::Array(elements));
    stream += Line('*', std::to_string(i));
    for (int j = 0; j < i; ++j) stream += Bulk(std::string(j, 'x'));
    want.push_back(Reply::Integer(i));
    stream += Line(':', std::to_string(i));
  }
  // Larger than one array's reserve, so elements move while later ones arrive.
  std::vector<Reply> big;
  stream += "*3000\r\n";
  for (int j = 0; j < 3000; ++j) {
    // Each element is an array itself, so the reader fills it through a pointer into the outer
    // array's storage. That works only because an element is complete before the next one is
    // appended and may move it.
    big.push_back(Reply::Array({Reply::Integer(j)}));
    stream += Line('*', "1");
    stream += Line(':', std::to_string(j));
  }
  want.push_back(Reply::Array(big));
  // One byte at a time cuts inside every length, text and line end; 7 makes the cuts drift across
  // the replies; the last size feeds all in one call.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    ReplyReader reader;
    std::vector<Reply> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      // substr shortens the last piece when fewer than chunk bytes are left.
      auto part = ReadAll(reader, std::string_view(stream).substr(at, chunk));
      ASSERT_TRUE(part) << part.error();
      got.insert(got.end(), part->begin(), part->end());
    }
    EXPECT_EQ(got, want);
  }
}

TEST(ReplyReaderTest, ReportsBytesThatAreNotTheProtocol) {
  // Among negative lengths only -1 has a meaning, nil, so -5 and -7 must be refused.
  const std::string cases[] = {
      "xyz\r\n",
      "hello world\r\n",
      ":12a\r\n",
      "$abc\r\n",
      "$-5\r\n",
      "*-7\r\n",
      "*x\r\n",
      "$99999999999999999999999\r\n",
      // A nesting deeper than the reader supports.
      "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n",
      // Garbage after a partly read array: the partial reply is freed.
      "*3\r\n$1\r\na\r\n*2\r\n:1\r\n?\r\n",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    ReplyReader reader;
    auto got = ReadAll(reader, bytes);
    ASSERT_FALSE(got) << "read " << got->size() << " replies";
    EXPECT_FALSE(got.error().Message().empty());
    // The error is final: more valid bytes do not make the stream readable.
    EXPECT_FALSE(ReadAll(reader, "+OK\r\n"));
  }
}

// The array announces 2147483647 elements but CreateArray reserves room for at most 1024, and the
// string is not built before all its bytes are in. Neither reply is complete, so the result is an
// empty list and no error.
TEST(ReplyReaderTest, AnnouncedLengthsCostNothingUntilTheBytesCome) {
  for (const char* bytes : {"*2147483647\r\n:1\r\n", "$2147483647\r\nabc"}) {
    SCOPED_TRACE(bytes);
    ReplyReader reader;
    auto got = ReadAll(reader, bytes);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->empty());
  }
}

TEST(ReplyReaderTest, SurvivesRandomBytes) {
  // The fixed seed makes every run read the same bytes, so a failure can be repeated.
  std::mt19937 random(20261220);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(1 + random() % 64, '\0');
    // Drawing from the protocol's own characters gets many inputs past the type byte and into
    // lengths and nesting, where arbitrary bytes would mostly fail at once.
    for (char& c : bytes) c = "*$:+-\r\n0123456789-ab"[random() % 20];
    ReplyReader reader;
    (void)ReadAll(reader, bytes);  // any outcome but a crash or a leak
  }
}

TEST(FormatCommandTest, WritesAnArrayOfBulkStringsThatReadsBack) {
  // Five bytes, hence $5 below: the length alone delimits an argument, so the null and the line
  // end inside it are plain data.
  const std::string binary("a\0\r\nb"sv);
  const std::vector<std::string_view> args = {"SET", "key", binary, ""};
  const std::string wire = FormatCommand(args);
  EXPECT_EQ(wire, "*4\r\n$3\r\nSET\r\n$3\r\nkey\r\n$5\r\na\0\r\nb\r\n$0\r\n\r\n"sv);
  ReplyReader reader;
  auto got = ReadAll(reader, wire);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], Reply::Array({Reply::String("SET"), Reply::String("key"),
                                     Reply::String(binary), Reply::String("")}));
}

TEST(CommandWriterTest, WritesWhatFormatCommandWrites) {
  const std::string binary("a\0\r\nb"sv);
  const std::string longer(300, 'x');
  // The lengths have one, two and three digits (3, 40 and 300), and empty arguments are included.
  const std::vector<std::vector<std::string_view>> cases = {
      {"PING"},
      {"SET", "key", binary, ""},
      {"EVALSHA", "0123456789abcdef0123456789abcdef01234567", "1", "k", longer, "", "12"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    // The number of arguments is needed up front because the array header comes before them on the
    // wire.
    CommandWriter writer(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Every other argument is written in place.
      if (i % 2 == 1) {
        // The size is passed first because the length is written ahead of the bytes; the callback
        // must append exactly that many.
        writer.AddWritten(args[i].size(), [&](std::string& out) { out += args[i]; });
      } else {
        writer.Add(args[i]);
      }
    }
    EXPECT_EQ(std::move(writer).Take(), FormatCommand(args));
  }
}

TEST(ReplyTest, PrintsAReadableForm) {
  std::ostringstream out;
  // The prefix tells kinds apart: -3 prints as :-3, while an error starts with a bare minus and a
  // string is quoted.
  out << Reply::Array({Reply::Status("OK"), Reply::Error("ERR x"), Reply::Integer(-3),
                       Reply::String("s"), Reply()});
  EXPECT_EQ(out.str(), "[+OK, -ERR x, :-3, \"s\", nil]");
}

}  // namespace
}  // namespace catalogue::redis
