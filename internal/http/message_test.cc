#include "internal/http/message.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

TEST(ResponseStatusTest, RecordedAndSentStatus) {
  struct Case {
    int status;
    std::string body;
    int recorded, sent;
  };
  const Case cases[] = {
      {0, "", 0, 200},  // nothing at all: the log says 000, the client gets 200
      {0, "abc", 200, 200}, {201, "", 201, 201}, {404, "abc", 404, 404}, {500, "", 500, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Response res;
    res.status = c.status;
    res.body = c.body;
    EXPECT_EQ(res.RecordedStatus(), c.recorded);
    EXPECT_EQ(res.SentStatus(), c.sent);
  }
}

TEST(HeaderSetTest, SerializedOnceInOrderWithNamesAsGiven) {
  HeaderSet set({{"Content-Type", "application/json"}, {"X-Custom", "1"}, {"cache-control", "x"}});
  EXPECT_EQ(set.Serialized(),
            "Content-Type: application/json\r\nX-Custom: 1\r\ncache-control: x\r\n");
  ASSERT_EQ(set.Fields().size(), 3u);
  EXPECT_EQ(set.Fields()[2].name, "cache-control");
  EXPECT_EQ(set.Fields()[2].value, "x");
}

TEST(RequestTest, PathParamGivesTheNamedSegmentOrNothing) {
  Request r;
  r.pathParams = {{"id", "a%2Fb"}, {"part", "7"}};
  EXPECT_EQ(r.PathParam("id"), "a%2Fb");
  EXPECT_EQ(r.PathParam("part"), "7");
  EXPECT_EQ(r.PathParam("other"), "");
}

}  // namespace
}  // namespace http
