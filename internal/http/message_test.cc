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
  HeaderSet set({{"Content-Type", "application/json"},
                 {"X-Custom", "1"},
                 {"content-length", "7"},
                 {"Access-Control-Max-Age", "600"}});
  EXPECT_EQ(set.Serialized(),
            "Content-Type: application/json\r\nX-Custom: 1\r\ncontent-length: 7\r\n"
            "Access-Control-Max-Age: 600\r\n");
  ASSERT_EQ(set.Fields().size(), 4u);
  EXPECT_EQ(set.Fields()[0].code, bhttp::field::content_type);
  EXPECT_EQ(set.Fields()[1].code, bhttp::field::unknown);
  // Spelled otherwise than the table: found by its name, not by its code.
  EXPECT_EQ(set.Fields()[2].code, bhttp::field::unknown);
  EXPECT_EQ(set.Fields()[2].name, "content-length");
  EXPECT_EQ(set.Fields()[3].code, bhttp::field::access_control_max_age);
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
