/*
 * Builds stage chains around small handlers, runs a request through them and compares the answer
 * and the recorded events with the expected ones, then checks the status, header and path
 * parameter helpers directly. In the chain tests the stages share one event list by reference,
 * while the answer body starts with the handler's text and gains a name from each stage on the way
 * out. The two together pin the order in both directions. Chains built by ChainStages point into
 * the vector of stages they were made from, so that vector has to stay alive while the handler is
 * used.
 */
#include "internal/http/message.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "internal/http/pipeline_testing.h"

namespace catalogue::http {
namespace {

// Filters and general stages chained in any mix run as the same stages
// nested one in another: befores in order, afters in the reverse order, each
// after seeing what the inner stages made of the answer.
TEST(ChainStagesTest, FiltersAndGeneralStagesRunAsNestedStages) {
  std::vector<std::string> events;
  // The name is captured by value because the callbacks run long after this call has returned;
  // events is captured by reference so that all stages append to one list.
  auto filter = [&events](std::string name) {
    return Stage(
        Filter{.before = [&events, name](Request&) { events.push_back("before " + name); },
               .after =
                   [&events, name](Request&, Response& res, const boost::asio::any_io_executor&) {
                     events.push_back("after " + name);
                     res.body += name;
                   },
               .recover = nullptr});
  };
  auto general = [&events](std::string name) {
    return Stage([&events, name](Handler next) -> Handler {
      // This lambda is a coroutine that reads its captures through the closure after resuming, so
      // the handler holding it must live until the await ends.
      return [&events, name, next](Request& r) -> boost::asio::awaitable<Response> {
        events.push_back("enter " + name);
        Response res = co_await next(r);
        events.push_back("leave " + name);
        res.body += name;
        co_return res;
      };
    });
  };
  const std::vector<Stage> stages = {filter("a"),  filter("b"),  general("G"), filter("c"),
                                     general("H"), general("I"), filter("d")};
  // ChainStages works from the back and cuts these seven stages into {d}, I, H, {c}, G and {a, b}.
  // The body therefore grows from ">" to ">d", ">dI" and so on, up to ">dIHcGba".
  const Handler h = ChainStages(stages, testing::Answering([&events](Request&) {
                                  events.push_back("handler");
                                  return Response{.status = 200, .header = {}, .body = ">"};
                                }));
  Request r = testing::MakeRequest("GET", "/");
  EXPECT_EQ(testing::AwaitAnswer(h, r).body, ">dIHcGba");
  const std::vector<std::string> want = {"before a", "before b", "enter G", "before c", "enter H",
                                         "enter I",  "before d", "handler", "after d",  "leave I",
                                         "leave H",  "after c",  "leave G", "after b",  "after a"};
  EXPECT_EQ(events, want);

  events.clear();
  // The temporary Stage is gone after this statement, yet the handler stays usable:
  // Stage::operator() copies the stage into shared storage that the returned handler owns.
  const Handler alone = filter("x")(testing::Answering(
      [](Request&) { return Response{.status = 201, .header = {}, .body = "<"}; }));
  const Response res = testing::AwaitAnswer(alone, r);
  EXPECT_EQ(res.body, "<x");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(events, (std::vector<std::string>{"before x", "after x"}));
  // A default Stage has neither a wrapping function nor a filter and so equals nullptr; a stage
  // made from a Filter does not, even though its wrapping function is empty.
  EXPECT_TRUE(Stage() == nullptr);
  EXPECT_FALSE(filter("y") == nullptr);
}

// A filter that recovers catches what it wraps, and only that, wherever it
// stands among other filters: the filters outside it see its answer, a
// failure in a filter outside it is not its own.
TEST(ChainStagesTest, ARecoveringFilterCatchesExactlyWhatItWraps) {
  std::vector<std::string> events;
  auto filter = [&events](std::string name, bool throws_before) {
    return Stage(
        Filter{.before =
                   [&events, name, throws_before](Request&) {
                     events.push_back("before " + name);
                     if (throws_before) throw std::runtime_error("in " + name);
                   },
               .after = [&events, name](Request&, Response& res,
                                        const boost::asio::any_io_executor&) { res.body += name; },
               .recover = nullptr});
  };
  auto recovering = [&events](std::string name) {
    return Stage(Filter{.before = nullptr, .after = nullptr, .recover = [&events, name](Request&) {
                          try {
                            // Rethrows the exception being handled, which works only because
                            // RunFilters calls recover inside its catch block.
                            throw;
                          } catch (const std::exception& e) {
                            events.push_back(name + " caught " + e.what());
                          }
                          return Response{.status = 500, .header = {}, .body = name};
                        }});
  };
  // The return type is spelled out because the body only throws, and a deduced type would be void.
  auto failing =
      testing::Answering([](Request&) -> Response { throw std::runtime_error("in the handler"); });
  struct Case {
    const char* what;
    std::vector<Stage> stages;
    int status;
    std::string body;
    std::vector<std::string> events;
  };
  // In the middle case the runs are {a, R} and {c}. The handler's exception leaves c's run before
  // its after is reached, R answers "R", and a then appends its name, giving "Ra" with no "c".
  const Case cases[] = {
      {"innermost of the run",
       {filter("a", false), filter("b", false), recovering("R")},
       500,
       "Rba",
       {"before a", "before b", "R caught in the handler"}},
      {"in the middle of the run",
       {filter("a", false), recovering("R"), filter("c", false)},
       500,
       "Ra",
       {"before a", "before c", "R caught in the handler"}},
      {"a failure inside it, in a filter's before",
       {recovering("R"), filter("b", true)},
       500,
       "R",
       {"before b", "R caught in b"}},
      {"the innermost of two that recover",
       {recovering("outer"), recovering("inner")},
       500,
       "inner",
       {"inner caught in the handler"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases append to the same list, so events of the previous case must go first.
    events.clear();
    const Handler h = ChainStages(c.stages, failing);
    Request r = testing::MakeRequest("GET", "/");
    const Response res = testing::AwaitAnswer(h, r);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(events, c.events);
  }
  // A failure outside every recovering filter goes on out. (The stages
  // outlive the chain.)
  const std::vector<Stage> outside = {filter("a", true), recovering("R")};
  const Handler h = ChainStages(outside, failing);
  Request r = testing::MakeRequest("GET", "/");
  EXPECT_THROW(testing::AwaitAnswer(h, r), std::runtime_error);
}

TEST(ResponseStatusTest, RecordedAndSentStatus) {
  struct Case {
    int status;
    std::string body;
    int recorded, sent;
  };
  // A set status wins whatever the body is, as in {201, ""}; the body matters only when the status
  // is 0.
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
  // An assertion that stops the test, since the lines below index element 2.
  ASSERT_EQ(set.Fields().size(), 3u);
  EXPECT_EQ(set.Fields()[2].name, "cache-control");
  EXPECT_EQ(set.Fields()[2].value, "x");
}

TEST(RequestTest, PathParamGivesTheNamedSegmentOrNothing) {
  Request r;
  // The value keeps its "%2F": PathParam returns the stored text without decoding it.
  r.path_params = {{"id", "a%2Fb"}, {"part", "7"}};
  EXPECT_EQ(r.PathParam("id"), "a%2Fb");
  EXPECT_EQ(r.PathParam("part"), "7");
  EXPECT_EQ(r.PathParam("other"), "");
}

}  // namespace
}  // namespace catalogue::http
