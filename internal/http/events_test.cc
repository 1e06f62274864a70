// The event stream's writer through the server core over real sockets: a
// quiet stream sends its keep-alive comment on time, a publish reaches it
// at once, and its end is logged once. (The end-to-end suite covers the
// route over both stores; the real 15 s interval is too long to wait for
// there.)
#include "internal/http/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/feed/frame.h"
#include "internal/http/pipeline_testing.h"
#include "internal/http/server_testing.h"
#include "tests/e2e/harness_events.h"

namespace catalogue::http {
namespace {

using namespace std::chrono_literals;

TEST(EventsStreamTest, AQuietStreamSendsKeepAlivesAndAChangeAtOnce) {
  auto feed = std::make_shared<feed::Feed>();
  testing::CapturedFd log;
  auto logger = std::make_shared<logging::Logger>(logging::Level::Info, log.Fd());
  const EventsOptions options{.keep_alive = 100ms};
  {
    testing::RunningServer s([&](Request& r) { return HandleEvents(feed, logger, r, options); });
    auto stream = e2e::EventStream::Open(s.Port());
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->Head().Header("Content-Type"), "text/event-stream");
    const auto opened = std::chrono::steady_clock::now();
    while (stream->Comments() < 3 && std::chrono::steady_clock::now() - opened < 5s) {
      ASSERT_FALSE(stream->Next(50ms)) << "nothing changed";
    }
    const auto quiet = std::chrono::steady_clock::now() - opened;
    ASSERT_GE(stream->Comments(), 3u);
    EXPECT_LE(stream->Comments(), static_cast<std::size_t>(quiet / 100ms) + 1)
        << "at most one comment per quiet interval";
    const produce::Change change{produce::Change::Kind::kCreated, "k", R"({"code":"K"})"};
    feed->Publish(std::span(&change, 1));
    std::optional<e2e::SseEvent> e = stream->Next(1s);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (e2e::SseEvent{"1", "created", R"({"code":"K"})"}));
  }
  // The server has shut down: the stream ended and said so once.
  const std::string text = log.Text();
  EXPECT_NE(text.find(" ended after 1 events: closed"), std::string::npos) << text;
  EXPECT_EQ(text.find("event stream"), text.rfind("event stream")) << text;
}

}  // namespace
}  // namespace catalogue::http
